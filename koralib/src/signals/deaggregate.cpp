// Deaggregated, time-ordered readings, error records for failed files, and time frames.
#include "koralib/signals/deaggregate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/streams.h"

namespace koralib::signals {

namespace {

using utils::bad_field;

// For failures of records that come from no stream.
class Nowhere : public Stream<Value> {
 public:
  bool next(Value&) override { return false; }
};

bool type_is(const Value& rec, std::string_view type) {
  const Value* t = rec.get("type");
  const std::string* s = t ? t->text_if() : nullptr;
  return s && *s == type;
}

bool is_range(const Value& rec) {
  const Value* t = rec.get("type");
  const std::string* s = t ? t->text_if() : nullptr;
  if (!s || (*s)[0] != 'r') return false;  // every record passes here: most are no range
  return *s == "range_integer" || *s == "range_float";
}

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
    case Value::Kind::Gap:
      return false;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Int:
      return v.as_int() != 0;
    case Value::Kind::Float:
      return v.as_float() != 0;
    case Value::Kind::Text:
      return !v.as_text().empty();
    case Value::Kind::List:
      return !v.as_list().empty();
    case Value::Kind::Map:
      return !v.as_map().empty();
  }
  return false;
}

void transform_in_place(Value& d, const Stream<Value>& ds) {
  if (!is_range(d)) return;
  Map& m = d.as_map();
  Value* t = m.find("t");
  if (!t) throw bad_field(ds, d, "t", Value::Kind::Float);
  Value* t_prev = m.find("t_prev");
  if (!t_prev) throw bad_field(ds, d, "t_prev", Value::Kind::Float);
  Value t_end = *t;
  if (truthy(*t_prev)) *t = std::move(*t_prev);
  m.erase("t_prev");
  m.push_back("t_end", std::move(t_end));
}

// A record's time for ordering: its "t", or 0 when it has none.
double time_or_zero(const Stream<Value>& ds, const Value& rec) {
  const Value* t = rec.get("t");
  if (!t) return 0;
  if (!utils::is_numeric(*t)) throw bad_field(ds, rec, "t", Value::Kind::Float);
  return t->as_number();
}

class Reordered : public Stream<Value> {
 public:
  // With transform, each record goes through transform_times on its way in (deaggregated).
  Reordered(Reading ds, const KeySet& keys, bool transform)
      : ds_(std::move(ds)), transform_(transform), met_(keys.size(), false) {
    size_t i = 0;
    for (const auto& k : keys) index_.emplace(k, i++);
  }

  bool next(Value& out) override {
    for (;;) {
      if (flushing_) {
        if (pos_ < order_.size()) {
          // The consumer's old item takes the record's slot, to be refilled by the reader.
          std::swap(out, pool_[order_[pos_++].second]);
          return true;
        }
        flushing_ = false;
        order_.clear();
        pos_ = 0;
        n_ = 0;
      }
      if (!ds_) return false;
      if (n_ == pool_.size()) pool_.emplace_back();
      Value& rec = pool_[n_];
      if (!ds_->next(rec)) {
        where_ = ds_->where();
        ds_.reset();  // the input is closed; what is left goes out sorted
        flush();
        continue;
      }
      if (transform_) transform_in_place(rec, *ds_);
      order_.emplace_back(time_or_zero(*ds_, rec), n_++);
      if (index_.empty()) {
        flush();  // no keys: every record is a batch of its own
        continue;
      }
      if (const Value* k = rec.get("k"); k && k->is_text()) {
        auto it = index_.find(k->as_text());
        if (it != index_.end() && !met_[it->second]) {
          met_[it->second] = true;
          ++n_met_;
        }
      }
      if (n_met_ == met_.size()) flush();
    }
  }

  std::string where() const override { return ds_ ? ds_->where() : where_; }

