// Logging line form, probes, directory listing and the general helpers.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zip.h>

#include <regex>
#include <set>
#include <sstream>

#include "koralib/constants.h"
#include "koralib/error.h"
#include "koralib/text.h"
#include "koralib/koradir.h"
#include "koralib/utils/general.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/probes.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::utils;
using testutil::TempDir;
using testutil::write_file;

namespace {


void make_zip(const std::string& fn, const std::vector<std::string>& members) {
  int err = 0;
  zip_t* z = zip_open(fn.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& m : members) {
    if (m.back() == '/') {
      zip_dir_add(z, m.substr(0, m.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, "x", 1, 0);
      zip_file_add(z, m.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
  }
  zip_close(z);
}

std::vector<Map> list_all(const std::string& path, bool recursive = true) {
  std::vector<Map> out;
  auto s = koradir::koradir_list(path, recursive);
  koradir::ListingEntry e;
  while (s->next(e)) out.push_back(e.to_map());
  return out;
}

}  // namespace

TEST(Logging, LineFormAndLevelFilterPerDestination) {
  TempDir d;
  std::string fn = d / "logs/sub/x.log";  // a directory part is created with its parents
  logging_setup("INFO", fn, false);
  log::debug("not in the file %d", 1);
  log::info("hello %s {braces} %d%%", "world", 5);
  log::warning("w");
  log::critical("c");
  spdlog::default_logger()->flush();
  auto lines = testutil::lines(testutil::read_file(fn));
  ASSERT_EQ(lines.size(), 3u);
  std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: (INFO|WARNING|CRITICAL): .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_EQ(lines[0].substr(28), "INFO: hello world {braces} 5%");
  EXPECT_EQ(lines[1].substr(28), "WARNING: w");
  EXPECT_EQ(lines[2].substr(28), "CRITICAL: c");

  // Appended to, never truncated, across set-ups.
  logging_setup("DEBUG", fn, false);
  log::debug("again");
  spdlog::default_logger()->flush();
  EXPECT_EQ(testutil::lines(testutil::read_file(fn)).size(), 4u);
}

TEST(Logging, UnhandledFailureNamesTypeTextAndTrace) {
  TempDir d;
  std::string fn = d / "x.log";
  logging_setup("DEBUG", fn, false);
  try {
    throw IoError("cannot open /nowhere");
  } catch (...) {
    log_unhandled(std::current_exception());
  }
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
  testutil::Cwd cwd(d / "work");
  auto m = try_file_glob(constants::SIGNALS_DAT_LOCATIONS);
  ASSERT_TRUE(m);
  std::set<std::string> got(m->begin(), m->end());
  EXPECT_EQ(got, (std::set<std::string>{"../tracekeeper/signals_1.jsons",
                                        "../tracekeeper/signals_2.jsons"}));
  EXPECT_EQ(try_file_glob({"../nothing/signals*.dat"}), std::nullopt);
}

TEST(Constants, SearchListsInOrder) {
  EXPECT_EQ(constants::BASE_INI_LOCATIONS,
            (constants::Locations{"../set/base.ini", "../set/base/base.ini",
                                  "/korasys/set/base.ini", "/korasys/set/base/base.ini"}));
  EXPECT_EQ(constants::PLACEMENT_INI_LOCATIONS.size(), 10u);
  EXPECT_EQ(constants::PLACEMENT_INI_LOCATIONS[2], "../comm/cs/placemnt/placemnt.ini");
  EXPECT_EQ(constants::PLACEMENT_INI_LOCATIONS[9], "/korasys/comm/en/placemnt/placemnt.ini");
  EXPECT_EQ(constants::MATERIAL_INI_LOCATIONS[0], "../comm/material.ini");
  EXPECT_EQ(constants::PARAM_CAPTIONS_LOCATIONS[3], "../lingual/data/sk/param.sk");
  EXPECT_EQ(constants::CTR_MAN_LOCATIONS,
            (constants::Locations{"../comm/ctr_man", "../comm/cs/ctr_man", "../comm/sk/ctr_man",
                                  "/korasys/comm/ctr_man", "/korasys/comm/cs/ctr_man",
                                  "/korasys/comm/sk/ctr_man"}));
  EXPECT_EQ(constants::MAN_DIS_LOCATIONS[4], "/korasys/comm/cs/man_dis");
  ASSERT_EQ(constants::SIGNALS_DAT_LOCATIONS.size(), 15u);
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[0], "../tracekeeper/signals*.dat");
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[4], "../tracekeeper/signals*.msgpack.xz");
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[5], "/korasys/tracekeeper/signals*.dat");
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[12], "/korasys/history/signals/signals*.jsons.xz");
}

TEST(KoradirList, FilesSubdirectoriesAndArchiveMembers) {
  TempDir d;
  write_file(d / "data/a.dat", "x");
  write_file(d / "data/sub/b.jsons", "x");
  make_zip(d / "data/c.zip", {"x.jsons", "y/"});
  write_file(d / "data/C.ZIP", "not an archive, and not taken for one");
  std::string root = d / "data";
  auto entries = list_all(root);
  std::set<std::string> got;
  for (auto& m : entries) got.insert(to_json(m));
  EXPECT_EQ(got, (std::set<std::string>{
                     to_json(Map{{"fn", "a.dat"}, {"ffn", root + "/a.dat"}}),
                     to_json(Map{{"fn", "b.jsons"}, {"ffn", root + "/sub/b.jsons"}}),
                     to_json(Map{{"fn", "C.ZIP"}, {"ffn", root + "/C.ZIP"}}),
                     to_json(Map{{"fn", "c.zip"}, {"ffn", root + "/c.zip/x.jsons"},
                                 {"is_in_zip", 1}, {"ffn_zip", root + "/c.zip"}}),
                     to_json(Map{{"fn", "c.zip"}, {"ffn", root + "/c.zip/y/"},
                                 {"is_in_zip", 1}, {"ffn_zip", root + "/c.zip"}}),
                 }));
  EXPECT_EQ(list_all(root, false).size(), 4u);  // sub/ is not entered
  // The path is used as passed: a trailing separator doubles.
  EXPECT_EQ(list_all(root + "/", false).front().at("ffn").as_text().find(root + "//"), 0u);
}

