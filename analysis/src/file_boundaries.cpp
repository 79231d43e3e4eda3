/*
 * Merges points and breaks from several files that may overlap, working through them in the order
 * given. Summaries are read ahead and handed on one by one with a boundary drawn from the next
 * file's first time. That time also tells when a pending break can be decided.
 */
#include "analysis/file_boundaries.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "koralib/core/error.h"
#include "koralib/core/read_ahead.h"

namespace tracelens::scan {

// Keeps x in ascending order and y parallel to it. Points that arrive in order are appended
// without a search.
void Track::add(double t, double v) {
  if (x.empty() || t > x.back()) {
    x.push_back(t);
    y.push_back(v);
    return;
  }
  // A point the same as one already taken (files that overlap) counts once, wherever among the
  // points of its time it stands; another goes after them.
  auto it = std::upper_bound(x.begin(), x.end(), t);
  // The index is taken before x.insert, which invalidates the iterator.
  size_t i = static_cast<size_t>(it - x.begin());
  for (size_t j = i; j > 0 && x[j - 1] == t; --j)
    if (same(y[j - 1], v)) return;
  x.insert(it, t);
  y.insert(y.begin() + static_cast<long>(i), v);
}

// Keeps the last point at or before t, because its value still holds there.
void Track::trim_before(double t) {
  auto it = std::upper_bound(x.begin(), x.end(), t);
  size_t keep = it == x.begin() ? 0 : static_cast<size_t>(it - x.begin()) - 1;
  if (keep < 4096 || keep * 2 < x.size()) return;  // erasing costs: do it in large steps
  x.erase(x.begin(), x.begin() + static_cast<long>(keep));
  y.erase(y.begin(), y.begin() + static_cast<long>(keep));
}

// NaN marks a break and is unequal to itself, so it needs its own test for repeated breaks to
// match.
bool Track::same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void Breaks::taken(const health::Summary& s, size_t file) {
  double end = s.damaged ? s.last_good_t : s.last_t;
  for (const auto& sig : s.signals) {
    if (sig.t.empty()) continue;
    if (!std::isnan(end)) spans_[sig.name].push_back({sig.t.front(), end, file});
    if (s.damaged && !std::isnan(s.last_good_t)) pending_.push_back({sig.name, s.last_good_t, file});
  }
}

// A break waits until next_first has passed it, since a later file could still cover it. For a
// break at 50, another file's span 40 to 80 cancels it, but one that ends at 50 does not.
void Breaks::settle(double next_first,
                    const std::function<void(const std::string& sig, double t)>& apply) {
  size_t kept = 0;
  for (auto& b : pending_) {
    if (!(b.t < next_first)) {
      pending_[kept++] = std::move(b);
      continue;
    }
    bool continued = false;
    for (const auto& sp : spans_[b.sig])
      if (sp.file != b.file && sp.first <= b.t && sp.end > b.t) {
        continued = true;
        break;
      }
    if (!continued) apply(b.sig, b.t);
  }
  pending_.resize(kept);
}

void take_in_time_order(
    const std::vector<const health::Summarised*>& order, const health::SummaryStore& store,
    const std::function<bool(std::string_view)>& wanted, double lag,
    const std::atomic<bool>* cancel,
    const std::function<void(const health::Summary& s, const Boundary& b)>& take) {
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
    Boundary b;
    b.file = i;
    b.next_first = i + 1 < order.size() ? order[i + 1]->first_t : INFINITY;
    b.horizon = b.next_first - lag;
    // Steps just below the limit, so a point exactly lag before the next file's start lies outside
    // the horizon.
    if (std::isfinite(b.horizon)) b.horizon = std::nextafter(b.horizon, -INFINITY);
    take(s, b);
  }
}

}  // namespace tracelens::scan
