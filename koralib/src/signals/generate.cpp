// Record generation from sample cycles, and the record line encoders.
#include "koralib/signals/generate.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/streams.h"

namespace koralib::signals {

namespace {

bool is_sample_number(const Value& v) { return v.is_int() || v.is_float(); }

// The fields of one signal's state, found in one pass over it (a state is looked at on every
// sample, and its keys share lengths: "min", "max", "sum").
struct Fields {
  Value* min = nullptr;
  Value* max = nullptr;
  Value* sum = nullptr;
  Value* count = nullptr;
  Value* trig_min = nullptr;
  Value* trig_max = nullptr;
  Value* trig_interval = nullptr;
  Value* t_prev = nullptr;
  Value* v_prev = nullptr;
};

// For reading only, a const state gives the same pointers.
Fields fields_of(const SignalState& st) {
  Fields f;
  auto take = [](Value*& slot, const Value& v) {
    if (!slot) slot = const_cast<Value*>(&v);  // the first of a name, as Map::find
  };
  for (const auto& [key, v] : st) {
    const char* k = key.data();
    switch (key.size()) {
      case 3:
        if (!std::memcmp(k, "min", 3))
          take(f.min, v);
        else if (!std::memcmp(k, "max", 3))
          take(f.max, v);
        else if (!std::memcmp(k, "sum", 3))
          take(f.sum, v);
        break;
      case 5:
        if (!std::memcmp(k, "count", 5)) take(f.count, v);
        break;
      case 6:
        if (!std::memcmp(k, "t_prev", 6))
          take(f.t_prev, v);
        else if (!std::memcmp(k, "v_prev", 6))
          take(f.v_prev, v);
        break;
      case 8:
        if (!std::memcmp(k, "trig_min", 8))
          take(f.trig_min, v);
        else if (!std::memcmp(k, "trig_max", 8))
          take(f.trig_max, v);
        break;
      case 13:
        if (!std::memcmp(k, "trig_interval", 13)) take(f.trig_interval, v);
        break;
      default:
        break;
    }
  }
  return f;
}

// A field of the open window or of the band: present and a number, or the cycle cannot go on.
Value& number_field(Value* field, std::string_view k, std::string_view name) {
  if (!field) throw KeyError(fmt::format("state of {}: field '{}' missing", k, name));
  if (!is_sample_number(*field))
    throw TypeError(
        fmt::format("state of {}: field '{}' is no number: {}", k, name, to_json(*field)));
  return *field;
}

// The changes of one step, made in the order given: a present field is overwritten in place
// at once, a missing one is appended by apply() (after the pointers into the state are done
// with, since appending may move the fields). The order of the fields is the same as if each
// change were made by Map::set in turn.
class Changes {
 public:
  template <class V>
  void set(Value* field, const char* name, V&& v) {
    if (field) {
      *field = std::forward<V>(v);
    } else {
      // Rare (a field's first time): built only then, so a step with nothing missing costs nothing.
      names_[n_] = name;
      new (&missing_[n_++]) Value(std::forward<V>(v));
    }
  }
  void apply(SignalState& st) {
    for (size_t i = 0; i < n_; ++i) st.push_back(names_[i], std::move(value(i)));
  }
  ~Changes() {
    for (size_t i = 0; i < n_; ++i) value(i).~Value();
  }

 private:
  Value& value(size_t i) { return *std::launder(reinterpret_cast<Value*>(&missing_[i])); }

  const char* names_[4];
  struct alignas(Value) Slot {
    unsigned char bytes[sizeof(Value)];
  } missing_[4];
  size_t n_ = 0;
};

// -1, 0 or 1; integers are compared exactly, anything else as 64-bit floats (NaN compares as
// neither smaller nor larger, so it stays in the band).
int compare(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t x = a.as_int(), y = b.as_int();
    return (x > y) - (x < y);
  }
  double x = a.as_number(), y = b.as_number();
  return (x > y) - (x < y);
}

bool differs(const Value& a, const Value& b) {
  auto numeric = [](const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); };
  if (numeric(a) && numeric(b)) {
    if (a.is_int() && b.is_int()) return a.as_int() != b.as_int();
    return a.as_number() != b.as_number();  // 1 and 1.0 are the same sample; NaN always differs
  }
  return !(a == b);
}

