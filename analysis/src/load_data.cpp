#include "analysis/load_data.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

#include "analysis/series_table.h"
#include "koralib/core/error.h"
#include "koralib/core/read_ahead.h"
#include "koralib/core/text.h"
#include "koralib/signals/read.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/streams.h"

namespace tracelens {

const std::string* take_record(const koralib::Value& item, double& t, double& v) {
  const koralib::Map* rec = item.map_if();
  if (!rec) return nullptr;  // a gap marker carries no data
  const koralib::Value* type = rec->find("type");
  const std::string* ts = type ? type->text_if() : nullptr;
  bool range = false;
  if (ts && !ts->empty()) {
    char c = (*ts)[0];
    if ((c == 'h' && *ts == "header") || (c == 'f' && *ts == "footer")) return nullptr;
    range = c == 'r' && (*ts == "range_integer" || *ts == "range_float");
  }
  const std::string& k = rec->at("k").as_text();
  t = rec->at("t").as_number();
  // A time that is no finite number would be drawn and measured from as if it were one.
  if (!std::isfinite(t)) throw koralib::TypeError("'t' is not a finite number");
  const koralib::Value* value = rec->find(range ? "avg" : "v");
  v = value ? value->as_number() : 0.0;
  return &k;
}

// Called while a failure of the record loop is being handled: when `item` is a record that
// the loop cannot use, the failure becomes one naming the file and line or byte offset, the
// field and the offending text; any other failure goes on as it was. The fields are tested
// in the order in which the loop reads them.
void rethrow_for_record(const koralib::Stream<koralib::Value>& ds, const koralib::Value& item) {
  using Kind = koralib::Value::Kind;
  using koralib::utils::bad_field;
  using koralib::utils::is_numeric;
  if (const koralib::Map* rec = item.map_if()) {
    const koralib::Value* type = rec->find("type");
    const std::string* ts = type ? type->text_if() : nullptr;
    if (!(ts && (*ts == "header" || *ts == "footer"))) {
      const koralib::Value* k = rec->find("k");
      if (!k || !k->is_text()) throw bad_field(ds, item, "k", Kind::Text);
      const koralib::Value* t = rec->find("t");
      if (!t || !is_numeric(*t) || !std::isfinite(t->as_number()))
        throw bad_field(ds, item, "t", Kind::Float);
      const char* field = ts && (*ts == "range_integer" || *ts == "range_float") ? "avg" : "v";
      const koralib::Value* v = rec->find(field);
      if (v && !is_numeric(*v)) throw bad_field(ds, item, field, Kind::Float);
    }
  }
  throw;
}

namespace detail {

namespace {

// The records and breaks a series' points stand for. A record adds its time with the value
// before and with its own (the first record one point); a break adds, at its time, the value
// before when the series ended earlier and then NaN. A record's value is never NaN, so after
// a NaN comes a record.
std::vector<LateEvent> events_of(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<LateEvent> ev;
  size_t m = x.size();
  if (m == 0) return ev;
  ev.reserve(m / 2 + 1);
  ev.push_back({x[0], y[0], false});
  for (size_t i = 1; i < m;) {
    if (std::isnan(y[i - 1]) || (!std::isnan(y[i]) && i + 1 < m && !std::isnan(y[i + 1]))) {
      ev.push_back({x[i + 1], y[i + 1], false});
      i += 2;
    } else if (std::isnan(y[i])) {
      ev.push_back({x[i], y[i], true});
      i += 1;
    } else {
      ev.push_back({x[i + 1], y[i + 1], true});
      i += 2;
    }
  }
  return ev;
}

}  // namespace

size_t Series::merge_late() {
  if (late.empty()) return 0;
  // Later files' records go after those of earlier files at the same time; a break at a time
  // after its records.
  std::stable_sort(late.begin(), late.end(), [](const LateEvent& a, const LateEvent& b) {
    return a.t < b.t || (a.t == b.t && !a.brk && b.brk);
  });
  std::vector<LateEvent> base = events_of(x, y);
  std::vector<LateEvent> all;
  all.reserve(base.size() + late.size());
  std::merge(base.begin(), base.end(), late.begin(), late.end(), std::back_inserter(all),
             [](const LateEvent& a, const LateEvent& b) {
               return a.t < b.t || (a.t == b.t && !a.brk && b.brk);
             });
  late.clear();
  late.shrink_to_fit();
  x.clear();
  y.clear();
  if (recalc) {
    recalc->x.clear();
    recalc->y.clear();
  }
  size_t dropped = 0;
  last_t = -std::numeric_limits<double>::infinity();
  last_vals.clear();
  for (const auto& e : all) {
    if (e.brk) {
      brk(e.t);
      if (recalc) recalc->brk(e.t);
      continue;
    }
    if (e.t == last_t) {
      if (std::find(last_vals.begin(), last_vals.end(), e.v) != last_vals.end()) {
        ++dropped;
        continue;
      }
    } else {
      last_t = e.t;
      last_vals.clear();
    }
    last_vals.push_back(e.v);
    step(e.t, e.v);
    if (recalc) recalc->step(e.t, e.v * coeff + off);
  }
  return dropped;
}

void SeriesTable::settle(double next_first, const std::vector<double>& ends) {
  size_t kept = 0;
  for (auto& b : breaks_) {
    if (!(b.t < next_first)) {
      breaks_[kept++] = b;
      continue;
    }
    Series& s = series_[b.series];
    bool continued = false;
    for (const auto& [f, first] : s.firsts)
      if (f != b.file && first <= b.t && f < ends.size() && ends[f] > b.t) {
        continued = true;
        break;
      }
    if (continued) continue;
    if (s.late.empty() && b.t >= s.x.back()) {
      s.brk(b.t);
      if (s.recalc) s.recalc->brk(b.t);
    } else {
      s.late.push_back({b.t, std::nan(""), true});
    }
  }
  breaks_.resize(kept);
}

size_t SeriesTable::merge_late() {
  size_t dropped = 0;
  for (auto& s : series_) dropped += s.merge_late();
  return dropped;
}

}  // namespace detail

namespace {

using detail::Series;
using detail::SeriesTable;

// Hands the share of bytes read to the callback in steps of 0.01 whenever the step changes,
// and 1 at the end.
class ByteReport {
 public:
  ByteReport(const ProgressCallback& cb, uint64_t total) : cb_(cb), total_(total) {}
  // `consumed`: the bytes read when the item last pulled was read.
  void poll(uint64_t consumed) {
    if (!cb_ || total_ == 0) return;
    uint64_t done = std::min(consumed, total_);
    int step = static_cast<int>(done * 100 / total_);
    if (step == last_) return;
    last_ = step;
    cb_(step / 100.0);
  }
  void finish() {
    if (cb_) cb_(1.0);
  }

