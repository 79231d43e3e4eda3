// koratool find over an archive: events joined across file and ZIP member boundaries, the same
// events as the evaluation over one load of the same files, and its failures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/archive_files.h"
#include "analysis/find.h"
#include "analysis/find_scan.h"
#include "analysis/frames.h"
#include "analysis/load_data.h"
#include "koralib/core/text.h"
#include "koralib/signals/calibration.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
namespace fd = tracelens::find;

namespace {

// Doubled braces are fmt's escape for literal ones. The newline belongs to the record, since a
// recording holds one JSON object per line.
std::string rec(const char* k, double t, double v) {
  return fmt::format(R"({{"type": "value_integer", "k": "{}", "v": {}, "t": {}}})", k,
                     koralib::float_repr(v), koralib::float_repr(t)) +
         "\n";
}

std::string avg(const char* k, double t, double v) {
  return fmt::format(
             R"({{"type": "range_integer", "k": "{}", "min": 0, "max": 99, "avg": {}, "t": {}}})",
             k, koralib::float_repr(v), koralib::float_repr(t)) +
         "\n";
}

// A header or footer carries a time but no signal, so it gives no signal a value.
std::string mark(const char* type, double t) {
  return fmt::format(R"({{"type": "{}", "t": {}}})", type, koralib::float_repr(t)) + "\n";
}

void make_zip(const std::string& fn,
              const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  // The two flags together create the file if it is missing and empty it if it exists, so the
  // archive holds just the given members.
  zip_t* z = zip_open(fn.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, text] : members) {
    // The last argument, 0, leaves the buffer with the caller, and libzip reads it no earlier than
    // zip_close. The texts in members must therefore stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive is written to disk here, so this is where a failed write shows up.
  ASSERT_EQ(zip_close(z), 0);
}

const char* A = "IORSH_DI_001";
const char* B = "IORSH_AI_03";  // calibrated: * 0.5 + 10
// Its first record is at 1070, so a condition that names it is not judged before that time.
const char* C = "IORSH_DO_002";

// An archive of the plant: two hourly files, a month ZIP archive of two more with a loose
// copy of one member beside it, a file damaged at its end and one after it. A is 1 over
// [1010, 1030), [1050, 1080) (across the files), [1190, 1210) (across the ZIP's members) and
// [1300, 1350) (the damage ends it).
void archive(const TempDir& d) {
  // A turns on at 1050 and is still on when this file ends. The next file repeats the value 1 at
  // 1060 and turns it off at 1080, so the two intervals have to come out as the one event [1050,
  // 1080).
  write_file(d / "data/d1/sig_1.jsons", mark("header", 1000) + rec(A, 1000, 0) + avg(B, 1000, 5) +
                                            rec(A, 1010, 1) + avg(B, 1020, 20) + rec(A, 1030, 0) +
                                            avg(B, 1040, 3) + rec(A, 1050, 1) +
                                            mark("footer", 1059));
  write_file(d / "data/d1/sig_2.jsons", mark("header", 1060) + rec(A, 1060, 1) + avg(B, 1065, 25) +
                                            rec(C, 1070, 1) + rec(A, 1080, 0) + rec(C, 1090, 0));
  // The same across ZIP members: A turns on at 1190 in the first, and the second repeats the 1 at
  // 1200 before the 0 at 1210.
  std::string m1 = rec(A, 1100, 0) + avg(B, 1100, 30) + rec(C, 1100, 0) + rec(A, 1190, 1);
  std::string m2 = rec(A, 1200, 1) + rec(A, 1210, 0) + avg(B, 1220, 2) + rec(C, 1230, 1);
  make_zip(d / "data/2024-06.zip", {{"m1.jsons", m1}, {"m2.jsons", m2}});
  // These are the records of m1.jsons once more, so reading both must not add or split an event.
  write_file(d / "data/d2/copy.jsons", m1);
  // The last line breaks off inside a string. The last whole record, at 1350, still has A at 1,
  // and the event ends there because the value is not carried past the damage.
  write_file(d / "data/d3/x.jsons", rec(A, 1300, 1) + avg(B, 1300, 40) + rec(C, 1300, 0) +
                                        rec(A, 1350, 1) + "{\"type\": \"val");
  // This file lacks A, B and C but moves the end of the data to 1420, so the event that ends at
  // 1350 is not an open one.
  write_file(d / "data/d3/y.jsons", rec("IORSH_DI_009", 1400, 1) + rec("IORSH_DI_009", 1420, 0));
  // The 3 in both keys matches the signal number of B. An average of 5 becomes 5 * 0.5 + 10 =
  // 12.5, exactly the limit that one of the conditions below compares with.
  write_file(
      d / "settings.ini",
      "[AnalogInput_Coefficients]\nCoefficient3 = 0.5\n[AnalogInput_Offsets]\nOffset3 = 10\n");
}

struct Found {
  std::vector<fd::Event> events;
  koralib::Value summary;
};

// In the JSON output each line but the last is an event and the last is the summary. Empty output
// gives no events and an unset summary.
Found parse_json_lines(const std::string& out) {
  Found f;
  auto lines = testutil::lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    koralib::Value v = koralib::parse_json(lines[i]);
    if (i + 1 == lines.size()) {
      f.summary = v;
      break;
    }
    fd::Event e;
    e.start = v.get("start")->as_number();
    e.end = v.get("end")->as_number();
    // Allows for rounding, since the difference is computed anew from the two parsed times.
    EXPECT_DOUBLE_EQ(v.get("duration")->as_number(), e.end - e.start);
    // Both flags are read from the presence of their key, whatever its value.
    e.open = v.get("open") != nullptr;
    e.cut = v.get("cut") != nullptr;
    f.events.push_back(e);
  }
  return f;
}

