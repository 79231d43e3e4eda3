// Deaggregation, reordering, error records of failed files, time frames, merging and
// flattening, and koratool's cat --deaggregated, merge and frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/signals/deaggregate.h"
#include "koralib/utils/merge.h"
#include "koralib/utils/streams.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::signals;
using testutil::TempDir;
using testutil::write_file;

namespace {

// Hands out its items and counts how often it was asked.
class Counted : public Stream<Value> {
 public:
  // The count is kept by reference because the stream is handed over as a unique_ptr: the test can
  // still read the count from its own int, which must outlive the stream.
  Counted(std::vector<Value> items, int& pulls) : items_(std::move(items)), pulls_(pulls) {}
  bool next(Value& out) override {
    // Counted before the end check, so the call that returns false is a pull too: draining three
    // items gives 4.
    ++pulls_;
    if (i_ >= items_.size()) return false;
    out = items_[i_++];
    return true;
  }

 private:
  std::vector<Value> items_;
  size_t i_ = 0;
  int& pulls_;
};

// Makes the vector a Reading that owns its items, so a test can pass a temporary and forget it.
Reading records(std::vector<Value> items) {
  return std::make_unique<VectorStream<Value>>(std::move(items));
}

// Records written compactly as JSON texts, one per element.
std::vector<Value> parse_all(const std::vector<std::string>& texts) {
  std::vector<Value> out;
  // The text "{}" stands for a Gap, not for an empty map. The tables can thus place a gap between
  // records without a second notation.
  for (const auto& t : texts) out.push_back(t == "{}" ? Value(Gap()) : parse_json(t));
  return out;
}

// "k@t" of every item ("frame@t[n]" for frames, "-" for an item without k), or the failure.
std::string brief(Reading r) {
  // Takes the reading over and drives it to its end, so what comes out after an earlier partial
  // read can be checked with the rest.
  std::string out;
  Value v;
  // A failure is added to what was already handed out, not put in its place. The expected text
  // therefore also tells how far the reading got: one that starts with " ! " means that no record
  // came out first.
  try {
    while (r->next(v)) {
      if (!out.empty()) out += " ";
      const Value* type = v.get("type");
      const Value* k = v.get("k");
      const Value* t = v.get("t");
      // Frames are tested before k and must have both "t" and "recs", since neither is checked for
      // null here. A record with k shows its key, and just one without k falls back to its type,
      // as a header or an error record does.
      if (type && type->is_text() && type->as_text() == "frame")
        out += "frame@" + to_json(*t) + "[" + std::to_string(v.get("recs")->as_list().size()) + "]";
      else if (k)
        out += k->as_text() + "@" + (t ? to_json(*t) : "-");
      else if (type)
        out += type->as_text();
      else
        out += "-";
    }
  } catch (const KoraError& e) {
    out += " ! " + std::string(e.what());
  }
  return out;
}

// Sorted so that the comparison with a literal vector does not depend on the order in which the
// set iterates.
std::vector<std::string> sorted(const KeySet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Gives the last record a newline as well, so expected texts must end in one.
std::string lines_of(const std::vector<Value>& recs) {
  std::string s;
  for (const auto& r : recs) s += to_json(r) + "\n";
  return s;
}

}  // namespace

// A range record is stored with its end as "t" and its beginning as "t_prev". The transformation
// makes the beginning "t", drops "t_prev" and appends the old time as "t_end": t 10 with t_prev 5
// becomes t 5 with t_end 10. A t_prev of null, 0 or 0.0 counts as no beginning, and then both
// times are 10. Other types pass unchanged, even with a t_prev.
TEST(TransformTimes, RangeRecordsMoveToTheirOpening) {
  // For input that fails, out holds a part of the error message instead of a record.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"type": "range_integer", "k": "A", "t": 10, "t_prev": 5, "min": 1})",
       R"({"type": "range_integer", "k": "A", "t": 5, "min": 1, "t_end": 10})"},
      {R"({"type": "range_float", "k": "A", "t": 10.5, "min": 1.0, "t_prev": 5.25, "reason": "timeout"})",
       R"({"type": "range_float", "k": "A", "t": 5.25, "min": 1.0, "reason": "timeout", "t_end": 10.5})"},
      {R"({"type": "range_integer", "k": "A", "t": 10, "t_prev": null})",
       R"({"type": "range_integer", "k": "A", "t": 10, "t_end": 10})"},
      {R"({"type": "range_integer", "k": "A", "t": 10, "t_prev": 0})",
       R"({"type": "range_integer", "k": "A", "t": 10, "t_end": 10})"},
      {R"({"type": "range_integer", "k": "A", "t": 10, "t_prev": 0.0})",
       R"({"type": "range_integer", "k": "A", "t": 10, "t_end": 10})"},
      {R"({"type": "value_integer", "k": "A", "t": 10, "t_prev": 5})",
       R"({"type": "value_integer", "k": "A", "t": 10, "t_prev": 5})"},
      {R"({"type": "header", "t": 1})", R"({"type": "header", "t": 1})"},
      {R"({"type": "range_integer", "k": "A", "t": 10})", "field 't_prev' missing"},
      {R"({"type": "range_integer", "k": "A", "t_prev": 10})", "field 't' missing"},
  };
  for (const auto& c : cases) {
    const Value in = parse_json(c.in);
    try {
      // A case that should fail but does not is caught here too, since the returned JSON can't
      // equal a piece of an error message.
      EXPECT_EQ(to_json(transform_times(in)), c.out);
    } catch (const KoraError& e) {
      EXPECT_NE(std::string(e.what()).find(c.out), std::string::npos) << e.what();
    }
    EXPECT_EQ(to_json(in), c.in);  // the argument is not changed
  }
}