Value sum_of(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t s;
    if (!__builtin_add_overflow(a.as_int(), b.as_int(), &s)) return s;
  }
  return a.as_number() + b.as_number();
}

// The consumer's map, emptied but with its capacity kept, or a new one.
Map& fresh_map(Value& out) {
  if (Map* m = out.map_if()) {
    m->clear();
    return *m;
  }
  return out.variant().emplace<Map>();
}

void fill_value(Map& m, std::string_view k, const Value& v, double t, const Fields& f,
                std::string_view reason) {
  m.reserve(7);
  m.push_back("type", v.is_float() ? "value_float" : "value_integer");
  m.push_back("k", k);
  m.push_back("v", v);
  m.push_back("v_prev", f.v_prev ? *f.v_prev : Value());
  m.push_back("reason", reason);
  m.push_back("t", t);
  m.push_back("t_prev", f.t_prev ? *f.t_prev : Value());
}

void fill_range(Map& m, std::string_view k, const Value& v, double t, const Fields& f,
                std::string_view reason) {
  const Value& min = number_field(f.min, k, "min");
  const Value& max = number_field(f.max, k, "max");
  const Value& sum = number_field(f.sum, k, "sum");
  const Value& count = number_field(f.count, k, "count");
  if (count.as_number() == 0) throw ValueError(fmt::format("state of {}: count 0", k));
  m.reserve(8);
  m.push_back("type", v.is_float() ? "range_float" : "range_integer");
  m.push_back("k", k);
  m.push_back("min", min);
  m.push_back("max", max);
  m.push_back("avg", sum.as_number() / count.as_number());
  m.push_back("reason", reason);
  m.push_back("t", t);
  m.push_back("t_prev", f.t_prev ? *f.t_prev : Value());
}

// The sample that closed a window opens the next one. The window's fields exist: the record
// that closed it was made from them.
void restart_window(Changes& ch, const Fields& f, const Value& v, double t) {
  *f.min = v;
  *f.max = v;
  *f.sum = v;
  *f.count = 1;
  ch.set(f.t_prev, "t_prev", t);
}

}  // namespace

CycleRecords::CycleRecords(double t, const Map& io, State& state, const KeySet& sigs_aggregation,
                           double interval_min, double interval_max, bool all_)
    : t_(t),
      it_(io.begin()),
      end_(io.end()),
      state_(state),
      aggregated_(sigs_aggregation),
      interval_min_(interval_min),
      interval_max_(interval_max),
      all_(all_) {}

bool CycleRecords::next(Value& out) {
  while (it_ != end_) {
    const auto& [k, v] = *it_++;
    auto s = state_.find(k);
    if (s == state_.end()) throw KeyError(fmt::format("no state for signal {}", k));
    bool made =
        aggregated_.count(k) ? range_step(k, v, s->second, out) : value_step(k, v, s->second, out);
    if (made) return true;
  }
  return false;
}

