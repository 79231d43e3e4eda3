// Record generation from sample cycles, the record encoders, and koratool record.
#include <gtest/gtest.h>

#include <cmath>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/signals/generate.h"
#include "koralib/signals/read.h"
#include "koralib/utils/streams.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::signals;
using testutil::TempDir;
using testutil::write_file;

namespace {

// Runs one sampling cycle and returns its records as JSON text. The Reading has to be drained by
// collect before the state is looked at, because records come one at a time as they are asked for.
// The state is passed by reference and updated in place, so successive calls with a growing t act
// like one recording in progress. Text comparison also pins the field order and the difference
// between 0 and 0.0. Unless a test says otherwise, time-out intervals run from 1 to 8 seconds.
std::vector<std::string> cycle(double t, const Map& io, State& state, const KeySet& aggregated,
                               bool all = false, double interval_min = 1, double interval_max = 8) {
  Reading r = generate_records(t, io, state, aggregated, interval_min, interval_max, all);
  std::vector<std::string> out;
  for (const auto& rec : collect(*r)) out.push_back(to_json(rec));
  return out;
}

// The JSON spelling matters: 10 is read as an integer and 4.0 as a float, and both must come back
// the same way when the state is printed again.
SignalState state_of(const std::string& json) { return parse_json(json).as_map(); }

// Keys in the map's own iteration order, not sorted, so a test can pin the order in which a
// record's fields are written.
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> k;
  for (const auto& e : m) k.push_back(e.first);
  return k;
}

}  // namespace

// Follows a plain value signal through four samples. v_prev and t_prev move at different moments:
// v_prev follows the latest sample, while t_prev stays at the time of the last record.
TEST(GenerateRecords, ValueSignalRecordsChangesOnly) {
  State st;
  // Indexing creates an empty state. The entry has to exist before the cycle, since a signal
  // without one is an error, but it may be empty: the first sample then counts as a change from
  // null.
  st["D"];
  const KeySet none;
  EXPECT_EQ(
      cycle(100, Map{{"D", 0}}, st, none),
      std::vector<std::string>{
          R"({"type": "value_integer", "k": "D", "v": 0, "v_prev": null, "reason": "change", "t": 100.0, "t_prev": null})"});
  EXPECT_TRUE(cycle(101, Map{{"D", 0}}, st, none).empty());
  // The same number as a float is no change, but it becomes the previous sample.
  EXPECT_TRUE(cycle(102, Map{{"D", 0.0}}, st, none).empty());
  // The sample 0.0 at 102 made no record yet replaced the integer 0, hence v_prev 0.0; t_prev is
  // still 100.0, the time of the last record.
  EXPECT_EQ(
      cycle(103, Map{{"D", 1.5}}, st, none),
      std::vector<std::string>{
          R"({"type": "value_float", "k": "D", "v": 1.5, "v_prev": 0.0, "reason": "change", "t": 103.0, "t_prev": 100.0})"});
  // A change also sets trig_interval to interval_min, here 1.0, although a value signal has no
  // window to time out.
  EXPECT_EQ(to_json(st["D"]), R"({"trig_interval": 1.0, "t_prev": 103.0, "v_prev": 1.5})");
}