// A batch ends with the record that completes the key set, and the next batch must meet all the
// keys anew. With the key A, the times 5 and 10 (A) go out as one batch, then 3 and 4 (A) as
// another, each sorted by itself, so the output as a whole need not ascend. In the last case the 5
// is still held when the bad time is met, so the failure comes without any record before it.
TEST(ReorderedByT, BatchesFlushWhenEveryKeyWasMet) {
  struct Case {
    std::vector<std::string> in;
    KeySet keys;
    std::string out;
  } cases[] = {
      // No keys: every record is a batch of its own.
      {{R"({"k": "A", "t": 10})", R"({"k": "V", "t": 5})", R"({"k": "B", "t": 3})"},
       {},
       "A@10 V@5 B@3"},
      // A key that never comes keeps everything until the end, then sorted; ties in arrival order.
      {{R"({"k": "A", "t": 10})", R"({"k": "V", "t": 5})", R"({"k": "B", "t": 3})",
        R"({"k": "W", "t": 5})"},
       {"A", "Z"},
       "B@3 V@5 W@5 A@10"},
      // Batches follow each other in input order: the second is earlier than the first.
      {{R"({"k": "V", "t": 5})", R"({"k": "A", "t": 10})", R"({"k": "W", "t": 3})",
        R"({"k": "A", "t": 4})"},
       {"A"},
       "V@5 A@10 W@3 A@4"},
      // A time that is not a number at all goes last instead of upsetting the order.
      {{R"({"k": "A", "t": 3})", R"({"k": "N", "t": NaN})", R"({"k": "B", "t": 1})",
        R"({"k": "C", "t": 3})"},
       {"Z"},
       "B@1 A@3 C@3 N@NaN"},
      // No "t" counts as 0.
      {{R"({"k": "V", "t": 5})", R"({"k": "X"})", R"({"k": "A", "t": 10})"}, {"A"}, "X@- V@5 A@10"},
      {{R"({"k": "V", "t": 5})", R"({"k": "X", "t": "late"})"},
       {"A"},
       " ! field 't': expected float, got text: \"late\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brief(reordered_by_t(records(parse_all(c.in)), c.keys)), c.out) << c.in.front();
}

// Range records move back to their beginnings, so a later record may still belong before those
// already read. B arrives third, at 12, but begins at 3, ahead of A at 5. The reading may hand on
// nothing until both keys were met.
TEST(Deaggregated, ThePlantExampleComesOutOnlyAfterTheLastKey) {
  int pulls = 0;
  auto in = parse_all({
      R"({"type": "range_integer", "k": "A", "t": 10, "t_prev": 5})",
      R"({"type": "value_integer", "k": "V", "t": 11})",
      R"({"type": "range_integer", "k": "B", "t": 12, "t_prev": 3})",
      R"({"type": "value_integer", "k": "V", "t": 13})",
  });
  // The stream gets a copy of the records and a reference to pulls, which is why the count can be
  // followed while r is being read.
  Reading r = deaggregated(std::make_unique<Counted>(in, pulls), {"A", "B"});
  Value v;
  ASSERT_TRUE(r->next(v));
  EXPECT_EQ(pulls, 3);  // nothing is handed on before B
  EXPECT_EQ(to_json(v), R"({"type": "range_integer", "k": "B", "t": 3, "t_end": 12})");
  ASSERT_TRUE(r->next(v));
  EXPECT_EQ(to_json(v), R"({"type": "range_integer", "k": "A", "t": 5, "t_end": 10})");
  // V at 11 is left from the first batch. V at 13 begins a batch that never meets A and B again,
  // and comes out because the input ends.
  EXPECT_EQ(brief(std::move(r)), "V@11 V@13");
}

// Guards the memory use: with a key that recurs, the backlog must stay as small as one batch,
// however long the recording is.
TEST(Deaggregated, BacklogHoldsOnlyTheRecordsSinceTheLastFlush) {
  std::vector<Value> in;
  // Each tenth record is a range of A that closes a batch. The one at i = 9 has t 10 and t_prev 1,
  // so it moves back among the nine values before it.
  for (int i = 0; i < 1000; ++i)
    in.push_back(i % 10 == 9
                     ? Map{{"type", "range_integer"}, {"k", "A"}, {"t", i + 1}, {"t_prev", i - 8}}
                     : Map{{"type", "value_integer"}, {"k", "V"}, {"t", i}});
  // most_ahead is the largest number of records pulled but not yet handed on, taken after each
  // record received.
  int pulls = 0, handed = 0, most_ahead = 0;
  Reading r = deaggregated(std::make_unique<Counted>(in, pulls), {"A"});
  Value v;
  while (r->next(v)) most_ahead = std::max(most_ahead, pulls - ++handed);
  EXPECT_EQ(handed, 1000);
  // The peak comes at the first record of a batch: 10 pulled and 1 handed on make 9. The bound of
  // 10 leaves room for one more pull.
  EXPECT_LE(most_ahead, 10);
}

// The aggregated keys come from the header if it lists them, otherwise from a first pass through
// the file. Both ways and both formats must give the same records.
TEST(ReadOneDeaggregated, HeaderKeysScanAndBothFormats) {
  TempDir dir;
  const std::vector<Value> body = parse_all({
      R"({"type": "range_integer", "k": "A", "min": 1, "max": 2, "avg": 1.5, "t": 10.0, "t_prev": 5.0})",
      R"({"type": "value_integer", "k": "V", "v": 1, "t": 11.0, "t_prev": null})",
      R"({"type": "range_float", "k": "B", "min": 1.0, "max": 2.0, "avg": 1.5, "t": 12.0, "t_prev": 3.0})",
      R"({"type": "value_integer", "k": "V", "v": 0, "t": 13.0, "t_prev": 11.0})",
  });
  const Value header = parse_json(R"({"type": "header", "t": 1.0, "aggregated_keys": ["A", "B"]})");
  const Value null_keys = parse_json(R"({"type": "header", "t": 1.0, "aggregated_keys": null})");
  // Writes the same records in both formats, so that one expected text can serve for the two.
  auto write_both = [&](const std::string& name, const std::vector<Value>& recs) {
    std::string js, mp;
    for (const auto& r : recs) {
      utils::append_jsons_line(js, r);
      utils::append_msgpack(mp, r);
    }
    write_file(dir / (name + ".jsons"), js);
    write_file(dir / (name + ".msgpack"), mp);
  };
  std::vector<Value> with_header{header}, with_null{null_keys};
  with_header.insert(with_header.end(), body.begin(), body.end());
  with_null.insert(with_null.end(), body.begin(), body.end());
  write_both("header", with_header);
  write_both("scan", body);
  write_both("null", with_null);

  // B, the last key to arrive, closes the first batch: B at 3, A at 5 and V at 11. V at 13 follows
  // at the end of the file. Value records keep their t_prev, while ranges have a t_end instead.
  const std::string want =
      R"({"type": "range_float", "k": "B", "min": 1.0, "max": 2.0, "avg": 1.5, "t": 3.0, "t_end": 12.0})"
      "\n"
      R"({"type": "range_integer", "k": "A", "min": 1, "max": 2, "avg": 1.5, "t": 5.0, "t_end": 10.0})"
      "\n"
      R"({"type": "value_integer", "k": "V", "v": 1, "t": 11.0, "t_prev": null})"
      "\n"
      R"({"type": "value_integer", "k": "V", "v": 0, "t": 13.0, "t_prev": 11.0})"
      "\n";
  for (const char* ext : {".jsons", ".msgpack"}) {
    // Made anew for each format, as the messages are compared as a complete list.
    testutil::LogCapture log;
    std::string scan = dir / (std::string("scan") + ext), hdr = dir / (std::string("header") + ext);
    EXPECT_EQ(lines_of(collect(*read_one_deaggregated(scan))), want) << ext;
    auto h = collect(*read_one_deaggregated(hdr));
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(to_json(h.front()), to_json(header));
    // The header comes out first and untouched. Without it, the rest must equal the result of the
    // file that has none.
    h.erase(h.begin());
    EXPECT_EQ(lines_of(h), want) << ext;
    // The scanned file logs two messages and the one with header keys a single one, which shows
    // that it was not scanned. This check must stay ahead of the next reading, whose scan would
    // add messages of its own.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG: finding aggregated keys in " + scan,
                                                     "DEBUG: found 2 aggregated keys in " + scan,
                                                     "DEBUG: found 2 aggregated keys in " + hdr}));
    // A null list counts as none: the file is scanned.
    auto n = collect(*read_one_deaggregated(dir / (std::string("null") + ext)));
    // Removes the header, whose time of 1.0 sorts it before all the records of the first batch.
    n.erase(n.begin());
    EXPECT_EQ(lines_of(n), want) << ext;
  }
  // The bounds apply to the stored times.
  EXPECT_EQ(brief(read_one_deaggregated(dir / "scan.jsons", 10.5, 12.0)), "B@3.0 V@11.0");
  // Nothing is opened before the first pull; failures then pass to the caller.
  Reading missing = read_one_deaggregated(dir / "missing.jsons");
  // The reading was made outside any try block, so a failure at that point would have ended the
  // test. Here brief() meets it at the first pull and turns it into text.
  EXPECT_NE(brief(std::move(missing)).find("missing.jsons"), std::string::npos);
  write_file(dir / "odd.jsons", R"({"type": "header", "t": 1.0, "aggregated_keys": "A"})"
                                "\n");
  EXPECT_NE(
      brief(read_one_deaggregated(dir / "odd.jsons")).find("'aggregated_keys' is no list of names"),
      std::string::npos);
}

