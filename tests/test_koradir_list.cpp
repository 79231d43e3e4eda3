// The recursive directory listing with ZIP members, and koratool list.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/archive_files.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/koradir/list.h"
#include "koralib/utils/streams.h"
#include "testutil.h"

using namespace koralib;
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

// Members are found by the bytes of their names, as the listing gives them: a name that is no
// UTF-8 (cp1250 "\xf8.jsons") never stands for the member whose name libzip converts it to
// ("\u00b0.jsons"), whichever of the two comes first in the archive.
TEST(KoradirList, MembersOpenByTheBytesOfTheirNames) {
  const std::string raw = "\xf8.jsons", converted = "\xc2\xb0.jsons";
  for (bool raw_first : {true, false}) {
    SCOPED_TRACE(raw_first ? "raw name first" : "converted name first");
    TempDir d;
    std::string zfn = d / "data/a.zip";
    std::filesystem::create_directories(d / "data");
    // libzip refuses to add the converted name beside the raw one, so it goes in under a
    // stand-in of its length whose bytes are then put right.
    const std::string stand_in = "@@.jsons";
    std::vector<std::pair<std::string, std::string>> members = {{raw, "raw member"},
                                                                {stand_in, "converted member"}};
    if (!raw_first) std::swap(members[0], members[1]);
    int err = 0;
    zip_t* z = zip_open(zfn.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    for (const auto& [name, content] : members)
      ASSERT_GE(
          zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), 0),
          0);
    ASSERT_EQ(zip_close(z), 0);
    std::string bytes = testutil::read_file(zfn);
    for (size_t at; (at = bytes.find(stand_in)) != std::string::npos;)
      bytes.replace(at, stand_in.size(), converted);
    write_file(zfn, bytes);

    std::map<std::string, std::string> got;
    auto s = koradir::koradir_list(d / "data");
    koradir::ListingEntry e;
    while (s->next(e)) {
      auto src = utils::open_file(e.ffn);
      std::string content(64, '\0');
      content.resize(src->read(content.data(), content.size()));
      got[e.ffn.substr(zfn.size() + 1)] = content;
    }
    EXPECT_EQ(got, (std::map<std::string, std::string>{{raw, "raw member"},
                                                       {converted, "converted member"}}));
  }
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

TEST(Koratool, ListAndItsFailures) {
  TempDir d;
  write_file(d / "data/a.dat", "x");
  auto r = testutil::run({KORATOOL_PATH, "list", d / "data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"fn\": \"a.dat\", \"ffn\": \"" + (d / "data") + "/a.dat\"}\n");

  auto missing = testutil::run({KORATOOL_PATH, "list", d / "gone"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_NE(missing.err.find(d / "gone"), std::string::npos) << missing.err;
  EXPECT_EQ(testutil::lines(missing.err).size(), 1u);

  auto usage = testutil::run({KORATOOL_PATH, "list"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("Usage:"), std::string::npos);

  auto version = testutil::run({KORATOOL_PATH, "--version"});
  EXPECT_EQ(version.out, "7.0\n");
}

// The scans of an archive take a month archive named on its own member by member, as a
// folder's archives; only its recordings, as from a folder.
TEST(RecordingsUnder, AMonthArchiveNamedOnItsOwn) {
  TempDir d;
  make_zip(d / "2026-05.zip", {"signals_20260501.jsons", "notes.txt", "y/"});
  write_file(d / "loose.jsons", "x");
  EXPECT_EQ(tracelens::scan::recordings_under({d / "2026-05.zip", d / "loose.jsons"}),
            (std::vector<std::string>{d / "2026-05.zip/signals_20260501.jsons",
                                      d / "loose.jsons"}));
}
