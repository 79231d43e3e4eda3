// Record generation from sample cycles, and the record line encoders.
#include "koralib/signals/generate.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <utility>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/streams.h"

namespace koralib::signals {

namespace {

bool is_sample_number(const Value& v) { return v.is_int() || v.is_float(); }

const Value& state_field(const SignalState& st, std::string_view k, std::string_view f) {
  if (const Value* p = st.find(f)) return *p;
  throw KeyError(fmt::format("state of {}: field '{}' missing", k, f));
}

// A field of the open window or of the band: a number, or the cycle cannot go on.
const Value& number_field(const SignalState& st, std::string_view k, std::string_view f) {
  const Value& v = state_field(st, k, f);
  if (!is_sample_number(v))
    throw TypeError(fmt::format("state of {}: field '{}' is no number: {}", k, f, to_json(v)));
  return v;
}

Value& number_field(SignalState& st, std::string_view k, std::string_view f) {
  return const_cast<Value&>(number_field(std::as_const(st), k, f));
}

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

const Value* present(const SignalState& st, std::string_view f) {
  const Value* p = st.find(f);
  return p && !p->is_none() ? p : nullptr;
}

// The consumer's map, emptied but with its capacity kept, or a new one.
Map& fresh_map(Value& out) {
  if (Map* m = out.map_if()) {
    m->clear();
    return *m;
  }
  return out.variant().emplace<Map>();
}

void fill_value(Map& m, std::string_view k, const Value& v, double t, const SignalState& st,
                std::string_view reason) {
  m.reserve(7);
  const Value* v_prev = st.find("v_prev");
  const Value* t_prev = st.find("t_prev");
  m.push_back("type", v.is_float() ? "value_float" : "value_integer");
  m.push_back("k", k);
  m.push_back("v", v);
  m.push_back("v_prev", v_prev ? *v_prev : Value());
  m.push_back("reason", reason);
  m.push_back("t", t);
  m.push_back("t_prev", t_prev ? *t_prev : Value());
}

void fill_range(Map& m, std::string_view k, const Value& v, double t, const SignalState& st,
                std::string_view reason) {
  const Value& min = number_field(st, k, "min");
  const Value& max = number_field(st, k, "max");
  const Value& sum = number_field(st, k, "sum");
  const Value& count = number_field(st, k, "count");
  if (count.as_number() == 0) throw ValueError(fmt::format("state of {}: count 0", k));
  const Value* t_prev = st.find("t_prev");
  m.reserve(8);
  m.push_back("type", v.is_float() ? "range_float" : "range_integer");
  m.push_back("k", k);
  m.push_back("min", min);
  m.push_back("max", max);
  m.push_back("avg", sum.as_number() / count.as_number());
  m.push_back("reason", reason);
  m.push_back("t", t);
  m.push_back("t_prev", t_prev ? *t_prev : Value());
}

// The sample that closed a window opens the next one.
void restart_window(SignalState& st, const Value& v, double t) {
  st.set("min", v);
  st.set("max", v);
  st.set("sum", v);
  st.set("count", 1);
  st.set("t_prev", t);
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
    bool made = aggregated_.count(k) ? range_step(k, v, s->second, out)
                                     : value_step(k, v, s->second, out);
    if (made) return true;
  }
  return false;
}

bool CycleRecords::range_step(const std::string& k, const Value& v, SignalState& st, Value& out) {
  if (!is_sample_number(v))
    throw TypeError(fmt::format("sample of {} is no number: {}", k, to_json(v)));
  if (all_) {
    fill_range(fresh_map(out), k, v, t_, st, "forced");
    st.set("trig_min", st.at("min"));
    st.set("trig_max", st.at("max"));
    restart_window(st, v, t_);
    return true;
  }
  if (compare(v, number_field(st, k, "trig_min")) < 0) {
    fill_range(fresh_map(out), k, v, t_, st, "under_min");
    st.set("trig_min", v);
    st.set("trig_interval", interval_min_);
    restart_window(st, v, t_);
    return true;
  }
  if (compare(v, number_field(st, k, "trig_max")) > 0) {
    fill_range(fresh_map(out), k, v, t_, st, "over_max");
    st.set("trig_max", v);
    st.set("trig_interval", interval_min_);
    restart_window(st, v, t_);
    return true;
  }
  double since = present(st, "t_prev") ? number_field(st, k, "t_prev").as_number() : 0;
  double interval = number_field(st, k, "trig_interval").as_number();
  if (t_ - since > interval) {
    fill_range(fresh_map(out), k, v, t_, st, "timeout");
    st.set("trig_min", st.at("min"));
    st.set("trig_max", st.at("max"));
    st.set("trig_interval", std::min(2 * interval, interval_max_));
    restart_window(st, v, t_);
    return true;
  }
  Value& min = number_field(st, k, "min");
  if (compare(v, min) < 0) min = v;
  Value& max = number_field(st, k, "max");
  if (compare(v, max) > 0) max = v;
  Value& sum = number_field(st, k, "sum");
  sum = sum_of(sum, v);
  Value& count = number_field(st, k, "count");
  count = sum_of(count, 1);
  return false;
}

bool CycleRecords::value_step(const std::string& k, const Value& v, SignalState& st, Value& out) {
  if (all_) {
    fill_value(fresh_map(out), k, v, t_, st, "forced");
    st.set("t_prev", t_);
    st.set("v_prev", v);
    return true;
  }
  const Value* v_prev = st.find("v_prev");
  if (!v_prev || differs(*v_prev, v)) {
    fill_value(fresh_map(out), k, v, t_, st, "change");
    st.set("trig_interval", interval_min_);
    st.set("t_prev", t_);
    st.set("v_prev", v);
    return true;
  }
  st.set("v_prev", v);
  return false;
}

Reading generate_records(double t, const Map& io, State& state, const KeySet& sigs_aggregation,
                         double interval_min, double interval_max, bool all_) {
  return std::make_unique<CycleRecords>(t, io, state, sigs_aggregation, interval_min,
                                        interval_max, all_);
}

Record gen_value(std::string_view k, const Value& v, double t, const SignalState& st,
                 std::string_view reason) {
  Record m;
  fill_value(m, k, v, t, st, reason);
  return m;
}

Record gen_range(std::string_view k, const Value& v, double t, const SignalState& st,
                 std::string_view reason) {
  Record m;
  fill_range(m, k, v, t, st, reason);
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

}  // namespace koralib::signals