// Comparing events as text shows whole lists when a test fails. Each event is followed by a space,
// so the expected strings end with one too.
std::string text_of(const std::vector<fd::Event>& events) {
  std::string s;
  for (const auto& e : events)
    s += fmt::format("[{}, {}){}{} ", koralib::float_repr(e.start), koralib::float_repr(e.end),
                     e.open ? " open" : "", e.cut ? " cut" : "");
  return s;
}

testutil::RunResult find(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KORATOOL_PATH, "find"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::run(argv);
}

}  // namespace

TEST(KoratoolFind, EventsAcrossFilesAndZipMembersAreOne) {
  TempDir d;
  archive(d);
  auto r = find({A, d / "data"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = parse_json_lines(r.out);
  EXPECT_EQ(text_of(f.events),
            "[1010.0, 1030.0) [1050.0, 1080.0) [1190.0, 1210.0) [1300.0, 1350.0) ");
  // The lengths are 20, 30, 20 and 50, which add up to 120.
  EXPECT_EQ(koralib::to_json(f.summary), R"({"events": 4, "total": 120.0, "longest": 50.0})");
  // The damaged file is named, and the data after its damage is not used.
  EXPECT_NE(r.err.find("x.jsons: damaged at byte"), std::string::npos) << r.err;

  // A second run with a ZIP member alone, and the files in another order: the same.
  r = find({A, d / "data/d3/y.jsons", d / "data/2024-06.zip", d / "data/d1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(parse_json_lines(r.out).events),
            "[1010.0, 1030.0) [1050.0, 1080.0) [1190.0, 1210.0) ");
}

TEST(KoratoolFind, CsvAndOpenEvents) {
  testutil::ScopedTz tz("UTC");
  TempDir d;
  // The data ends with its last data record, as the load's does, not with the footer.
  write_file(d / "a.jsons", rec(A, 0.5, 1) + rec(A, 2, 0) + rec(A, 3, 1) + rec(C, 4.25, 7) +
                                mark("footer", 5));
  // The child process gets its time zone through its own environment, because start_time and
  // end_time are printed as local time. The second event ends at 4.25, the last data record,
  // although that record belongs to C and the footer is at 5.
  auto r =
      testutil::run({KORATOOL_PATH, "find", "--format=csv", A, d / "a.jsons"}, {}, {}, {"TZ=UTC"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "start,end,duration,open,cut,start_time,end_time\n"
            "0.5,2,1.5,0,0,1970-01-01 00:00:00.500,1970-01-01 00:00:02.000\n"
            "3,4.25,1.25,1,0,1970-01-01 00:00:03.000,1970-01-01 00:00:04.250\n");
}

// koratool find and the evaluation over one load of the same files give the same events, for
// conditions over digital and averaged analog signals, calibrated ones, a signal that starts
// late, and every option.
TEST(KoratoolFind, SameAsTheEventsOfOneLoad) {
  TempDir d;
  archive(d);
  tracelens::CoeffMap coeffs;
  tracelens::OffsMap offs;
  std::tie(coeffs, offs) = koralib::signals::get_coeffs_and_offs(d / "settings.ini");
  auto files = tracelens::scan::recordings_under({d / "data"});
  auto load = tracelens::load_data(files, std::nullopt, std::nullopt, &coeffs, &offs);
  // The evaluation below takes *load.hi as the end of the data, so the test stops here if the load
  // found none.
  ASSERT_TRUE(load.hi);

  const std::vector<std::string> conditions = {
      A,
      std::string(A) + " & " + B + " > 10",
      std::string("!") + A + " | " + C,
      std::string(B) + "_recalc >= 12.5 & !(" + C + " == 1)",
      std::string(C) + " | " + B + " < 4",
  };
  struct Opt {
    std::vector<std::string> args;
    fd::Options o;
  };
  // The first entry stays empty for a run without options. In the others args and o must say the
  // same thing, or the two sides would be asked different questions.
  std::vector<Opt> options(5);
  options[1].args = {"--join=15"};
  options[1].o.join = 15;
  options[2].args = {"--min=20"};
  options[2].o.min = 20;
  // For A alone these limits shorten [1010, 1030) to [1015, 1030) and [1190, 1210) to [1190,
  // 1205), both marked as cut.
  options[3].args = {"--from=1015", "--to=1205"};
  options[3].o.from = 1015;
  options[3].o.to = 1205;
  // For A alone the gaps of 20 and 90 are shorter than 100 and close, while the one of 110 stays.
  // That leaves [1010, 1080) and [1190, 1350), both longer than the minimum.
  options[4].args = {"--join=100", "--min=60", "--from=1000"};
  options[4].o.join = 100;
  options[4].o.min = 60;
  options[4].o.from = 1000;
  for (const auto& cond : conditions)
    for (const auto& opt : options) {
      SCOPED_TRACE(cond + " " + (opt.args.empty() ? "" : opt.args[0]));
      auto c = fd::parse(cond);
      std::vector<tracelens::StepSeries> series;
      // The series must be in the order of c.names(), as events() pairs them by position.
      for (const auto& n : c.names()) series.push_back(tracelens::series_of(load, n));
      auto expected = fd::events(c, series, *load.hi, opt.o);
      std::vector<std::string> args = opt.args;
      // Each run gets the settings, because the load was calibrated with them. The slash binds
      // before the plus, so the path is built first and then appended to the option.
      args.push_back("--settings-ini=" + d / "settings.ini");
      args.push_back(cond);
      args.push_back(d / "data");
      auto r = find(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(text_of(parse_json_lines(r.out).events), text_of(expected));
    }
}

TEST(KoratoolFind, ConditionThatDoesNotParseIsAUsageError) {
  TempDir d;
  archive(d);
  struct Case {
    std::string condition, column;
  };
  // Columns refer to the condition as typed. The name takes 12 characters, so in the first case
  // the misplaced ">" is character 16; the other two texts are 13 long and fail just past their
  // end, at 14.
  for (const Case& c : std::vector<Case>{{"IORSH_DI_001 & > 3", "column 16"},
                                         {"(IORSH_DI_001", "column 14"},
                                         {"IORSH_AI_03 >", "column 14"}}) {
    auto r = find({c.condition, d / "data"});
    // Status 2 tells a condition that cannot be parsed from one with an unknown name, which exits
    // with 1.
    EXPECT_EQ(r.status, 2) << c.condition;
    EXPECT_NE(r.err.find(c.column + ": expected"), std::string::npos)
        << c.condition << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(KoratoolFind, UnknownNameFailsNamingTheClosest) {
  TempDir d;
  archive(d);
  auto r = find({"IORSH_DI_01 & IORSH_DO_002", d / "data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("IORSH_DI_01"), std::string::npos) << r.err;
  // Neither name is contained in the other, so this search can succeed on the suggestion but not
  // on the echo of the wrong name.
  EXPECT_NE(r.err.find("IORSH_DI_001"), std::string::npos) << r.err;
  // A "_recalc" name is a name only with the calibration.
  r = find({"IORSH_AI_03_recalc > 1", d / "data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("IORSH_AI_03_recalc"), std::string::npos) << r.err;
}

TEST(KoratoolFind, SymbolicNamesResolveThroughTheStructure) {
  TempDir d;
  archive(d);
  write_file(d / "structure.hjson",
             "{\n  Valve: { _name: \"Valve\", _type: \"Bin\", sig_open: \"IORSH_DI_001\" }\n}\n");
  auto raw = find({A, d / "data"});
  auto symbolic =
      find({"--structure-hjson=" + d / "structure.hjson", "Valve.sig_open", d / "data"});
  ASSERT_EQ(symbolic.status, 0) << symbolic.err;
  // The outputs must match to the byte, so the symbolic name may change how the signal is found
  // but not what is printed.
  EXPECT_EQ(symbolic.out, raw.out);
}

// Symbolic names resolve before the recordings are read, so that the scan reads them once.
TEST(FindScan, SourcesBeforeTheScanAreThoseAfterIt) {
  koralib::Map structure{
      {"Valve", koralib::Map{{"_name", "Valve"}, {"sig_open", "DO1"}}},
      {"Mixer", koralib::Map{{"sigs_is_open", koralib::List{"DI1", "DI2"}}}}};
  tracelens::CoeffMap coeffs{{"AI3", 0.5}};
  tracelens::OffsMap offs{{"AI3", 10}};
  auto c = fd::parse("Valve.sig_open & Mixer.sigs_is_open.1 | AI3_recalc > 1 | DI1");
  // This call gets no list of recorded signals, while the next one resolves against the names a
  // scan would have found, the calibrated ones included.
  auto before = fd::sources_of(c, structure, coeffs, offs);
  auto after = fd::resolved_sources(
      c, structure, fd::series_names({"DO1", "DI1", "DI2", "AI3"}, coeffs, offs), coeffs, offs);
  EXPECT_EQ(before, after);
  ASSERT_EQ(before.size(), 4u);
  // Sources follow the first mention of their names, and entry numbers count from 0, so the second
  // source is DI2. The third is stored as the raw AI3 with a calibrated flag, not under its
  // "_recalc" name.
  EXPECT_EQ(before[1].raw, "DI2");
  EXPECT_TRUE(before[2].calibrated);
  EXPECT_EQ(before[2].raw, "AI3");
}