 private:
  // Records of one time keep their arrival order; NaN times go last, so the order stays a
  // strict weak one.
  static bool earlier(const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
    bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an || bn) return an != bn ? bn : a.second < b.second;
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  }

  void flush() {
    // A batch is mostly in time order already: only the range records moved back to their
    // openings are not. Those few are sorted and merged into the ordered rest.
    run_.clear();
    late_.clear();
    for (const auto& e : order_) {
      if (run_.empty() || e.first >= run_.back().first)
        run_.push_back(e);
      else
        late_.push_back(e);
    }
    if (!late_.empty()) {
      std::sort(late_.begin(), late_.end(), earlier);
      order_.clear();
      std::merge(run_.begin(), run_.end(), late_.begin(), late_.end(), std::back_inserter(order_),
                 earlier);
    }
    flushing_ = true;
    pos_ = 0;
    std::fill(met_.begin(), met_.end(), false);
    n_met_ = 0;
  }

  Reading ds_;
  bool transform_;
  std::string where_;
  NameMap<size_t> index_;
  std::vector<bool> met_;
  size_t n_met_ = 0;
  // The backlog: records in pool_[0, n_), their times and arrival numbers in order_. The pool
  // keeps its slots between batches so their maps are reused.
  std::vector<Value> pool_;
  size_t n_ = 0;
  std::vector<std::pair<double, size_t>> order_, run_, late_;
  size_t pos_ = 0;
  bool flushing_ = false;
};

KeySet header_keys(const std::string& fn, const Value& keys) {
  KeySet out;
  bool names = keys.is_list();
  if (names) {
    for (const auto& k : keys.as_list()) {
      if (!(names = k.is_text())) break;
      out.insert(k.as_text());
    }
  }
  if (names) return out;
  throw FormatError(
      fmt::format("{}: header: 'aggregated_keys' is no list of names: {}", fn, to_json(keys)));
}

class ReadOneDeaggregated : public Stream<Value> {
 public:
  ReadOneDeaggregated(std::string fn, Time since, Time till)
      : fn_(std::move(fn)), since_(since), till_(till) {}

  bool next(Value& out) override {
    if (!ds_) {
      if (done_) return false;
      done_ = true;
      ds_ = deaggregated(read(fn_, since_, till_), aggregated_keys());
    }
    if (ds_->next(out)) return true;
    ds_.reset();
    return false;
  }

  std::string where() const override { return ds_ ? ds_->where() : std::string(); }

 private:
  KeySet aggregated_keys() {
    KeySet keys;
    auto header = read_header(fn_);
    const Value* listed = header ? header->get("aggregated_keys") : nullptr;
    if (listed && !listed->is_none()) {
      keys = header_keys(fn_, *listed);
    } else {
      log::debug("finding aggregated keys in %s", fn_);
      keys = find_aggregated_keys(read(fn_));
    }
    log::debug("found %s aggregated keys in %s", std::to_string(keys.size()), fn_);
    return keys;
  }

  std::string fn_;
  Time since_, till_;
  Reading ds_;
  bool done_ = false;
};

// The description of a failure in an error record: its kind and message, and where the
// reading was when the message does not say so itself.
std::string traceback_of(const std::exception_ptr& e, const std::string& where) {
  std::string tb = utils::describe_exception(e);
  if (!where.empty() && tb.find(where) == std::string::npos) tb += "\n  at " + where;
  return tb;
}

class ReadDeaggregated : public Stream<Value> {
 public:
  ReadDeaggregated(std::vector<std::string> fns, Time since, Time till)
      : fns_(std::move(fns)), since_(since), till_(till) {}

  bool next(Value& out) override {
    while (i_ < fns_.size()) {
      const std::string& fn = fns_[i_];
      try {
        if (!cur_) cur_ = read_one_deaggregated(fn, since_, till_);
        if (cur_->next(out)) return true;
      } catch (...) {
        std::string tb = traceback_of(std::current_exception(), cur_ ? cur_->where() : "");
        cur_.reset();
        ++i_;
        log::error("exception when reading from %s\n%s", fn, tb);
        out = Map{{"type", "error"}, {"fn", fn}, {"traceback", std::move(tb)}};
        return true;
      }
      cur_.reset();
      ++i_;
    }
    return false;
  }

  std::string where() const override { return cur_ ? cur_->where() : std::string(); }

 private:
  std::vector<std::string> fns_;
  Time since_, till_;
  size_t i_ = 0;
  Reading cur_;
};