// Links to directories are followed, but never into a directory that is already being
// walked: a link back up would otherwise list the same files again and again.
TEST(KoradirList, LinksBackUpAreNotEnteredAgain) {
  TempDir d;
  namespace fs = std::filesystem;
  std::string root = d / "data";
  write_file(root + "/a.jsons", "x");
  write_file(root + "/sub/b.jsons", "x");
  write_file(d / "elsewhere/c.jsons", "x");
  fs::create_directory_symlink("..", root + "/sub/up");      // back to data
  fs::create_directory_symlink(".", root + "/sub/self");     // to sub itself
  fs::create_directory_symlink(root, root + "/sub/abs");     // back to data, absolute
  fs::create_directory_symlink(".", root + "/loop");         // to the listed directory
  fs::create_directory_symlink(d / "elsewhere", root + "/ext");  // a link that leads out
  // At most 100 entries are taken, so a walk that loops ends the test instead of hanging it.
  auto list_some = [](const std::string& path) {
    std::multiset<std::string> out;
    auto s = koradir::koradir_list(path);
    koradir::ListingEntry e;
    while (out.size() < 100 && s->next(e)) out.insert(e.ffn);
    return out;
  };
  testutil::LogCapture log;
  std::multiset<std::string> got = list_some(root);
  EXPECT_EQ(got, (std::multiset<std::string>{root + "/a.jsons", root + "/sub/b.jsons",
                                             root + "/ext/c.jsons"}));
  std::set<std::string> warned;
  for (const auto& l : log.lines()) warned.insert(l);
  EXPECT_EQ(warned, (std::set<std::string>{
                        "WARNING: not listing " + root + "/sub/up: it links back to " + root,
                        "WARNING: not listing " + root + "/sub/self: it links back to " + root + "/sub",
                        "WARNING: not listing " + root + "/sub/abs: it links back to " + root,
                        "WARNING: not listing " + root + "/loop: it links back to " + root,
                    }));
  // A link to a sibling is no loop: its files are listed under its name too.
  fs::create_directory_symlink(root + "/sub", root + "/alias");
  got = list_some(root);
  EXPECT_EQ(got.count(root + "/alias/b.jsons"), 1u);
  EXPECT_EQ(got.count(root + "/sub/b.jsons"), 1u);
  EXPECT_EQ(got.size(), 4u);
}

TEST(KoradirList, FailuresNameThePath) {
  TempDir d;
  try {
    list_all(d / "missing");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(d / "missing"), std::string::npos);
  }
  write_file(d / "data/broken.zip", "PK not really");
  try {
    list_all(d / "data");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("broken.zip"), std::string::npos);
  }
}

TEST(HumanizeDt, TruncatesEveryField) {
  struct {
    double s;
    const char* out;
  } cases[] = {{0, "0:00:00.000"},         {61.25, "0:01:01.250"},    {3725.5, "1:02:05.500"},
               {90061.25, "25:01:01.250"}, {360000, "100:00:00.000"}, {1.001, "0:00:01.000"},
               {59.9999, "0:00:59.999"}};
  for (const auto& c : cases) EXPECT_EQ(humanize_dt(c.s), c.out) << c.s;
}

TEST(General, LimitTryFloatTryInt) {
  EXPECT_EQ(limit(5, 10, 0), 10);  // the lower bound is tested first
  EXPECT_EQ(limit(5), 5);
  EXPECT_EQ(limit(-1, 0, 1), 0);
  EXPECT_EQ(limit(7, std::nullopt, 1), 1);

  EXPECT_EQ(try_float(Value(" 1.5e3 ")), 1500.0);
  EXPECT_EQ(try_float(Value(""), -1.0), -1.0);
  EXPECT_EQ(try_float(Value("1,5")), std::nullopt);
  EXPECT_EQ(try_float(Value(3)), 3.0);
  EXPECT_EQ(try_float(Value(List{})), std::nullopt);

  EXPECT_EQ(try_int(Value(" -12 ")), -12);
  EXPECT_EQ(try_int(Value("3.5"), 7), 7);
  EXPECT_EQ(try_int(Value(-3.9)), -3);
  EXPECT_EQ(try_int(Value("")), std::nullopt);
  EXPECT_EQ(try_int(Value("99999999999999999999")), std::nullopt);
}

TEST(General, Str2FindByMapDictValues) {
  EXPECT_EQ(str2(nullptr), "");
  EXPECT_EQ(str2(Value()), "");
  EXPECT_EQ(str2(Value("x")), "x");
  EXPECT_EQ(str2(Value(7)), "7");
  EXPECT_EQ(str2(Value(2.0)), "2.0");

  List l{Map{{"k", "a"}, {"n", 1}}, Map{{"k", "b"}, {"n", 2}}, Map{{"k", "b"}, {"n", 3}}};
  const Value* f = find_by(l, "k", Value("b"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->as_map().at("n"), Value(2));
  EXPECT_EQ(find_by(l, "k", Value("z")), nullptr);
  EXPECT_THROW(find_by(l, "missing", Value(1)), KeyError);

  Map m{{"b", 1}, {"a", 2}};
  Map doubled = map_dict_values([](const Value& v) { return Value(v.as_int() * 2); }, m);
  EXPECT_EQ(to_json(doubled), R"({"b": 2, "a": 4})");
}
