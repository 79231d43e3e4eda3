// Logging line form, probes and the general helpers.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <set>
#include <sstream>

#include "koralib/constants/constants.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/general.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/probes.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::utils;
using testutil::TempDir;
using testutil::write_file;


TEST(Logging, LineFormAndLevelFilterPerDestination) {
  TempDir d;
  std::string fn = d / "logs/sub/x.log";  // a directory part is created with its parents
  logging_setup("INFO", fn, false);
  // Below the INFO level set above, so it must not be among the three lines counted later.
  log::debug("not in the file %d", 1);
  // Arguments follow printf rules, while braces, which spdlog's own formatting would treat as
  // placeholders, must come through untouched.
  log::info("hello %s {braces} %d%%", "world", 5);
  log::warning("w");
  log::critical("c");
  // Lines may still sit in a buffer; without the flush the file could be read too early.
  spdlog::default_logger()->flush();
  auto lines = testutil::lines(testutil::read_file(fn));
  ASSERT_EQ(lines.size(), 3u);
  std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: (INFO|WARNING|CRITICAL): .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  // The prefix is 28 characters long: 10 for the date, a space, 15 for the time with six decimals,
  // then a colon and a space.
  EXPECT_EQ(lines[0].substr(28), "INFO: hello world {braces} 5%");
  EXPECT_EQ(lines[1].substr(28), "WARNING: w");
  EXPECT_EQ(lines[2].substr(28), "CRITICAL: c");

  // Appended to, never truncated, across set-ups.
  logging_setup("DEBUG", fn, false);
  log::debug("again");
  spdlog::default_logger()->flush();
  // Three lines from the first set-up plus "again" make four.
  EXPECT_EQ(testutil::lines(testutil::read_file(fn)).size(), 4u);
}

TEST(Logging, UnhandledFailureNamesTypeTextAndTrace) {
  TempDir d;
  std::string fn = d / "x.log";
  logging_setup("DEBUG", fn, false);
  try {
    throw IoError("cannot open /nowhere");
  } catch (...) {
    // Has to be called inside the handler, since current_exception is null outside one.
    log_unhandled(std::current_exception());
  }
  // No flush comes before this read, so the text must already be on disk when log_unhandled
  // returns.
  std::string text = testutil::read_file(fn);
  EXPECT_NE(text.find(": CRITICAL: unhandled exception\n"), std::string::npos) << text;
  EXPECT_NE(text.find("koralib::IoError: cannot open /nowhere"), std::string::npos) << text;
  EXPECT_NE(text.find("Traceback"), std::string::npos);
}

TEST(Logging, LevelNamesAndNumbers) {
  EXPECT_EQ(parse_level("DEBUG"), spdlog::level::debug);
  EXPECT_EQ(parse_level("30"), spdlog::level::warn);
  EXPECT_EQ(parse_level("CRITICAL"), spdlog::level::critical);
  EXPECT_THROW(parse_level("LOUD"), ValueError);
}

TEST(Probes, FirstExistingCandidateOfTheRightKind) {
  TempDir d;
  write_file(d / "set/base.ini", "");
  std::filesystem::create_directories(d / "set/base");  // a directory named like a file
  write_file(d / "comm/x", "");
  // The directory set/base exists and comes earlier in the list, but try_file passes over it
  // because it is not a regular file. try_dir skips the file comm/x in the same way.
  EXPECT_EQ(try_file({d / "missing.ini", d / "set/base", d / "set/base.ini"}), d / "set/base.ini");
  EXPECT_EQ(try_file({d / "missing.ini"}), std::nullopt);
  EXPECT_EQ(try_dir({d / "comm/x", d / "set/base"}), d / "set/base");
  EXPECT_EQ(try_dir({}), std::nullopt);
}