class ValuesBySortedKeys : public Stream<Value> {
 public:
  explicit ValuesBySortedKeys(Map d) : d_(std::move(d)) {
    order_.reserve(d_.size());
    for (auto& e : d_) order_.push_back(&e);
    std::sort(order_.begin(), order_.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  bool next(Value& out) override {
    if (i_ == order_.size()) return false;
    out = std::move(order_[i_++]->second);
    return true;
  }

 private:
  Map d_;
  std::vector<Map::Entry*> order_;
  size_t i_ = 0;
};

class TimeFrames : public Stream<Value> {
 public:
  explicit TimeFrames(Reading ds) : ds_(std::move(ds)) {}

  bool next(Value& out) override {
    while (ds_) {
      if (taken_ && !spare_.empty()) {
        // A record of a frame the consumer has handed back: the reader refills its map.
        item_ = std::move(spare_.back());
        spare_.pop_back();
      }
      taken_ = false;
      if (!ds_->next(item_)) {
        where_ = ds_->where();
        ds_.reset();
        if (recs_.empty()) return false;
        hand_frame(out);
        return true;
      }
      if (item_.is_gap() || type_is(item_, "header") || type_is(item_, "footer") ||
          type_is(item_, "error")) {
        std::swap(out, item_);
        return true;
      }
      const Value* t = item_.get("t");
      if (!t || !utils::is_numeric(*t)) throw bad_field(*ds_, item_, "t", Value::Kind::Float);
      double tn = t->as_number();
      if (!recs_.empty() && tn == t_) {
        recs_.push_back(std::move(item_));
        taken_ = true;
        continue;
      }
      bool had = !recs_.empty();
      if (had) hand_frame(out);
      t_ = tn;
      t_value_ = *t;
      recs_.push_back(std::move(item_));
      taken_ = true;
      if (had) return true;
    }
    return false;
  }

  std::string where() const override { return ds_ ? ds_->where() : where_; }

 private:
  void hand_frame(Value& out) {
    // The consumer's previous frame, when it hands one back, is refilled and its records are
    // kept as spares for the reader, so a frame costs no allocation in steady state.
    Map* m = out.map_if();
    Value* t = m && type_is(out, "frame") ? m->find("t") : nullptr;
    Value* recs = t ? m->find("recs") : nullptr;
    if (recs && recs->is_list() && m->size() == 3) {
      List& old = recs->as_list();
      for (auto& r : old) spare_.push_back(std::move(r));
      old.clear();
      std::swap(old, recs_);
      *t = std::move(t_value_);
      return;
    }
    out = Map{{"type", "frame"}, {"t", std::move(t_value_)}, {"recs", std::move(recs_)}};
    recs_ = List();
  }

  Reading ds_;
  std::string where_;
  Value item_;
  // The collection: records of time t_ (as written: t_value_), in arrival order.
  List recs_;
  double t_ = 0;
  Value t_value_;
  // Records of handed-back frames, and whether item_ was moved into the collection.
  List spare_;
  bool taken_ = false;
};

}  // namespace

Value transform_times(const Value& d) {
  Value copy = d;
  transform_in_place(copy, Nowhere());
  return copy;
}

Reading reordered_by_t(Reading recs, KeySet keys) {
  return std::make_unique<Reordered>(std::move(recs), keys, false);
}

Reading deaggregated(Reading recs, KeySet keys) {
  return std::make_unique<Reordered>(std::move(recs), keys, true);
}

Reading read_one_deaggregated(const std::string& fn, Time since, Time till) {
  return std::make_unique<ReadOneDeaggregated>(fn, since, till);
}

Reading read_deaggregated(const std::vector<std::string>& fns, Time since, Time till) {
  return std::make_unique<ReadDeaggregated>(fns, since, till);
}

Reading read_deaggregated(const std::string& fn, Time since, Time till) {
  return read_deaggregated(std::vector<std::string>{fn}, since, till);
}

KeySet find_aggregated_keys(Reading recs) {
  KeySet keys;
  Value rec;
  while (recs->next(rec)) {
    if (rec.is_gap()) continue;
    const Value* type = rec.get("type");
    if (!type) throw bad_field(*recs, rec, "type", Value::Kind::Text);
    if (!is_range(rec)) continue;
    const Value* k = rec.get("k");
    if (!k || !k->is_text()) throw bad_field(*recs, rec, "k", Value::Kind::Text);
    if (!keys.count(k->as_text())) keys.insert(k->as_text());
  }
  return keys;
}

KeySet find_keys(Reading recs) {
  KeySet keys;
  Value rec;
  while (recs->next(rec)) {
    if (rec.is_gap()) continue;
    const Value* k = rec.get("k");
    if (!k || !k->is_text()) throw bad_field(*recs, rec, "k", Value::Kind::Text);
    if (!keys.count(k->as_text())) keys.insert(k->as_text());
  }
  return keys;
}

Reading dict_values_by_sorted_keys(Map d) {
  return std::make_unique<ValuesBySortedKeys>(std::move(d));
}

Reading to_time_frames(Reading recs) { return std::make_unique<TimeFrames>(std::move(recs)); }

}  // namespace koralib::signals
