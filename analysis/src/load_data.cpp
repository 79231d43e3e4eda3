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
  if (since && till && *since > *till) {
    // Recordings whose first record lies after the present time (a plant computer whose
    // clock ran ahead): the window is empty, so there is nothing to read.
    koralib::log::info("nothing to read: the window starts at %s, after its end at %s",
                       koralib::float_repr(*since), koralib::float_repr(*till));
    res.starts_after_till = true;
    if (progress_callback) progress_callback(1.0);
    koralib::log::debug("data has been read (%d records)", 0);
    return res;
  }

  // Progress is the share of the files' bytes read: a recording of last month moves the bar as
  // steadily as today's, which a share of the time up to now would not.
  koralib::signals::ByteProgress bytes;
  bool pipelined = threads == LoadThreads::pipelined;
  koralib::signals::ReadReport damage;
  koralib::Reading ds =
      koralib::signals::read(fns, since, till, &bytes, pipelined, strict ? nullptr : &damage);
  ByteReport report(progress_callback, bytes.total);

  SeriesTable table;
  bool calibrated = !cm.empty() && !om.empty();
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  auto add = [&](const std::string& k, double t, double v, size_t file) {
    lo = std::min(lo, t);
    hi = std::max(hi, t);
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
    s.step(t, v);
    s.file = file;
    if (s.recalc) s.recalc->step(t, v * s.coeff + s.off);
  };
  // A damaged file's series end at its last good time: what came after is unknown.
  auto damaged = [&](size_t file, double last_t) {
    if (!std::isnan(last_t)) table.break_all(file, last_t);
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
        ++n;
        if ((n & 0xff) == 0) {
          report.poll(ahead.tag());
          if (cancel && (n & 0xfff) == 0 && cancel->load(std::memory_order_relaxed)) break;
        }
        if (li.kind == LoadItem::data) add(li.k, li.t, li.v, li.file);
      }
    } catch (const std::bad_alloc&) {
      throw out_of_memory(ahead.where(), fns, bytes.consumed.load());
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
      throw out_of_memory(ds->where(), fns, bytes.consumed.load());
    }
  }
  report.finish();
  if (n && hi >= lo) {
    res.lo = lo;
    res.hi = hi;
  }
  res.damages = std::move(damage.damages);
  if (res.hi) table.close_all(*res.hi);
  table.move_into(res.xdata, res.data);
  res.records = n;
  koralib::log::debug("data has been read (%d records)", n);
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