// The middle one of three files fails in a different way in each case. Its error record must stand
// where its remaining records would have been, and the third file must still be read.
TEST(ReadDeaggregated, AFailedFileBecomesAnErrorRecordAndTheReadingGoesOn) {
  TempDir dir;
  write_file(dir / "a.jsons", R"({"type": "value_integer", "k": "V", "t": 1.0})"
                              "\n");
  write_file(dir / "c.jsons", R"({"type": "value_integer", "k": "W", "t": 2.0})"
                              "\n");
  // Keys from the header, so the records before the broken line come out before its failure.
  write_file(dir / "cut.jsons", R"({"type": "header", "t": 1.0, "aggregated_keys": []})"
                                "\n"
                                R"({"type": "value_integer", "k": "X", "t": 1.5})"
                                "\n"
                                R"({"type": "value_integer", "k": "X", "t": 1.6)"
                                "\n");
  // Valid JSON that fails later: a range record without t_prev can't be moved to its beginning.
  write_file(dir / "nostart.jsons", R"({"type": "range_integer", "k": "A", "t": 3.0})"
                                    "\n");
  struct Case {
    std::string middle;
    std::string before_error;  // records of the failed file handed out before its error record
    std::string traceback;
  } cases[] = {
      {"b.txt", "", "koralib::FormatError: unkown file type " + (dir / "b.txt")},
      {"missing.jsons", "", "missing.jsons"},
      {"cut.jsons", "header X@1.5 ", (dir / "cut.jsons") + ": line 3: invalid JSON"},
      {"nostart.jsons", "", (dir / "nostart.jsons") + ": line 1: field 't_prev' missing"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    std::vector<Value> out =
        collect(*read_deaggregated({dir / "a.jsons", dir / c.middle, dir / "c.jsons"}));
    std::string shown;
    // Each record is shown by itself and followed by a space, so before_error needs its closing
    // space as well. The error record has no k and appears as its type.
    for (const auto& v : out) shown += brief(records({v})) + " ";
    EXPECT_EQ(shown, "V@1.0 " + c.before_error + "error W@2.0 ") << c.middle;
    // Finds the error record by its "fn", a field that none of the written records has.
    auto err = std::find_if(out.begin(), out.end(), [](const Value& v) { return v.get("fn"); });
    ASSERT_NE(err, out.end());
    const Map& e = err->as_map();
    // The order of the fields is checked as well as their content, because it decides how the
    // record is written out as JSON.
    EXPECT_EQ(e.begin()->first, "type");
    EXPECT_EQ((e.begin() + 1)->first, "fn");
    EXPECT_EQ((e.begin() + 2)->first, "traceback");
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e.at("fn").as_text(), dir / c.middle);
    EXPECT_NE(e.at("traceback").as_text().find(c.traceback), std::string::npos)
        << e.at("traceback").as_text();
    // The failure's description follows the message line.
    EXPECT_NE(log.text().find(": ERROR: exception when reading from " + (dir / c.middle) + "\n" +
                              e.at("traceback").as_text()),
              std::string::npos)
        << log.text();
  }
  // A single name reads that one file.
  EXPECT_EQ(brief(read_deaggregated(dir / "a.jsons")), "V@1.0");
}