 private:
  const ProgressCallback& cb_;
  uint64_t total_;
  int last_ = -1;
};

// A load that outgrows the memory says which file it had reached: where the reading stands,
// or, before the first record came through, the file that the bytes read so far reach into.
koralib::KoraError out_of_memory(std::string where, const std::vector<std::string>& fns,
                                 uint64_t consumed) {
  // A reading that has not read its first line yet names its file alone.
  if (where.ends_with(": line 0")) where.resize(where.size() - 8);
  if (where.empty()) {
    uint64_t end = 0;
    for (const auto& fn : fns) {
      struct stat st {};
      end += ::stat(fn.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      where = fn;
      if (consumed < end) break;
    }
  }
  return koralib::KoraError(fmt::format("{}{}out of memory", where, where.empty() ? "" : ": "));
}

// An item as the series need it, taken out of the reading on the thread that reads it: small
// and flat, so handing it to the thread that builds the series costs little.
struct LoadItem {
  enum Kind : uint8_t { none, data, damage };
  Kind kind = none;  // none: an item counted but carrying no data
  size_t file = 0;   // the file it came from; for damage, the damaged file
  double t = 0, v = 0;  // for damage: the time of the damaged file's last record (NaN: none)
  std::string k;
};

// The load's items out of a reading. A record the load cannot use fails here, where the
// reading still knows its position. The damage of a file comes as an item of its own, after
// the file's last item and before the next file's first.
class Extract : public koralib::Stream<LoadItem> {
 public:
  Extract(koralib::Reading ds, const koralib::signals::ReadReport* report)
      : ds_(std::move(ds)), report_(report) {}
  bool next(LoadItem& out) override {
    if (report_ && damages_ < report_->damages.size()) return take_damage(out);
    if (stashed_) {
      stashed_ = false;
      std::swap(out, stash_);
      return true;
    }
    if (!ds_->next(item_)) {
      if (report_ && damages_ < report_->damages.size()) return take_damage(out);
      return false;
    }
    if (report_ && damages_ < report_->damages.size()) {
      // The item is the next file's: its damaged predecessor goes first.
      take(stash_);
      stashed_ = true;
      return take_damage(out);
    }
    take(out);
    return true;
  }
  std::string where() const override { return ds_->where(); }

 private:
  void take(LoadItem& out) {
    try {
      const std::string* k = take_record(item_, out.t, out.v);
      out.kind = k ? LoadItem::data : LoadItem::none;
      if (k) out.k.assign(*k);
      out.file = report_ ? report_->file : 0;
    } catch (const koralib::KeyError&) {
      rethrow_for_record(*ds_, item_);
    } catch (const koralib::TypeError&) {
      rethrow_for_record(*ds_, item_);
    }
  }
  bool take_damage(LoadItem& out) {
    const auto& d = report_->damages[damages_++];
    out.kind = LoadItem::damage;
    out.file = d.file;
    out.t = d.last_t.value_or(std::nan(""));
    return true;
  }

  koralib::Reading ds_;
  const koralib::signals::ReadReport* report_;
  koralib::Value item_;  // refilled in place by the reader
  size_t damages_ = 0;   // damages handed on as items
  LoadItem stash_;
  bool stashed_ = false;
};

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
                     const ProgressCallback& progress_callback, const std::atomic<bool>* cancel,
                     LoadThreads threads, bool strict) {
  static const CoeffMap no_coeffs;
  static const OffsMap no_offs;
  const CoeffMap& cm = coeffs ? *coeffs : no_coeffs;
  const OffsMap& om = offs ? *offs : no_offs;
  koralib::log::debug("reading data from %d files", fns.size());
  koralib::log::debug("coeffs: %s, offs: %s", bracketed(cm), bracketed(om));

  LoadResult res;
  auto nothing_to_read = [&](double start) {
    // Recordings whose first record lies after the present time (a plant computer whose
    // clock ran ahead): the window is empty, so there is nothing to read.
    koralib::log::info("nothing to read: the window starts at %s, after its end at %s",
                       koralib::float_repr(start), koralib::float_repr(*till));
    res.starts_after_till = true;
    if (progress_callback) progress_callback(1.0);
    koralib::log::debug("data has been read (%d records)", 0);
    return res;
  };
  if (since && till && *since > *till) return nothing_to_read(*since);
  // Several recordings load as one: in the time order of their first records, so that the
  // series run forward and the earliest record sets the load's start.
  std::vector<size_t> order(fns.size());
  std::vector<double> firsts(fns.size(), std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < fns.size(); ++i) {
    order[i] = i;
    // One file needs its first record only to tell whether it starts after the window ends.
    if (fns.size() > 1 || (!since && till)) {
      if (cancel && cancel->load(std::memory_order_relaxed)) return res;
      if (auto t = load_starting_t(fns[i])) firsts[i] = *t;
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return firsts[a] < firsts[b] || (firsts[a] == firsts[b] && fns[a] < fns[b]);
  });
  std::vector<std::string> ordered;
  std::vector<double> first_of;  // by position in the order
  for (size_t i : order) {
    ordered.push_back(fns[i]);
    first_of.push_back(firsts[i]);
  }
  double earliest = first_of.empty() ? std::numeric_limits<double>::infinity() : first_of[0];

  if (!since && till && earliest > *till && std::isfinite(earliest))
    return nothing_to_read(earliest);

  // Progress is the share of the files' bytes read: a recording of last month moves the bar as
  // steadily as today's, which a share of the time up to now would not.
  koralib::signals::ByteProgress bytes;
  bool pipelined = threads == LoadThreads::pipelined;
  koralib::signals::ReadReport damage;
  koralib::Reading ds =
      koralib::signals::read(ordered, since, till, &bytes, pipelined, strict ? nullptr : &damage);
  ByteReport report(progress_callback, bytes.total);

  SeriesTable table;
  bool calibrated = !cm.empty() && !om.empty();
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  std::vector<double> ends(ordered.size(), -std::numeric_limits<double>::infinity());
  size_t dropped = 0;
  size_t current = 0;  // the file being read
  // A file's first item: the breaks of damaged files before it are decided.
  auto entering = [&](size_t file) {
    if (file == current) return;
    current = file;
    table.settle(file < first_of.size() ? first_of[file] : ends.back(), ends);
  };
  auto add = [&](const std::string& k, double t, double v, size_t file) {
    lo = std::min(lo, t);
    hi = std::max(hi, t);
    if (file < ends.size()) ends[file] = std::max(ends[file], t);
    bool created = false;
    Series& s = table.get(k, &created);
    if (created) {
      res.vars.insert(k);
      if (calibrated) {
        auto c = cm.find(k);
        auto o = om.find(k);
        if (c != cm.end() && o != om.end()) {
          std::string rk = k + "_recalc";
          bool rc = false;
          s.recalc = &table.get(rk, &rc);
          if (rc) res.vars.insert(rk);
          s.coeff = c->second;
          s.off = static_cast<double>(o->second);
        }
      }
    }
    Series::Added a = s.add(t, v, file);
    if (a == Series::appended) {
      if (s.recalc) s.recalc->step(t, v * s.coeff + s.off);
    } else if (a == Series::dropped) {
      ++dropped;
    }
  };
  // A damaged file's series end at its last good time (what came after is unknown), unless
  // another file of the load goes on through it.
  auto damaged = [&](size_t file, double last_t) {
    if (!std::isnan(last_t)) table.damaged(file, last_t);
  };
  size_t n = 0;
  if (pipelined) {
    // The files are read, parsed and taken apart on a thread of their own (and XZ decompressed
    // on another) while this one builds the series. Each item carries the byte count read with
    // it, so the progress is that of the one-thread load.
    koralib::ReadAhead<LoadItem> ahead(std::make_unique<Extract>(std::move(ds), strict ? nullptr : &damage),
                                       koralib::ReadAheadOptions{},
                                       [&bytes] { return bytes.consumed.load(std::memory_order_relaxed); });
    LoadItem li;
    try {
      while (ahead.next(li)) {
        if (li.kind == LoadItem::damage) {
          damaged(li.file, li.t);
          continue;
        }
        entering(li.file);
        ++n;
        if ((n & 0xff) == 0) {
          report.poll(ahead.tag());
          if (cancel && (n & 0xfff) == 0 && cancel->load(std::memory_order_relaxed)) break;
        }
        if (li.kind == LoadItem::data) add(li.k, li.t, li.v, li.file);
      }
    } catch (const std::bad_alloc&) {
      throw out_of_memory(ahead.where(), ordered, bytes.consumed.load());
    }
  } else {
    koralib::Value item;
    // The good path pays nothing for naming a bad record: the record is looked at again only
    // once the loop has failed on it.
    size_t handled = 0;  // damages whose breaks are made
    auto breaks = [&] {
      for (; handled < damage.damages.size(); ++handled) {
        const auto& d = damage.damages[handled];
        damaged(d.file, d.last_t.value_or(std::nan("")));
      }
    };
    try {
      while (ds->next(item)) {
        breaks();
        entering(damage.file);
        ++n;
        if ((n & 0xff) == 0) {
          report.poll(bytes.consumed.load(std::memory_order_relaxed));
          if (cancel && (n & 0xfff) == 0 && cancel->load(std::memory_order_relaxed)) break;
        }
        double t, v;
        if (const std::string* k = take_record(item, t, v)) add(*k, t, v, damage.file);
      }
      breaks();
    } catch (const koralib::KeyError&) {
      rethrow_for_record(*ds, item);
    } catch (const koralib::TypeError&) {
      rethrow_for_record(*ds, item);
    } catch (const std::bad_alloc&) {
      throw out_of_memory(ds->where(), ordered, bytes.consumed.load());
    }
  }
  report.finish();
  table.settle(std::numeric_limits<double>::infinity(), ends);
  dropped += table.merge_late();
  if (n && hi >= lo) {
    res.lo = lo;
    res.hi = hi;
  }
  res.damages = std::move(damage.damages);
  for (auto& d : res.damages)
    if (d.file < order.size()) d.file = order[d.file];
  if (res.hi) table.close_all(*res.hi);
  table.move_into(res.xdata, res.data);
  res.records = n - std::min(n, dropped);
  koralib::log::debug("data has been read (%d records)", res.records);
  return res;
}

void check_something_read(const LoadResult& r, size_t files) {
  bool any = files == 0 || r.damages.size() < files;
  for (const auto& d : r.damages) any = any || d.records > 0;
  if (!any)
    throw koralib::FormatError("no recording could be read: every file is damaged at its start");
}

void keep_series_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);  // the largest the allocator takes
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

std::optional<double> load_starting_t(const std::string& fn) {
  auto ds = koralib::signals::read(fn);
  koralib::Value item;
  try {
    if (!ds->next(item)) return std::nullopt;
  } catch (const koralib::DamageError&) {
    return std::nullopt;  // damaged at its very start: the load reports it
  }
  const koralib::Value* t = item.get("t");
  if (!t) return std::nullopt;
  if (!koralib::utils::is_numeric(*t) || !std::isfinite(t->as_number()))
    throw koralib::utils::bad_field(*ds, item, "t", koralib::Value::Kind::Float);
  return t->as_number();
}

}  // namespace tracelens