// Each case feeds one sample to a prepared window and checks both the record and the state left
// behind. When the sample closes the window, the record describes the samples before it, and the
// sample itself opens the next window with count 1. For example, 9 against the band 10 to 12
// writes avg 33 / 3 = 11.0, and the new window starts with min, max and sum 9. Leaving the band
// also sets the interval back to interval_min, 4.0 to 1.0.
TEST(GenerateRecords, AggregatedSignalBandAndTimeOut) {
  // Open window with mean 33 / 3 = 11.0, whose band equals its own range. Opened at 1000.0 with a
  // 4.0 second interval, it times out only for a sample later than 1004.0.
  const std::string base =
      R"({"min": 10, "max": 12, "sum": 33, "count": 3, "trig_min": 10, "trig_max": 12, "trig_interval": 4.0, "t_prev": 1000.0})";
  // Here the band, 5 to 20, is wider than the samples seen, 10 to 11, so the narrowing done by a
  // time-out becomes visible.
  const std::string narrow =
      R"({"min": 10, "max": 11, "sum": 21, "count": 2, "trig_min": 5, "trig_max": 20, "trig_interval": 4.0, "t_prev": 1000.0})";
  struct Case {
    std::string state;
    Value v;
    double t;
    std::string record;  // "" for none
    // State expected after the cycle, as text. It is checked also when no record is due, because a
    // sample inside the band must still be added to sum and count.
    std::string after;
  } cases[] = {
      // Samples on the band's edges stay in the window.
      {base, 12, 1001, "",
       R"({"min": 10, "max": 12, "sum": 45, "count": 4, "trig_min": 10, "trig_max": 12, "trig_interval": 4.0, "t_prev": 1000.0})"},
      {base, 10, 1001, "",
       R"({"min": 10, "max": 12, "sum": 43, "count": 4, "trig_min": 10, "trig_max": 12, "trig_interval": 4.0, "t_prev": 1000.0})"},
      // Below the band: the lower edge moves out to the sample, the upper one stays.
      {base, 9, 1001,
       R"({"type": "range_integer", "k": "A", "min": 10, "max": 12, "avg": 11.0, "reason": "under_min", "t": 1001.0, "t_prev": 1000.0})",
       R"({"min": 9, "max": 9, "sum": 9, "count": 1, "trig_min": 9, "trig_max": 12, "trig_interval": 1.0, "t_prev": 1001.0})"},
      {base, 12.5, 1001,
       R"({"type": "range_float", "k": "A", "min": 10, "max": 12, "avg": 11.0, "reason": "over_max", "t": 1001.0, "t_prev": 1000.0})",
       R"({"min": 12.5, "max": 12.5, "sum": 12.5, "count": 1, "trig_min": 10, "trig_max": 12.5, "trig_interval": 1.0, "t_prev": 1001.0})"},
      // Exactly trig_interval after the opening is not yet a time-out.
      {base, 11, 1004, "",
       R"({"min": 10, "max": 12, "sum": 44, "count": 4, "trig_min": 10, "trig_max": 12, "trig_interval": 4.0, "t_prev": 1000.0})"},
      // A time-out narrows the band to the window and doubles the interval ...
      {narrow, 11, 1004.5,
       R"({"type": "range_integer", "k": "A", "min": 10, "max": 11, "avg": 10.5, "reason": "timeout", "t": 1004.5, "t_prev": 1000.0})",
       R"({"min": 11, "max": 11, "sum": 11, "count": 1, "trig_min": 10, "trig_max": 11, "trig_interval": 8.0, "t_prev": 1004.5})"},
      // ... up to interval_max.
      {R"({"min": 3, "max": 3, "sum": 6, "count": 2, "trig_min": 3, "trig_max": 3, "trig_interval": 6.0, "t_prev": 0.0})",
       3, 6.5,
       R"({"type": "range_integer", "k": "A", "min": 3, "max": 3, "avg": 3.0, "reason": "timeout", "t": 6.5, "t_prev": 0.0})",
       R"({"min": 3, "max": 3, "sum": 3, "count": 1, "trig_min": 3, "trig_max": 3, "trig_interval": 8.0, "t_prev": 6.5})"},
      // Without t_prev the window counts as opened at 0: the first sample in the band times out.
      {R"({"min": 3, "max": 3, "sum": 3, "count": 1, "trig_min": 3, "trig_max": 3, "trig_interval": 1.0})",
       3, 50,
       R"({"type": "range_integer", "k": "A", "min": 3, "max": 3, "avg": 3.0, "reason": "timeout", "t": 50.0, "t_prev": null})",
       R"({"min": 3, "max": 3, "sum": 3, "count": 1, "trig_min": 3, "trig_max": 3, "trig_interval": 2.0, "t_prev": 50.0})"},
      // The mean is a float also over integers; the closing sample alone decides the kind.
      {R"({"min": 1, "max": 2, "sum": 3, "count": 2, "trig_min": 0, "trig_max": 5, "trig_interval": 1.0, "t_prev": 0.0})",
       2, 10,
       R"({"type": "range_integer", "k": "A", "min": 1, "max": 2, "avg": 1.5, "reason": "timeout", "t": 10.0, "t_prev": 0.0})",
       R"({"min": 2, "max": 2, "sum": 2, "count": 1, "trig_min": 1, "trig_max": 2, "trig_interval": 2.0, "t_prev": 10.0})"},
      {R"({"min": 1, "max": 2, "sum": 3, "count": 2, "trig_min": 0, "trig_max": 5, "trig_interval": 1.0, "t_prev": 0.0})",
       2.0, 10,
       R"({"type": "range_float", "k": "A", "min": 1, "max": 2, "avg": 1.5, "reason": "timeout", "t": 10.0, "t_prev": 0.0})",
       R"({"min": 2.0, "max": 2.0, "sum": 2.0, "count": 1, "trig_min": 1, "trig_max": 2, "trig_interval": 2.0, "t_prev": 10.0})"},
      // A float joining an integer window makes the sum a float; min and max keep their samples.
      {base, 10.5, 1001, "",
       R"({"min": 10, "max": 12, "sum": 43.5, "count": 4, "trig_min": 10, "trig_max": 12, "trig_interval": 4.0, "t_prev": 1000.0})"},
  };
  const KeySet aggregated{"A"};
  for (const auto& c : cases) {
    State st;
    // A fresh state for each case, so nothing carries over from the window the case before left
    // behind.
    st["A"] = state_of(c.state);
    auto recs = cycle(c.t, Map{{"A", c.v}}, st, aggregated);
    // Stays empty when no record is due, so an unexpected record fails the comparison just as a
    // missing one does.
    std::vector<std::string> want;
    if (!c.record.empty()) want.push_back(c.record);
    EXPECT_EQ(recs, want) << c.state << " " << to_json(c.v);
    EXPECT_EQ(to_json(st["A"]), c.after) << c.state << " " << to_json(c.v);
  }
}