// find_aggregated_keys collects k from range records and needs a type on each record. find_keys
// collects k from all types and needs a k instead. Both pass over gaps.
TEST(FindKeys, SetsOfNamesAndRecordsWithoutTheField) {
  auto recs =
      parse_all({R"({"type": "header", "t": 0})", R"({"type": "range_float", "k": "A", "t": 1})",
                 R"({"type": "value_integer", "k": "V", "t": 2})", "{}",
                 R"({"type": "range_integer", "k": "B", "t": 3})",
                 R"({"type": "range_integer", "k": "A", "t": 4})"});
  EXPECT_EQ(sorted(find_aggregated_keys(records(recs))), (std::vector<std::string>{"A", "B"}));
  // The header has no k, which find_keys reports as a failure, so it must go before that call. The
  // search for aggregated keys above could leave it in.
  recs.erase(recs.begin());
  EXPECT_EQ(sorted(find_keys(records(recs))), (std::vector<std::string>{"A", "B", "V"}));
  EXPECT_TRUE(find_aggregated_keys(records({})).empty());
  try {
    find_aggregated_keys(records(parse_all({R"({"k": "A", "t": 1})"})));
    // Reached if nothing was thrown. Without it, the test would pass although the missing field
    // went unnoticed.
    ADD_FAILURE();
  } catch (const KoraError& e) {
    EXPECT_NE(std::string(e.what()).find("field 'type' missing"), std::string::npos) << e.what();
  }
  try {
    find_keys(records(parse_all({R"({"k": "A", "t": 1})", R"({"type": "header", "t": 0})"})));
    ADD_FAILURE();
  } catch (const KoraError& e) {
    EXPECT_NE(std::string(e.what()).find("field 'k' missing"), std::string::npos) << e.what();
  }
}

