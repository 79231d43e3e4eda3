#include "analysis/file_boundaries.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "koralib/core/error.h"
#include "koralib/core/read_ahead.h"

namespace tracelens::scan {

void Track::add(double t, double v) {
  if (x.empty() || t > x.back() || (t == x.back() && !same(y.back(), v))) {
    x.push_back(t);
    y.push_back(v);
    return;
  }
  if (t == x.back()) return;  // the same point again: files that overlap
  auto it = std::upper_bound(x.begin(), x.end(), t);
  size_t i = static_cast<size_t>(it - x.begin());
  for (size_t j = i; j > 0 && x[j - 1] == t; --j)
    if (same(y[j - 1], v)) return;
  x.insert(it, t);
  y.insert(y.begin() + static_cast<long>(i), v);
}

void Track::trim_before(double t) {
  auto it = std::upper_bound(x.begin(), x.end(), t);
  size_t keep = it == x.begin() ? 0 : static_cast<size_t>(it - x.begin()) - 1;
  if (keep < 4096 || keep * 2 < x.size()) return;  // erasing costs: do it in large steps
  x.erase(x.begin(), x.begin() + static_cast<long>(keep));
  y.erase(y.begin(), y.begin() + static_cast<long>(keep));
}

bool Track::same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void take_in_time_order(
    const std::vector<const health::Summarised*>& order, const health::SummaryStore& store,
    const std::function<bool(std::string_view)>& wanted, double lag,
    const std::atomic<bool>* cancel,
    const std::function<void(size_t i, const health::Summary& s, double horizon)>& take) {
  size_t loaded = 0;
  koralib::ReadAhead<health::Summary> summaries(
      std::make_unique<koralib::FnStream<health::Summary>>([&](health::Summary& out) {
        if (loaded == order.size()) return false;
        out = store.load(*order[loaded++], wanted);
        return true;
      }),
      koralib::ReadAheadOptions{4, 4});
  health::Summary s;
  for (size_t i = 0; i < order.size(); ++i) {
    if (cancel && cancel->load()) throw koralib::KoraError("cancelled");
    if (!summaries.next(s)) break;
    double horizon = i + 1 < order.size() ? order[i + 1]->first_t - lag : INFINITY;
    if (std::isfinite(horizon)) horizon = std::nextafter(horizon, -INFINITY);
    take(i, s, horizon);
  }
}

}  // namespace tracelens::scan
