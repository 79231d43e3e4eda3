// Record generation: which signals of a sample cycle give a record, and of which kind, with a
// per-signal state that the caller keeps between cycles; and the line encoders of recordings.
#pragma once

#include <string>
#include <string_view>

#include "koralib/core/stream.h"
#include "koralib/core/value.h"
#include "koralib/signals/keys.h"

namespace koralib::signals {

// One signal's state, changed in place: "min", "max", "sum", "count", "trig_min", "trig_max",
// "trig_interval" (aggregated signals), "t_prev" (all), "v_prev" (value signals).
using SignalState = Map;
// The state of every signal of the sample cycles, by name.
using State = NameMap<SignalState>;

// The state an aggregated signal's first sample seeds: a window of that sample alone, both
// band edges at it, "trig_interval" at interval_min, "t_prev" at t. That sample gives no record.
SignalState first_window(const Value& v, double interval_min, double t);

// The records of one sample cycle, in the order of io, at most one per signal. A signal's state
// is changed once its record has been made, before the record is handed out; a failure (a
// name without state, an aggregated signal whose state lacks a field it needs, a sample that
// is no number) ends the cycle at that signal, after the records of the signals before it.
// Refills the map of the record the consumer hands back, so a consumer that reuses its item
// costs no allocation per record. io, state and sigs_aggregation must outlive the pulls.
class CycleRecords : public Stream<Value> {
 public:
  CycleRecords(double t, const Map& io, State& state, const KeySet& sigs_aggregation,
               double interval_min, double interval_max, bool all_ = false);
  bool next(Value& out) override;

 private:
  bool range_step(const std::string& k, const Value& v, SignalState& st, Value& out);
  bool value_step(const std::string& k, const Value& v, SignalState& st, Value& out);

  double t_;
  Map::const_iterator it_, end_;
  State& state_;
  const KeySet& aggregated_;
  double interval_min_, interval_max_;
  bool all_;
};

// The same as a reading (CycleRecords on the heap).
Reading generate_records(double t, const Map& io, State& state, const KeySet& sigs_aggregation,
                         double interval_min, double interval_max, bool all_ = false);

// A value record: "type", "k", "v", "v_prev", "reason", "t", "t_prev"; "value_float" when v
// is a float. The state is not changed.
Record gen_value(std::string_view k, const Value& v, double t, const SignalState& st,
                 std::string_view reason);
// A range record of the state's open window: "type", "k", "min", "max", "avg" (always a
// float), "reason", "t", "t_prev"; "range_float" when the closing sample v is a float.
Record gen_range(std::string_view k, const Value& v, double t, const SignalState& st,
                 std::string_view reason);

// Analog inputs and outputs by name, and the two status values "IORSH_LastContact",
// "IORSH_LastData".
bool is_analog(std::string_view k);

// The bytes of d as a "json" line (ended by one 0x0A) or a "msgpack" object; any other format
// fails with "unkown format %s".
std::string encode_record(const Value& d, std::string_view format_);

}  // namespace koralib::signals