TEST(DictValuesBySortedKeys, AscendingKeys) {
  // The keys are given out of order, and the capital B sorts before the small letters, so its 0
  // comes first.
  auto r = dict_values_by_sorted_keys(Map{{"b", 2}, {"a", 1}, {"c", List{3}}, {"B", 0}});
  std::string s;
  for (const auto& v : collect(*r)) s += to_json(v) + " ";
  EXPECT_EQ(s, "0 1 2 [3] ");
}

// A frame stays open until a record with another time or the end of the input. In the first case,
// C at 2 closes the frame of A and B, and the footer then overtakes the new frame, which is still
// open. Times compare as numbers, so 1 and 1.0 share a frame, shown with the time of its first
// record. If a keyed record lacks its time, the open frame is not handed out before the failure.
TEST(ToTimeFrames, ConsecutiveRecordsOfOneTime) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{R"({"k": "A", "t": 1})", R"({"k": "B", "t": 1})", R"({"k": "C", "t": 2})",
        R"({"type": "footer", "t": 2})"},
       "frame@1[2] footer frame@2[1]"},
      // What passes at once comes out before the frame being collected.
      {{R"({"type": "header", "t": 0})", R"({"k": "A", "t": 1})", R"({"type": "error", "fn": "x"})",
        "{}", R"({"k": "B", "t": 1.0})", R"({"k": "C", "t": 1})"},
       "header error - frame@1[3]"},
      // Only consecutive records share a frame.
      {{R"({"k": "A", "t": 1})", R"({"k": "B", "t": 2})", R"({"k": "C", "t": 1})"},
       "frame@1[1] frame@2[1] frame@1[1]"},
      {{}, ""},
      {{R"({"k": "A", "t": 1})", R"({"k": "B"})"}, " ! field 't' missing: {\"k\": \"B\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(to_time_frames(records(parse_all(c.in)))), c.out);
  auto frames = collect(
      *to_time_frames(records(parse_all({R"({"k": "A", "t": 1.5})", R"({"k": "B", "t": 1.5})"}))));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(to_json(frames[0]),
            R"({"type": "frame", "t": 1.5, "recs": [{"k": "A", "t": 1.5}, {"k": "B", "t": 1.5}]})");
}