bool CycleRecords::range_step(const std::string& k, const Value& v, SignalState& st, Value& out) {
  if (!is_sample_number(v))
    throw TypeError(fmt::format("sample of {} is no number: {}", k, to_json(v)));
  const Fields f = fields_of(st);
  Changes ch;
  if (all_) {
    fill_range(fresh_map(out), k, v, t_, f, "forced");
    ch.set(f.trig_min, "trig_min", *f.min);
    ch.set(f.trig_max, "trig_max", *f.max);
    restart_window(ch, f, v, t_);
  } else if (compare(v, number_field(f.trig_min, k, "trig_min")) < 0) {
    fill_range(fresh_map(out), k, v, t_, f, "under_min");
    *f.trig_min = v;
    ch.set(f.trig_interval, "trig_interval", interval_min_);
    restart_window(ch, f, v, t_);
  } else if (compare(v, number_field(f.trig_max, k, "trig_max")) > 0) {
    fill_range(fresh_map(out), k, v, t_, f, "over_max");
    *f.trig_max = v;
    ch.set(f.trig_interval, "trig_interval", interval_min_);
    restart_window(ch, f, v, t_);
  } else {
    double since =
        f.t_prev && !f.t_prev->is_none() ? number_field(f.t_prev, k, "t_prev").as_number() : 0;
    double interval = number_field(f.trig_interval, k, "trig_interval").as_number();
    if (t_ - since > interval) {
      fill_range(fresh_map(out), k, v, t_, f, "timeout");
      *f.trig_min = *f.min;
      *f.trig_max = *f.max;
      *f.trig_interval = std::min(2 * interval, interval_max_);
      restart_window(ch, f, v, t_);
    } else {
      Value& min = number_field(f.min, k, "min");
      if (compare(v, min) < 0) min = v;
      Value& max = number_field(f.max, k, "max");
      if (compare(v, max) > 0) max = v;
      Value& sum = number_field(f.sum, k, "sum");
      sum = sum_of(sum, v);
      Value& count = number_field(f.count, k, "count");
      count = sum_of(count, 1);
      return false;
    }
  }
  ch.apply(st);
  return true;
}

bool CycleRecords::value_step(const std::string& k, const Value& v, SignalState& st, Value& out) {
  const Fields f = fields_of(st);
  Changes ch;
  bool made = true;
  if (all_) {
    fill_value(fresh_map(out), k, v, t_, f, "forced");
    ch.set(f.t_prev, "t_prev", t_);
  } else if (!f.v_prev || differs(*f.v_prev, v)) {
    fill_value(fresh_map(out), k, v, t_, f, "change");
    ch.set(f.trig_interval, "trig_interval", interval_min_);
    ch.set(f.t_prev, "t_prev", t_);
  } else {
    made = false;
  }
  ch.set(f.v_prev, "v_prev", v);
  ch.apply(st);
  return made;
}

Reading generate_records(double t, const Map& io, State& state, const KeySet& sigs_aggregation,
                         double interval_min, double interval_max, bool all_) {
  return std::make_unique<CycleRecords>(t, io, state, sigs_aggregation, interval_min, interval_max,
                                        all_);
}

Record gen_value(std::string_view k, const Value& v, double t, const SignalState& st,
                 std::string_view reason) {
  Record m;
  fill_value(m, k, v, t, fields_of(st), reason);
  return m;
}

Record gen_range(std::string_view k, const Value& v, double t, const SignalState& st,
                 std::string_view reason) {
  Record m;
  fill_range(m, k, v, t, fields_of(st), reason);
  return m;
}

bool is_analog(std::string_view k) {
  return k.starts_with("IORSH_AI_") || k.starts_with("IORSH_AO_") || k == "IORSH_LastContact" ||
         k == "IORSH_LastData";
}

std::string encode_record(const Value& d, std::string_view format_) {
  std::string out;
  if (format_ == "json") {
    utils::append_jsons_line(out, d);  // "\n" in a byte string: 0x0A on every platform
  } else if (format_ == "msgpack") {
    utils::append_msgpack(out, d);
  } else {
    throw ValueError(fmt::sprintf("unkown format %s", std::string(format_)));
  }
  return out;
}

SignalState first_window(const Value& v, double interval_min, double t) {
  return Map{{"min", v},      {"max", v},      {"sum", v},
             {"count", 1},    {"trig_min", v}, {"trig_max", v},
             {"trig_interval", interval_min}, {"t_prev", t}};
}

}  // namespace koralib::signals