// Runs 50 seconds of samples through one state to check how the intervals build on each other.
// Each window is measured from the sample that closed the one before, not from a fixed grid:
// opened at 1.25 with interval 2, it must pass 3.25, and the next sample is at 3.5.
TEST(GenerateRecords, TimeOutsDoubleUnderASteadySignalAndABandCrossingResetsThem) {
  const KeySet aggregated{"A"};
  State st;
  st["A"] = state_of(
      R"({"min": 5, "max": 5, "sum": 5, "count": 1, "trig_min": 5, "trig_max": 5, "trig_interval": 1.0, "t_prev": 0.0})");
  std::vector<double> times;
  std::vector<std::string> reasons;
  for (int i = 1; i <= 200; ++i) {
    // Quarter seconds are exact in binary, so the times can be compared for equality and the
    // strict "later than" limit is not blurred by rounding.
    double t = i * 0.25;
    // The step from 5 to 7 comes at 40, half a second before the window opened at 32.5 could time
    // out at interval 8. The crossing therefore closes it, and the interval starts again at 1:
    // 41.25, 43.5, 47.75.
    Map io{{"A", t < 40 ? 5 : 7}};
    for (const auto& r : cycle(t, io, st, aggregated)) {
      Value rec = parse_json(r);
      times.push_back(rec.as_map().at("t").as_float());
      reasons.push_back(rec.as_map().at("reason").as_text());
    }
  }
  // More than 1, 2, 4, 8, 8 ... seconds after each opening, at the quarter-second samples.
  std::vector<double> want_times{1.25, 3.5, 7.75, 16.0, 24.25, 32.5, 40.0, 41.25, 43.5, 47.75};
  // Guards the fixed indexes into reasons below, and ensures that the resize can only drop
  // records, not pad the list with zeros.
  ASSERT_GE(times.size(), want_times.size());
  times.resize(want_times.size());
  EXPECT_EQ(times, want_times);
  EXPECT_EQ(reasons[6], "over_max");
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9}) EXPECT_EQ(reasons[i], "timeout") << i;
}