// The merge compares the next record of each input, so every input must itself be in time order
// for the result to be. On a tie the earlier input goes first, as a does at 1. A missing time
// counts as 0, which puts b without a time ahead of a at 5. A bad first time in any input fails
// before a record is handed out.
TEST(MergeIterablesByT, TimeOrderEarliestInputWinsTies) {
  struct Case {
    std::vector<std::vector<std::string>> inputs;
    std::string out;
  } cases[] = {
      {{{R"({"k": "a", "t": 1})", R"({"k": "a", "t": 3})"},
        {R"({"k": "b", "t": 1})", R"({"k": "b", "t": 2})"}},
       "a@1 b@1 b@2 a@3"},
      {{{}, {R"({"k": "b", "t": 1})"}, {}}, "b@1"},
      {{{R"({"k": "a", "t": 5})"}, {R"({"k": "b"})", R"({"k": "b", "t": 0.5})"}}, "b@- b@0.5 a@5"},
      {{}, ""},
      {{{R"({"k": "a", "t": 1})"}, {R"({"k": "b", "t": "x"})"}},
       " ! field 't': expected float, got text: \"x\""},
  };
  for (const auto& c : cases) {
    std::vector<Reading> in;
    // The position in this vector is the rank that settles ties.
    for (const auto& i : c.inputs) in.push_back(records(parse_all(i)));
    EXPECT_EQ(brief(utils::merge_iterables_by_t(std::move(in))), c.out);
  }
  // The overload for two readings must order them as the vector form does.
  EXPECT_EQ(brief(utils::merge_iterables_by_t(records(parse_all({R"({"k": "a", "t": 2})"})),
                                              records(parse_all({R"({"k": "b", "t": 1})"})))),
            "b@1 a@2");
}