TEST(Probes, GlobTakesOnlyTheFirstPatternThatMatches) {
  TempDir d;
  write_file(d / "tracekeeper/signals_1.jsons", "");
  write_file(d / "tracekeeper/signals_2.jsons", "");
  write_file(d / "tracekeeper/other.dat", "");
  write_file(d / "tracekeeper/signals_3.msgpack", "");
  std::filesystem::create_directories(d / "work");
  // The patterns are relative and begin with "../tracekeeper", so the working directory has to be
  // a sibling of that folder.
  testutil::Cwd cwd(d / "work");
  auto m = try_file_glob(constants::SIGNALS_DAT_LOCATIONS);
  ASSERT_TRUE(m);
  // Compared as a set, so the order of the matches does not matter. signals_3.msgpack exists too
  // but is absent, as the search ends with the first pattern that finds something.
  std::set<std::string> got(m->begin(), m->end());
  EXPECT_EQ(got, (std::set<std::string>{"../tracekeeper/signals_1.jsons",
                                        "../tracekeeper/signals_2.jsons"}));
  EXPECT_EQ(try_file_glob({"../nothing/signals*.dat"}), std::nullopt);
}

// Links to directories are followed, but never into a directory that is already being
// walked: a link back up would otherwise list the same files again and again.
TEST(HumanizeDt, TruncatesEveryField) {
  // Digits are cut, not rounded: 59.9999 stays below the minute. The double nearest to 1.001 lies
  // slightly under it, so its milliseconds come out as 000. Hours run on past 24 instead of
  // turning into days: 90061.25 s is 25 h, 1 min and 1.25 s.
  struct {
    double s;
    const char* out;
  } cases[] = {{0, "0:00:00.000"},         {61.25, "0:01:01.250"},    {3725.5, "1:02:05.500"},
               {90061.25, "25:01:01.250"}, {360000, "100:00:00.000"}, {1.001, "0:00:01.000"},
               {59.9999, "0:00:59.999"}};
  for (const auto& c : cases) EXPECT_EQ(humanize_dt(c.s), c.out) << c.s;
}

TEST(General, LimitTryFloatTryInt) {
  // With crossed bounds, 5 is below 10 and returns 10 before the upper bound 0 is looked at.
  EXPECT_EQ(limit(5, 10, 0), 10);  // the lower bound is tested first
  EXPECT_EQ(limit(5), 5);
  EXPECT_EQ(limit(-1, 0, 1), 0);
  EXPECT_EQ(limit(7, std::nullopt, 1), 1);

  EXPECT_EQ(try_float(Value(" 1.5e3 ")), 1500.0);
  EXPECT_EQ(try_float(Value(""), -1.0), -1.0);
  // A decimal comma is not accepted, whatever the locale might suggest.
  EXPECT_EQ(try_float(Value("1,5")), std::nullopt);
  EXPECT_EQ(try_float(Value(3)), 3.0);
  EXPECT_EQ(try_float(Value(List{})), std::nullopt);

  EXPECT_EQ(try_int(Value(" -12 ")), -12);
  // Text must be a whole number, or the fallback is returned; a float value, as in the next case,
  // is cut towards zero.
  EXPECT_EQ(try_int(Value("3.5"), 7), 7);
  EXPECT_EQ(try_int(Value(-3.9)), -3);
  EXPECT_EQ(try_int(Value("")), std::nullopt);
  // Too large for 64 bits, which counts as unreadable instead of wrapping round.
  EXPECT_EQ(try_int(Value("99999999999999999999")), std::nullopt);
}

TEST(General, Str2FindByMapDictValues) {
  EXPECT_EQ(str2(nullptr), "");
  EXPECT_EQ(str2(Value()), "");
  EXPECT_EQ(str2(Value("x")), "x");
  EXPECT_EQ(str2(Value(7)), "7");
  EXPECT_EQ(str2(Value(2.0)), "2.0");

  // Two rows share "b", so the result n == 2 shows that the first match wins.
  List l{Map{{"k", "a"}, {"n", 1}}, Map{{"k", "b"}, {"n", 2}}, Map{{"k", "b"}, {"n", 3}}};
  const Value* f = find_by(l, "k", Value("b"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->as_map().at("n"), Value(2));
  EXPECT_EQ(find_by(l, "k", Value("z")), nullptr);
  // A row without the key raises an error; it is not skipped as a mismatch.
  EXPECT_THROW(find_by(l, "missing", Value(1)), KeyError);

  Map m{{"b", 1}, {"a", 2}};
  // The result keeps the order of the input, b before a.
  Map doubled = map_dict_values([](const Value& v) { return Value(v.as_int() * 2); }, m);
  EXPECT_EQ(to_json(doubled), R"({"b": 2, "a": 4})");
}