// With all set, a signal gets its record even without a change or time-out: D repeats the value 1.
// The records follow the order of the io map. The range of A covers the samples before this cycle,
// 10 / 2 = 5.0, and the forced sample opens the next window.
TEST(GenerateRecords, ForcedCycleGivesOneRecordPerSignal) {
  const KeySet aggregated{"A"};
  State st;
  st["A"] = state_of(
      R"({"min": 4, "max": 6, "sum": 10, "count": 2, "trig_min": 1, "trig_max": 9, "trig_interval": 4.0, "t_prev": 10.0})");
  st["D"] = state_of(R"({"v_prev": 1, "t_prev": 5.0})");
  // An empty state is enough for a forced record too; its previous value and time are written as
  // null.
  st["E"];
  auto recs = cycle(11, Map{{"D", 1}, {"A", 5}, {"E", 0}}, st, aggregated, true);
  EXPECT_EQ(
      recs,
      (std::vector<std::string>{
          R"({"type": "value_integer", "k": "D", "v": 1, "v_prev": 1, "reason": "forced", "t": 11.0, "t_prev": 5.0})",
          R"({"type": "range_integer", "k": "A", "min": 4, "max": 6, "avg": 5.0, "reason": "forced", "t": 11.0, "t_prev": 10.0})",
          R"({"type": "value_integer", "k": "E", "v": 0, "v_prev": null, "reason": "forced", "t": 11.0, "t_prev": null})"}));
  // The band moves to the closed window; the interval stays.
  EXPECT_EQ(
      to_json(st["A"]),
      R"({"min": 5, "max": 5, "sum": 5, "count": 1, "trig_min": 4, "trig_max": 6, "trig_interval": 4.0, "t_prev": 11.0})");
  // Unlike a change, a forced record leaves trig_interval alone, so an empty state gains just
  // these two fields.
  EXPECT_EQ(to_json(st["E"]), R"({"t_prev": 11.0, "v_prev": 0})");
}

// Calls the two record builders directly. The kind in the type name comes from the sample passed
// in, not from the stored values: 2.5 gives range_float although min and max are integers. The
// builders only read the state; moving it on to the next window is left to the caller.
TEST(GenValueAndGenRange, FieldOrderAndKindsWithoutChangingTheState) {
  const SignalState st =
      state_of(R"({"min": 1, "max": 3, "sum": 4, "count": 2, "t_prev": 7.5, "v_prev": 2})");
  // Text taken before the calls, compared at the end to show that building records left the state
  // as it was.
  const std::string before = to_json(st);
  Record v = gen_value("IORSH_DI_001", 3, 9, st, "change");
  Record r = gen_range("IORSH_AI_01", 2.5, 9, st, "timeout");
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{"type", "k", "v", "v_prev", "reason", "t", "t_prev"}));
  EXPECT_EQ(keys_of(r),
            (std::vector<std::string>{"type", "k", "min", "max", "avg", "reason", "t", "t_prev"}));
  EXPECT_EQ(
      to_json(v),
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 3, "v_prev": 2, "reason": "change", "t": 9.0, "t_prev": 7.5})");
  EXPECT_EQ(
      to_json(r),
      R"({"type": "range_float", "k": "IORSH_AI_01", "min": 1, "max": 3, "avg": 2.0, "reason": "timeout", "t": 9.0, "t_prev": 7.5})");
  // With an empty state the previous fields are written as null, not left out, so the field list
  // stays the same.
  EXPECT_EQ(
      to_json(gen_value("D", 3.0, 9, SignalState(), "forced")),
      R"({"type": "value_float", "k": "D", "v": 3.0, "v_prev": null, "reason": "forced", "t": 9.0, "t_prev": null})");
  EXPECT_EQ(to_json(st), before);
}