// Inputs may be long files, so the merge may hold just one waiting record of each. The two
// counters are separate, to show which input was read too far.
TEST(MergeIterablesByT, EachInputIsReadOneRecordAheadOnly) {
  int pa = 0, pb = 0;
  auto a = parse_all({R"({"k": "a", "t": 1})", R"({"k": "a", "t": 2})", R"({"k": "a", "t": 3})"});
  auto b = parse_all({R"({"k": "b", "t": 10})", R"({"k": "b", "t": 11})"});
  Reading m = utils::merge_iterables_by_t(std::make_unique<Counted>(a, pa),
                                          std::make_unique<Counted>(b, pb));
  EXPECT_EQ(pa + pb, 0);  // nothing is read before the first pull
  Value v;
  int handed_a = 0, handed_b = 0;
  while (m->next(v)) {
    (v.get("k")->as_text() == "a" ? handed_a : handed_b)++;
    // The one pull more is the record waiting to be compared or, after the last record, the call
    // that found the end. For a, with three records, that allows 4 pulls.
    EXPECT_LE(pa, handed_a + 1);
    EXPECT_LE(pb, handed_b + 1);
  }
  EXPECT_EQ(handed_a, 3);
  EXPECT_EQ(handed_b, 2);
}

// Lists are opened at any depth and vanish if empty, while maps are handed on whole as records.
TEST(Flatten, ListsAtAnyDepth) {
  Value r1 = Map{{"k", "a"}}, r2 = Map{{"k", "b"}}, r3 = Map{{"k", "c"}};
  EXPECT_EQ(brief(utils::flatten(List{r1, List{r2, r3}, List{}})), "a@- b@- c@-");
  EXPECT_EQ(brief(utils::flatten(List{List{List{List{r1}}, List{}}, r2, List{List{r3}}})),
            "a@- b@- c@-");
  // The form that takes a reading opens the lists among its items too. A gap is an item of its
  // own, shown as "-", and is not dropped like an empty list.
  EXPECT_EQ(brief(utils::flatten(records({Value(List{r1}), Value(Gap()), r2}))), "a@- - b@-");
}

