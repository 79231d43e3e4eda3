/*
 * Reads recordings record by record and builds step-shaped series, a vector of times and one of
 * values per signal. Each data record may widen the time bounds, then finds its series by name and
 * appends to it, and to a recalculated twin when the signal has both a coefficient and an offset.
 * After the loop the series are extended to the latest time before they are moved into the result,
 * which leaves the table drained.
 */
#include "core/load_data.h"

#include <fmt/format.h>

#include <deque>
#include <unordered_map>

#include "koralib/signals/read.h"
#include "koralib/text.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/streams.h"

namespace tracelens {

namespace {

struct Series {
  std::vector<double> x, y;
  // The old value is repeated at the new time ahead of the new one, which makes a vertical edge:
  // (1, 0) then (2, 5) gives x = 1, 2, 2 and y = 0, 0, 5.
  void step(double t, double v) {
    if (!x.empty()) {
      x.push_back(t);
      y.push_back(y.back());
    }
    x.push_back(t);
    y.push_back(v);
  }
};

// Signal name -> series, looked up once per record; consecutive records of one signal skip
// even the hash.
class SeriesTable {
 public:
  Series& get(const std::string& k, bool* created) {
    auto it = index_.find(k);
    *created = it == index_.end();
    if (*created) {
      it = index_.emplace(k, series_.size()).first;
      series_.emplace_back();
      names_.push_back(k);
    }
    return series_[it->second];
  }
  // Holds the last value of each series up to t, so that a signal whose records stop early still
  // reaches the end.
  void close_all(double t) {
    for (auto& s : series_) {
      if (s.x.empty()) continue;
      s.x.push_back(t);
      s.y.push_back(s.y.back());
    }
  }
  void move_into(SeriesMap& xdata, SeriesMap& data) {
    for (size_t i = 0; i < series_.size(); ++i) {
      series_[i].x.shrink_to_fit();
      series_[i].y.shrink_to_fit();
      xdata[names_[i]] = std::move(series_[i].x);
      data[names_[i]] = std::move(series_[i].y);
    }
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::deque<Series> series_;  // stable addresses while it grows
  std::vector<std::string> names_;
};

double number(const koralib::Value* v) { return v ? v->as_number() : 0.0; }

template <class M>
std::string bracketed_map(const M& m) {
  koralib::Map out;
  for (const auto& [k, v] : m) out.push_back(k, koralib::Value(v));
  return koralib::repr(koralib::Value(std::move(out)));
}

}  // namespace

std::string bracketed(const CoeffMap& m) { return bracketed_map(m); }
std::string bracketed(const OffsMap& m) { return bracketed_map(m); }

LoadResult load_data(const std::vector<std::string>& fns, std::optional<double> since,
                     std::optional<double> till, const CoeffMap* coeffs, const OffsMap* offs,
                     const ProgressCallback& progress_callback, const std::atomic<bool>* cancel) {
  static const CoeffMap no_coeffs;
  static const OffsMap no_offs;
  const CoeffMap& cm = coeffs ? *coeffs : no_coeffs;
  const OffsMap& om = offs ? *offs : no_offs;
  koralib::log::debug("reading data from %d files", fns.size());
  koralib::log::debug("coeffs: %s, offs: %s", bracketed(cm), bracketed(om));

  koralib::Reading ds = koralib::signals::read(fns, since, till);
  if (progress_callback && since && till && *since != 0 && *till != 0)
    ds = koralib::utils::progress(std::move(ds), *since, *till, progress_callback);

  LoadResult res;
  SeriesTable table;
  bool calibrated = !cm.empty() && !om.empty();
  const std::string* last_k = nullptr;
  Series* last_s = nullptr;
  Series* last_r = nullptr;
  std::string last_name;
  double coeff = 1, off = 0;
  size_t n = 0;
  koralib::Value item;
  while (ds->next(item)) {
    ++n;
    // Tested once in 4096 records to keep the loop cheap; a cancelled load still closes and
    // returns what it has read so far.
    if (cancel && (n & 0xfff) == 0 && cancel->load(std::memory_order_relaxed)) break;
    const koralib::Map* rec = item.map_if();
    if (!rec) continue;  // a gap marker carries no data
    const koralib::Value* type = rec->find("type");
    const std::string* ts = type ? type->text_if() : nullptr;
    if (ts && (*ts == "header" || *ts == "footer")) continue;
    const std::string& k = rec->at("k").as_text();
    double t = rec->at("t").as_number();
    if (!res.lo || t < *res.lo) res.lo = t;
    if (!res.hi || t > *res.hi) res.hi = t;
    // A range record is represented by its average; a missing field counts as 0.
    bool range = ts && (*ts == "range_integer" || *ts == "range_float");
    double v = number(rec->find(range ? "avg" : "v"));

    // last_k tells whether a record came before: without it a first signal with an empty name
    // would match the empty last_name and leave last_s null.
    if (!last_k || k != last_name) {
      bool created = false;
      last_s = &table.get(k, &created);
      if (created) res.vars.insert(k);
      // Cleared at each change of signal, or one without calibration would append to the twin of
      // the signal before.
      last_r = nullptr;
      if (calibrated) {
        auto c = cm.find(k);
        auto o = om.find(k);
        if (c != cm.end() && o != om.end()) {
          std::string rk = k + "_recalc";
          last_r = &table.get(rk, &created);
          if (created) res.vars.insert(rk);
          coeff = c->second;
          off = static_cast<double>(o->second);
        }
      }
      // A copy, because k refers into item, which the next read overwrites.
      last_name = k;
      last_k = &last_name;
    }
    last_s->step(t, v);
    if (last_r) last_r->step(t, v * coeff + off);
  }
  if (res.hi) table.close_all(*res.hi);
  table.move_into(res.xdata, res.data);
  koralib::log::debug("data has been read (%d records)", n);
  return res;
}

// Reads just the first item; an empty recording, or a first item without a time, gives none.
std::optional<double> load_starting_t(const std::string& fn) {
  auto ds = koralib::signals::read(fn);
  koralib::Value item;
  if (!ds->next(item)) return std::nullopt;
  const koralib::Value* t = item.get("t");
  if (!t) return std::nullopt;
  return t->as_number();
}

}  // namespace tracelens