// Uses CycleRecords directly instead of the helper above, because a drain would lose the records
// made before the failure. D comes first in io and must be delivered by the first call; the second
// call reaches A and throws. In the third case the sample 20 lies above trig_max 9, so the window
// has to close, and its missing max is noticed.
TEST(GenerateRecords, FailuresNameTheSignalAfterTheRecordsBefore) {
  const KeySet aggregated{"A"};
  struct Case {
    std::string state_a;  // "" for no state at all
    Value sample;
    std::string error;
  } cases[] = {
      {"", 1, "no state for signal A"},
      {R"({"min": 1, "max": 3, "sum": 4, "count": 2, "trig_max": 9, "trig_interval": 1.0})", 2,
       "state of A: field 'trig_min' missing"},
      {R"({"min": 1, "sum": 4, "count": 2, "trig_min": 0, "trig_max": 9, "trig_interval": 1.0})",
       20, "state of A: field 'max' missing"},
      {R"({"min": 1, "max": 1, "sum": 1, "count": 1, "trig_min": 0, "trig_max": 9, "trig_interval": 1.0})",
       "high", "sample of A is no number: \"high\""},
  };
  for (const auto& c : cases) {
    State st;
    st["D"];
    // An empty string means that A gets no entry at all, which is an error, unlike the empty entry
    // D has.
    if (!c.state_a.empty()) st["A"] = state_of(c.state_a);
    Map io{{"D", 1}, {"A", c.sample}};
    CycleRecords gen(5, io, st, aggregated, 1, 8);
    Value rec;
    ASSERT_TRUE(gen.next(rec));
    EXPECT_EQ(rec.as_map().at("k").as_text(), "D");
    try {
      gen.next(rec);
      ADD_FAILURE() << c.error;
    } catch (const KoraError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The analog input and output prefixes match whatever follows, even nothing, while the two status
// names must match in full.
TEST(IsAnalog, ByPrefixOrStatusName) {
  for (const char* yes : {"IORSH_AI_00", "IORSH_AI_15", "IORSH_AO_03", "IORSH_AI_",
                          "IORSH_LastContact", "IORSH_LastData"})
    EXPECT_TRUE(is_analog(yes)) << yes;
  // Near misses: digital signals, a status name with something added, lower case, a prefix cut
  // short, and a prefix that does not stand at the start.
  for (const char* no : {"IORSH_DI_001", "IORSH_DO_064", "IORSH_LastDataX", "IORSH_LastContact2",
                         "iorsh_ai_01", "IORSH_A", "", "XIORSH_AI_01"})
    EXPECT_FALSE(is_analog(no)) << no;
}

// Round trip through both encodings. The records mix integers with floats of the same value, null
// previous fields, a list and non-ASCII text, and the comparison is by JSON text, so a 1.0 coming
// back as 1 or a changed field order would fail.
TEST(EncodeRecord, BothFormatsReadBackByTheReaders) {
  TempDir dir;
  const std::vector<Value> recs{
      Map{{"type", "header"}, {"t", 1.0}, {"aggregated_keys", List{"IORSH_AI_01"}}},
      gen_value("IORSH_DI_001", 1, 2, SignalState(), "change"),
      gen_value("IORSH_AO_01", 1.0, 2.5, state_of(R"({"v_prev": 0.5, "t_prev": 2.0})"), "change"),
      gen_range("IORSH_AI_01", 7, 3,
                state_of(R"({"min": 6, "max": 8, "sum": 14, "count": 2, "t_prev": 1.0})"),
                "timeout"),
      Map{{"type", "footer"}, {"t", 4}, {"note", "Z\xc3\xa1vod"}},
  };
  std::string json, msgpack, originals;
  for (const auto& r : recs) {
    std::string line = encode_record(r, "json");
    // Has to come before back(), which is undefined on an empty string.
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line, one 0x0A
    json += line;
    msgpack += encode_record(r, "msgpack");
    originals += to_json(r) + "\n";
  }
  write_file(dir / "r.jsons", json);
  write_file(dir / "r.msgpack", msgpack);
  for (const char* fn : {"r.jsons", "r.msgpack"}) {
    std::string back;
    for (const auto& item : testutil::drain(read(dir / fn)).items) back += item + "\n";
    EXPECT_EQ(back, originals) << fn;
  }
}

// Format names are matched exactly: upper case, a trailing space and the empty string are refused,
// not taken as a default.
TEST(EncodeRecord, UnknownFormatFails) {
  for (const char* f : {"xml", "", "JSON", "msgpack "}) {
    try {
      encode_record(Map{{"t", 1.0}}, f);
      ADD_FAILURE() << f;
    } catch (const KoraError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unkown format ") + f);
    }
  }
}

// Runs the command on five cycles. An aggregated signal's first sample only opens its window, so
// IORSH_AI_01 has no record at 100.0, and 11 at 100.5 closes a window holding just the 10. At
// 103.0 that signal times out, 2.5 seconds after opening, but IORSH_AI_02, opened at 101, is
// exactly at the limit of 2 and waits for the forced cycle. That cycle covers the signals in its
// io: IORSH_AI_01 is absent there and gets no record. A line without "all" counts as not forced.
TEST(Koratool, RecordSeedsAggregatedSignalsAndWritesRecords) {
  TempDir dir;
  write_file(
      dir / "s.jsons",
      R"({"t": 100.0, "io": {"IORSH_DI_001": 0, "IORSH_AI_01": 10}, "all": false})"
      "\n"
      R"({"t": 100.5, "io": {"IORSH_DI_001": 0, "IORSH_AI_01": 11}, "all": false})"
      "\n"
      R"({"t": 101, "io": {"IORSH_DI_001": 1, "IORSH_AI_01": 11, "IORSH_AI_02": 3.5}})"
      "\n"
      R"({"t": 103.0, "io": {"IORSH_DI_001": 1, "IORSH_AI_01": 11, "IORSH_AI_02": 3.5}, "all": false})"
      "\n"
      R"({"t": 104.0, "io": {"IORSH_AI_02": 3.5, "IORSH_DI_001": 1}, "all": true})"
      "\n");
  auto r = testutil::run({KORATOOL_PATH, "record", "--aggregate=IORSH_AI_01,IORSH_AI_02",
                          "--interval-min=2", "--interval-max=30", dir / "s.jsons"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "v_prev": null, "reason": "change", "t": 100.0, "t_prev": null})"
      "\n"
      R"({"type": "range_integer", "k": "IORSH_AI_01", "min": 10, "max": 10, "avg": 10.0, "reason": "over_max", "t": 100.5, "t_prev": 100.0})"
      "\n"
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 0, "reason": "change", "t": 101.0, "t_prev": 100.0})"
      "\n"
      R"({"type": "range_integer", "k": "IORSH_AI_01", "min": 11, "max": 11, "avg": 11.0, "reason": "timeout", "t": 103.0, "t_prev": 100.5})"
      "\n"
      R"({"type": "range_float", "k": "IORSH_AI_02", "min": 3.5, "max": 3.5, "avg": 3.5, "reason": "forced", "t": 104.0, "t_prev": 101.0})"
      "\n"
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 1, "reason": "forced", "t": 104.0, "t_prev": 101.0})"
      "\n");
}