// Runs the built program on two small files, so that options, output, messages and exit status are
// checked together.
TEST(Koratool, CatDeaggregatedMergeAndFrames) {
  TempDir dir;
  const std::string k = KORATOOL_PATH;
  write_file(
      dir / "a.jsons",
      R"({"type": "header", "t": 1.0, "aggregated_keys": ["A"]})"
      "\n"
      R"({"type": "value_integer", "k": "V", "v": 1, "t": 2.0, "t_prev": null})"
      "\n"
      R"({"type": "range_integer", "k": "A", "min": 1, "max": 1, "avg": 1.0, "t": 4.0, "t_prev": 1.5})"
      "\n");
  write_file(dir / "b.jsons",
             R"({"type": "value_integer", "k": "W", "v": 0, "t": 2.0, "t_prev": null})"
             "\n"
             R"({"type": "value_integer", "k": "W", "v": 1, "t": 3.0, "t_prev": 2.0})"
             "\n");
  // x.txt is never written and its ending is unknown, so it yields an error record between the two
  // files. The limit of 1.5 drops the header at 1.0. A stays because its stored time is 4.0, and
  // then moves to its beginning at 1.5, ahead of V.
  auto cat = testutil::run(
      {k, "cat", "--deaggregated", "--since=1.5", dir / "a.jsons", dir / "x.txt", dir / "b.jsons"});
  // A file that can't be read does not make cat fail: it is reported in the output and on the
  // error stream, and the status stays 0.
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(
      cat.out,
      R"({"type": "range_integer", "k": "A", "min": 1, "max": 1, "avg": 1.0, "t": 1.5, "t_end": 4.0})"
      "\n"
      R"({"type": "value_integer", "k": "V", "v": 1, "t": 2.0, "t_prev": null})"
      "\n"
      R"({"type": "error", "fn": ")" +
          (dir / "x.txt") + R"(", "traceback": "koralib::FormatError: unkown file type )" +
          (dir / "x.txt") + "\"}\n" +
          R"({"type": "value_integer", "k": "W", "v": 0, "t": 2.0, "t_prev": null})"
          "\n"
          R"({"type": "value_integer", "k": "W", "v": 1, "t": 3.0, "t_prev": 2.0})"
          "\n");
  EXPECT_NE(cat.err.find("ERROR: exception when reading from " + (dir / "x.txt")),
            std::string::npos)
      << cat.err;

  // Merging works on the stored times, so A comes last at 4.0 instead of at its beginning. V and W
  // tie at 2.0, and V goes first because a.jsons is named first.
  auto merge = testutil::run({k, "merge", dir / "a.jsons", dir / "b.jsons"});
  EXPECT_EQ(merge.status, 0) << merge.err;
  std::string kt;
  for (const auto& l : testutil::lines(merge.out)) {
    Value v = parse_json(l);
    // The header has no k and is shown by its type. Each line is expected to have a "t", which is
    // not checked for null.
    kt += (v.get("k") ? v.get("k")->as_text() : v.get("type")->as_text()) + "@" +
          to_json(*v.get("t")) + " ";
  }
  EXPECT_EQ(kt, "header@1.0 V@2.0 W@2.0 W@3.0 A@4.0 ");

  auto frames = testutil::run({k, "frames", dir / "a.jsons", dir / "b.jsons"});
  EXPECT_EQ(frames.status, 0) << frames.err;
  auto fl = testutil::lines(frames.out);
  // The header, the frames of V at 2 and A at 4 from the first file, then those of W at 2 and at 3
  // from the second. The two frames at 2 stay apart because A lies between them.
  ASSERT_EQ(fl.size(), 5u) << frames.out;
  EXPECT_EQ(fl[0], R"({"type": "header", "t": 1.0, "aggregated_keys": ["A"]})");
  // The files are read one after the other: W at 2 comes after A at 4.
  EXPECT_EQ(
      fl[3].rfind(R"({"type": "frame", "t": 2.0, "recs": [{"type": "value_integer", "k": "W")", 0),
      0u)
      << fl[3];
  // A record whose time is no number stops the command with its file and line.
  write_file(dir / "bad.jsons", R"({"type": "value_integer", "k": "W", "t": "soon"})"
                                "\n");
  auto bad = testutil::run({k, "merge", dir / "a.jsons", dir / "bad.jsons"});
  // Unlike the unreadable file given to cat, a bad record ends merge with a failure.
  EXPECT_EQ(bad.status, 1);
  // The text is joined to the directory as if it were a file name, which gives the full path
  // followed directly by the line number and the field.
  EXPECT_NE(bad.err.find(dir / "bad.jsons: line 1: field 't'"), std::string::npos) << bad.err;
}