// The second line of the input is bad in a different way in each case. Standard output must hold
// what the first cycle gave and nothing of the failed one, so a cycle's records are written only
// once all of them are made.
TEST(Koratool, RecordRefusesLinesThatAreNoCyclesAndWritesNoHalfCycle) {
  TempDir dir;
  const std::string first = R"({"t": 1.0, "io": {"D": 0, "A": 5}, "all": false})";
  // Only D has a record here; the first sample of the aggregated A just opens its window.
  const std::string first_out =
      R"({"type": "value_integer", "k": "D", "v": 0, "v_prev": null, "reason": "change", "t": 1.0, "t_prev": null})"
      "\n";
  struct Case {
    std::string second;
    std::string error;
  } cases[] = {
      {R"(xx{"t": 2.0, "io": {"D": 1}})", "s.jsons: line 2: not a cycle"},
      {R"({"io": {"D": 1}})", "s.jsons: line 2: field 't' missing"},
      {R"({"t": "2", "io": {"D": 1}})", "s.jsons: line 2: field 't': expected float, got text"},
      {R"({"t": 2.0, "io": [1, 2]})", "s.jsons: line 2: field 'io': expected map, got list"},
      {R"({"t": 2.0, "io": {"D": 1}, "all": 1})", "s.jsons: line 2: field 'all'"},
      {R"({"t": 2.0, "io": {"D": 1, "B": "on"}})", "s.jsons: line 2: sample of B is no number"},
      {R"({"t": 2.0, "io": {"D": 1)", "s.jsons: line 2: invalid JSON"},
      // D's record of this cycle is made before A fails; the cycle writes none of its records.
      {R"({"t": 2.0, "io": {"D": 1, "A": "x"}})", "s.jsons: line 2: sample of A is no number"},
  };
  for (const auto& c : cases) {
    write_file(dir / "s.jsons", first + "\n" + c.second + "\n" + first + "\n");
    // B is aggregated but first appears in the bad line, so its case checks that a sample is
    // tested for being a number even when it would only open a window.
    auto r = testutil::run({KORATOOL_PATH, "record", "--aggregate=A,B", dir / "s.jsons"});
    EXPECT_EQ(r.status, 1) << c.second;
    EXPECT_EQ(r.out, first_out) << c.second;
    // Joining the directory to the expected text puts the full path in front, as the tool prints
    // it. The search is for a part of the output, so the message may go on with more detail.
    EXPECT_NE(r.err.find(dir / c.error), std::string::npos) << r.err;
  }
  // An option value that is no number ends with the same status 1 as a bad input line, and the
  // message names the option and repeats the text given.
  auto r = testutil::run({KORATOOL_PATH, "record", "--interval-min=soon", dir / "s.jsons"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--interval-min: not a number of seconds: soon"), std::string::npos)
      << r.err;
}
