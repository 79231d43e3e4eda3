// Archive rotation of data directories (month folders, month archives, restoring), the
// replacing copy and first-seen times; failures injected into the rotation lose no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/koradir/glacier.h"
#include "koralib/utils/files.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::koradir;
using koralib::utils::copy_safe;
using koralib::utils::find_files_with_age;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;
namespace fs = std::filesystem;

using testutil::ScopedTz;

namespace {

double utc(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<double>(timegm(&tm));
}

const double T0 = utc(2019, 7, 15);  // "now" in most tests
const double DAY = 86400;

void set_mtime(const std::string& fn, double t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(t));
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(std::llround((t - std::floor(t)) * 1e9));
  ASSERT_EQ(utimensat(AT_FDCWD, fn.c_str(), ts, 0), 0) << fn;
}

// A file whose content is its own relative name, so it can be found wherever it went.
void put(const TempDir& d, const std::string& rel, double mtime) {
  write_file(d / rel, rel);
  set_mtime(d / rel, mtime);
}

void make_zip(const std::string& fn, const std::map<std::string, std::string>& members) {
  fs::create_directories(fs::path(fn).parent_path());
  int err = 0;
  zip_t* z = zip_open(fn.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& [name, content] : members) {
    char* buf = static_cast<char*>(malloc(content.size() + 1));
    memcpy(buf, content.data(), content.size());
    zip_file_add(z, name.c_str(), zip_source_buffer(z, buf, content.size(), 1), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Members of a readable archive with their contents; nullopt when it is no readable archive.
std::optional<std::map<std::string, std::string>> zip_contents(const std::string& fn) {
  int err = 0;
  zip_t* z = zip_open(fn.c_str(), ZIP_RDONLY, &err);
  if (!z) return std::nullopt;
  std::map<std::string, std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, ZIP_FL_ENC_RAW, &st);  // names as their bytes, as the rotation keeps them
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    out[st.name] = content;
  }
  zip_discard(z);
  return out;
}

// Every file under the temporary directory by relative name ("g/2019-01.zip:a" for a member
// of a readable archive) with its content.
std::map<std::string, std::string> snapshot(const TempDir& d) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(d.path())) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), d.path()).string();
    auto members =
        rel.size() > 4 && rel.ends_with(".zip") ? zip_contents(e.path().string()) : std::nullopt;
    if (members)
      for (const auto& [m, c] : *members) out[rel + ":" + m] = c;
    else
      out[rel] = read_file(e.path().string());
  }
  return out;
}

// Every directory under the temporary directory, by relative name.
std::set<std::string> dirs(const TempDir& d) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(d.path()))
    if (e.is_directory()) out.insert(fs::relative(e.path(), d.path()).string());
  return out;
}

struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // "" when the call succeeded
};

// Runs f with a printer that collects the lines (and hands each to `hook`), catching failures.
Outcome capture(const std::function<void(const Printer&)>& f,
                const std::function<void(const std::string&)>& hook = {}) {
  Outcome o;
  Printer p = [&](const std::string& line) {
    o.lines.push_back(line);
    if (hook) hook(line);
  };
  try {
    f(p);
  } catch (const KoraError& e) {
    o.error = e.what();
    if (o.error.empty()) o.error = "?";
  }
  return o;
}

Outcome rotate(const std::string& path, const std::string& cutoff, const std::string& prefix,
               double t, bool verbose = true, bool dry_run = false,
               const std::function<void(const std::string&)>& hook = {}) {
  return capture(
      [&](const Printer& p) {
        koradir_move_to_glacier(path, cutoff, prefix, t, verbose, dry_run, p);
      },
      hook);
}

// The data directory "data" with its glacier at "g/data" (cutoff: the temporary directory and "/").
Outcome rotate_here(const TempDir& d, double t, bool verbose = true, bool dry_run = false,
                    const std::function<void(const std::string&)>& hook = {}) {
  return rotate(d / "data", d.str() + "/", d / "g", t, verbose, dry_run, hook);
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(FnsWithStat, FilesWithTimesDirectoriesWithoutPrivateAndBrokenLeftOut) {
  TempDir d;
  put(d, "a.dat", 1000.5);
  put(d, "_private.dat", 1000);
  fs::create_directories(d / "sub");
  fs::create_directories(d / "_subprivate");
  fs::create_symlink(d / "a.dat", d / "link.dat");
  fs::create_symlink(d / "gone", d / "broken");
  std::map<std::string, std::optional<double>> got;
  auto s = fns_with_stat(d.str());
  NameWithTime e;
  while (s->next(e)) got[e.name] = e.mtime;
  EXPECT_EQ(got, (std::map<std::string, std::optional<double>>{
                     {"a.dat", 1000.5}, {"link.dat", 1000.5}, {"sub", std::nullopt}}));
  EXPECT_THROW(collect(*fns_with_stat(d / "missing")), IoError);
}

// The glacier is prefix_dest, "/", and the path without its leading cutoff, joined as text.
TEST(KoradirMoveToGlacier, GlacierPathForms) {
  struct Case {
    const char* path;
    const char* cutoff;
    const char* dest;  // where data file f goes; all relative to the temporary directory
  } cases[] = {
      {"data/plant/signals", "data", "glacier//plant/signals/2019-05/f"},
      {"data/plant/signals", "data/", "glacier/plant/signals/2019-05/f"},
      {"data/x/data", "data", "glacier//x/data/2019-05/f"},  // only the leading cutoff goes
      {"data/x", "data/x", "glacier//2019-05/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.cutoff);
    TempDir d;
    std::string path = d / c.path;
    std::string want = d / c.dest;
    put(d, std::string(c.path) + "/f", utc(2019, 5, 20));
    Outcome o = rotate(path, d / c.cutoff, d / "glacier", T0);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.lines,
              (std::vector<std::string>{"move_to_glacier " + path, path + "/f -> " + want}));
    EXPECT_EQ(read_file(want), std::string(c.path) + "/f");
    EXPECT_FALSE(fs::exists(path + "/f"));
  }
}

TEST(KoradirMoveToGlacier, PathOutsideTheCutoffFailsBeforeAnyOutput) {
  TempDir d;
  put(d, "data/f", utc(2019, 5, 20));
  Outcome o = rotate(d / "data", d / "other", d / "glacier", T0);
  EXPECT_NE(o.error, "");
  EXPECT_TRUE(o.lines.empty());
  EXPECT_TRUE(fs::exists(d / "data/f"));
  EXPECT_FALSE(fs::exists(d / "glacier"));
}

// At exactly 40 days a file moves; at exactly 180 days it still goes to (or stays in) its folder.
TEST(KoradirMoveToGlacier, SpanBoundaries) {
  struct Case {
    const char* from;
    double age;
    const char* where;  // relative to the temporary directory; "a.zip:m" for a member
  } cases[] = {
      {"data/f", NEW_SPAN - 0.5, "data/f"},
      {"data/f", NEW_SPAN, "g/data/2019-06/f"},
      {"data/f", NEW_SPAN + 0.5, "g/data/2019-06/f"},
      {"data/f", ZIP_SPAN - 0.5, "g/data/2019-01/f"},
      {"data/f", ZIP_SPAN, "g/data/2019-01/f"},
      {"data/f", ZIP_SPAN + 0.5, "g/data/2019-01.zip:f"},
      {"data/f", ZIP_SPAN + 30 * DAY, "g/data/2018-12.zip:f"},
      {"g/data/2019-06/f", NEW_SPAN - 0.5, "g/data/2019-06/f"},
      {"g/data/2019-01/f", ZIP_SPAN, "g/data/2019-01/f"},
      {"g/data/2019-01/f", ZIP_SPAN + 0.5, "g/data/2019-01.zip:f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + std::string(" ") + std::to_string(c.age));
    TempDir d;
    fs::create_directories(d / "data");
    put(d, c.from, T0 - c.age);
    Outcome o = rotate_here(d, T0);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{{c.where, c.from}}));
    std::vector<std::string> lines = {"move_to_glacier " + d / "data"};
    std::string where = c.where;
    if (where != c.from)
      lines.push_back(d / c.from + " -> " + d / where.substr(0, where.find(':')));
    EXPECT_EQ(o.lines, lines);
  }
}

// The month comes from the UTC date, whichever zone the process runs in.
TEST(KoradirMoveToGlacier, MonthIsTheUtcMonth) {
  for (const char* tz : {"Asia/Tokyo", "America/New_York"}) {
    SCOPED_TRACE(tz);
    ScopedTz zone(tz);
    TempDir d;
    put(d, "data/july", utc(2019, 7, 1));
    put(d, "data/may", utc(2019, 5, 20));
    put(d, "data/may_end", utc(2019, 5, 31, 20));            // June in Tokyo
    put(d, "data/june_start", utc(2019, 6, 1, 2));           // May in New York
    put(d, "data/december_end", utc(2018, 12, 31, 23, 30));  // January in Tokyo
    put(d, "data/january_start", utc(2019, 1, 1, 2));        // December in New York
    Outcome o = rotate_here(d, T0, false);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.lines, std::vector<std::string>{"move_to_glacier " + d / "data"});
    EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{
                               {"data/july", "data/july"},
                               {"g/data/2019-05/may", "data/may"},
                               {"g/data/2019-05/may_end", "data/may_end"},
                               {"g/data/2019-06/june_start", "data/june_start"},
                               {"g/data/2018-12.zip:december_end", "data/december_end"},
                               {"g/data/2019-01.zip:january_start", "data/january_start"},
                           }));
  }
}

// A file that waited in its month folder goes into that month's archive once it is old enough;
// the emptied folder stays, younger files and files lying in the glacier itself stay too.
TEST(KoradirMoveToGlacier, MonthFoldersEmptyIntoTheirArchivesLater) {
  TempDir d;
  put(d, "g/data/2019-01/old", utc(2019, 1, 10));
  put(d, "g/data/2019-02/young", utc(2019, 2, 10));
  put(d, "g/data/notes.txt", utc(2018, 1, 1));
  make_zip(d / "g/data/2019-01.zip", {{"earlier", "earlier"}});
  set_mtime(d / "g/data/2019-01.zip", utc(2018, 1, 1));
  fs::create_directories(d / "data");
  Outcome o = rotate_here(d, T0);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.lines,
            (std::vector<std::string>{"move_to_glacier " + d / "data",
                                      d / "g/data/2019-01/old -> " + d / "g/data/2019-01.zip"}));
  EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{
                             {"g/data/2019-01.zip:earlier", "earlier"},
                             {"g/data/2019-01.zip:old", "g/data/2019-01/old"},
                             {"g/data/2019-02/young", "g/data/2019-02/young"},
                             {"g/data/notes.txt", "g/data/notes.txt"},
                         }));
  EXPECT_TRUE(fs::is_directory(d / "g/data/2019-01"));

  // The member is deflated and keeps the file's time (to the archive's two seconds).
  int err = 0;
  zip_t* z = zip_open((d / "g/data/2019-01.zip").c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "old", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_NEAR(static_cast<double>(st.mtime), utc(2019, 1, 10), 2);
  zip_discard(z);

  // A second run has nothing left to do.
  o = rotate_here(d, T0);
  EXPECT_EQ(o.lines.size(), 1u);
}

TEST(KoradirMoveToGlacier, PrivateNamesAndDirectoriesStayWhereTheyAre) {
  TempDir d;
  double old = utc(2018, 6, 1);
  put(d, "data/_tmp.dat", old);
  put(d, "data/sub/inner.dat", old);
  put(d, "data/_subprivate/inner.dat", old);
  put(d, "g/data/_keep", old);
  put(d, "g/data/_old/x", old);  // no month name, but private: no failure
  put(d, "g/data/2019-02/_x", old);
  put(d, "g/data/2019-02/deeper/y", old);
  auto before = snapshot(d);
  Outcome o = rotate_here(d, T0);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(as_set(o.lines), (std::set<std::string>{
                                 "move_to_glacier " + d / "data",
                                 "null mtime for " + d / "g/data/2019-02/deeper" + ", skipping",
                                 "null mtime for " + d / "data/sub" + ", skipping",
                             }));
  // Glacier candidates come first.
  EXPECT_EQ(o.lines[1], "null mtime for " + d / "g/data/2019-02/deeper" + ", skipping");
  EXPECT_EQ(snapshot(d), before);
}

TEST(KoradirMoveToGlacier, GlacierDirectoriesMustBeginLikeAMonth) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"old", false},    {"2019-5", false},  {"201a-01", false}, {"2019_01", false},
               {"2019-01", true}, {"2019-01x", true}, {"_old", true},     {"2019-01.zip", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::create_directories(d / ("g/data/" + std::string(c.name)));
    put(d, "data/mid", utc(2019, 5, 20));
    put(d, "data/old", utc(2018, 5, 20));
    Outcome o = rotate_here(d, T0);
    auto snap = snapshot(d);
    if (c.ok) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(snap.count("g/data/2019-05/mid"), 1u);
    } else {
      EXPECT_NE(o.error.find(d / "g/data/" + c.name), std::string::npos) << o.error;
      EXPECT_EQ(o.lines, std::vector<std::string>{"move_to_glacier " + d / "data"});
      EXPECT_EQ(snap, (std::map<std::string, std::string>{{"data/mid", "data/mid"},
                                                          {"data/old", "data/old"}}));
    }
  }
}

TEST(KoradirMoveToGlacier, MissingDataDirectoryIsNoFailure) {
  TempDir d;
  write_file(d / "file", "x");
  for (const std::string& path : {d / "missing", d / "file"}) {
    Outcome o = rotate(path, d.str(), d / "g", T0);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.lines, (std::vector<std::string>{"move_to_glacier " + path,
                                                 path + " does not exist, doing nothing"}));
  }
  EXPECT_FALSE(fs::exists(d / "g"));
}

TEST(KoradirMoveToGlacier, DryRunPrintsTheSameLinesAndChangesNothing) {
  TempDir d;
  put(d, "data/new", utc(2019, 7, 1));
  put(d, "data/mid", utc(2019, 5, 20));
  put(d, "data/old", utc(2018, 5, 20));
  put(d, "data/sub/x", utc(2018, 5, 20));
  put(d, "g/data/2019-01/waited", utc(2019, 1, 2));
  auto before = snapshot(d);
  auto dirs_before = dirs(d);
  Outcome dry = rotate_here(d, T0, true, true);
  EXPECT_EQ(dry.error, "");
  EXPECT_EQ(snapshot(d), before);
  EXPECT_EQ(dirs(d), dirs_before);  // no month folder made either
  EXPECT_EQ(dry.lines.size(), 5u);  // start, waited, mid, old, sub
  Outcome real = rotate_here(d, T0, true, false);
  EXPECT_EQ(real.error, "");
  EXPECT_EQ(real.lines, dry.lines);
  EXPECT_NE(snapshot(d), before);
}

// A name already taken at the destination is refused: the run fails naming both, and both stay.
TEST(KoradirMoveToGlacier, TakenNamesAreRefusedAndBothKept) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    const char* source;  // the file that is refused
  } cases[] = {
      {"file in the month folder",
       [](const TempDir& d) {
         put(d, "g/data/2019-05/f", utc(2019, 5, 2));
         put(d, "data/f", utc(2019, 5, 20));
       },
       "data/f"},
      {"directory in the month folder",
       [](const TempDir& d) {
         fs::create_directories(d / "g/data/2019-05/f");
         put(d, "data/f", utc(2019, 5, 20));
       },
       "data/f"},
      {"member of the month archive",
       [](const TempDir& d) {
         make_zip(d / "g/data/2018-12.zip", {{"f", "the earlier f"}});
         put(d, "data/f", utc(2018, 12, 20));
       },
       "data/f"},
      {"member of the archive, from the month folder",
       [](const TempDir& d) {
         make_zip(d / "g/data/2018-12.zip", {{"f", "the earlier f"}});
         put(d, "g/data/2018-12/f", utc(2018, 12, 20));
       },
       "g/data/2018-12/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::create_directories(d / "data");
    c.setup(d);
    auto before = snapshot(d);
    Outcome o = rotate_here(d, T0);
    EXPECT_NE(o.error.find(d / c.source), std::string::npos) << o.error;
    EXPECT_NE(o.error.find("both are left in place"), std::string::npos) << o.error;
    EXPECT_EQ(snapshot(d), before);
  }
}

// A second rotation of the same glacier while one runs stops at once, naming the first one's
// process, whether it comes from the same program or from koratool; the first one finishes and
// no file is lost.
TEST(KoradirMoveToGlacier, SecondRunStopsWhileTheFirstHoldsTheLock) {
  TempDir d;
  put(d, "data/mid", utc(2019, 5, 20));
  put(d, "data/old", utc(2018, 5, 20));
  Outcome second;
  testutil::RunResult tool;
  test_seams::set_step_hook([&](std::string_view step, const std::string&) {
    if (step != "locked") return;
    second = rotate_here(d, T0);
    tool = testutil::run({KORATOOL_PATH, "glacier", "--t=" + std::to_string(T0), d / "data",
                          d.str() + "/", d / "g"});
  });
  Outcome first = rotate_here(d, T0);
  test_seams::set_step_hook({});
  EXPECT_EQ(first.error, "");
  const std::string busy = "another rotation of " + d / "g/data" + " is running (process " +
                           std::to_string(getpid()) + ")";
  EXPECT_NE(second.error.find(busy), std::string::npos) << second.error;
  EXPECT_EQ(tool.status, 1);
  EXPECT_NE(tool.err.find(busy), std::string::npos) << tool.err;
  EXPECT_EQ(snapshot(d),
            (std::map<std::string, std::string>{{"g/data/2019-05/mid", "data/mid"},
                                                {"g/data/2018-05.zip:old", "data/old"}}));
  // The lock goes with the run: the next one runs.
  put(d, "data/mid2", utc(2019, 5, 21));
  EXPECT_EQ(rotate_here(d, T0).error, "");
  EXPECT_TRUE(fs::exists(d / "g/data/2019-05/mid2"));
}

// A file written to while it is copied onto another file system, or archived, is not deleted:
// its copy or member is taken back, the run goes on and fails at the end, naming it.
TEST(KoradirMoveToGlacier, FileWrittenDuringItsMoveIsKeptWhole) {
  TempDir d;
  struct stat a {
  }, b{};
  bool other_fs =
      stat("/dev/shm", &b) == 0 && stat(d.str().c_str(), &a) == 0 && a.st_dev != b.st_dev;
  struct Case {
    const char* what;
    const char* step;
    const char* file;   // the file that is appended to, relative to the data directory
    const char* moved;  // where a file that is not written to goes
    bool across;        // the glacier on another file system
  } cases[] = {
      {"copied across file systems", "copied", "mid", "2019-05/other", true},
      {"archived", "archived", "old", "2018-05.zip:other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.across && !other_fs) continue;
    TempDir e;
    std::string glacier_root = e.str();
    if (c.across) {
      char tmpl[] = "/dev/shm/koratest-XXXXXX";
      ASSERT_TRUE(mkdtemp(tmpl));
      glacier_root = tmpl;
    }
    double mtime = std::string(c.file) == "mid" ? utc(2019, 5, 20) : utc(2018, 5, 20);
    put(d, std::string("data/") + c.file, mtime);
    put(d, "data/other", mtime);
    bool written = false;
    std::string src = d / ("data/" + std::string(c.file));
    test_seams::set_step_hook([&](std::string_view step, const std::string& fn) {
      if (step != c.step || written || (step == "copied" && fn != src)) return;
      written = true;
      std::ofstream(d / ("data/" + std::string(c.file)), std::ios::app) << "\nwritten meanwhile";
    });
    Outcome o = rotate(d / "data", d / "data", glacier_root, T0);
    test_seams::set_step_hook({});
    std::string glacier = glacier_root + "/";
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(glacier_root))
      if (entry.is_regular_file()) left.insert(fs::relative(entry.path(), glacier_root).string());
    auto members = zip_contents(glacier_root + "/2018-05.zip");
    if (c.across) fs::remove_all(glacier_root);
    EXPECT_NE(o.error.find(src + " changed while it was"), std::string::npos) << o.error;
    EXPECT_EQ(read_file(src), std::string("data/") + c.file + "\nwritten meanwhile");
    EXPECT_FALSE(fs::exists(d / "data/other"));
    if (members) {
      EXPECT_EQ(members->count(c.file), 0u);
      EXPECT_EQ(members->count("other"), 1u);
    } else {
      EXPECT_EQ(left, std::set<std::string>{"2019-05/other"});
    }
    fs::remove_all(d / "data");
  }
}

// Each month archive is written once per run, with every file of that month.
TEST(KoradirMoveToGlacier, OneRewriteOfAMonthArchivePerRun) {
  TempDir d;
  make_zip(d / "g/data/2018-05.zip", {{"earlier", "earlier"}});
  for (int i = 0; i < 5; ++i) put(d, "data/old" + std::to_string(i), utc(2018, 5, 20 + i));
  for (int i = 0; i < 3; ++i) put(d, "g/data/2018-06/w" + std::to_string(i), utc(2018, 6, 2 + i));
  std::map<std::string, int> rewrites;
  test_seams::set_step_hook([&](std::string_view step, const std::string& fn) {
    if (step == "archived") ++rewrites[fs::path(fn).filename().string()];
  });
  Outcome o = rotate_here(d, T0);
  test_seams::set_step_hook({});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(rewrites, (std::map<std::string, int>{{"2018-05.zip", 1}, {"2018-06.zip", 1}}));
  auto after = snapshot(d);
  EXPECT_EQ(after.size(), 9u);
  EXPECT_EQ(after["g/data/2018-05.zip:earlier"], "earlier");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(after["g/data/2018-05.zip:old" + std::to_string(i)], "data/old" + std::to_string(i));
}

// A member or a month-folder file left by an earlier run does not block rotation: the same
// bytes mean the file is archived already, other bytes leave both and fail the run at the end
// while the other files are rotated. Names that are no UTF-8 are found again in the archive.
TEST(KoradirMoveToGlacier, NamesTakenByAnEarlierRun) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const TempDir&, const std::string&)> setup;  // the earlier run's copy
    bool same;
  } cases[] = {
      {"same member", "f",
       [](const TempDir& d, const std::string& n) {
         make_zip(d / "g/data/2018-12.zip", {{n, "data/" + n}});
       },
       true},
      {"other member", "f",
       [](const TempDir& d, const std::string& n) {
         make_zip(d / "g/data/2018-12.zip", {{n, "other"}});
       },
       false},
      {"same file in the month folder", "m",
       [](const TempDir& d, const std::string& n) {
         write_file(d / ("g/data/2019-05/" + n), "data/" + n);
       },
       true},
      {"other file in the month folder", "m",
       [](const TempDir& d, const std::string& n) {
         write_file(d / ("g/data/2019-05/" + n), "other");
       },
       false},
      {"name that is no UTF-8", "z\xe8.jsons", [](const TempDir&, const std::string&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::string name = c.name;
    double mtime = name == "m" ? utc(2019, 5, 20) : utc(2018, 12, 20);
    put(d, "data/" + name, mtime);
    put(d, "data/later", mtime);
    c.setup(d, name);
    std::string dest = name == "m" ? "g/data/2019-05/" : "g/data/2018-12.zip:";
    Outcome o = rotate_here(d, T0);
    if (std::string(c.what).find("UTF-8") != std::string::npos) {
      // Archived and found again: a second run with a file of the same bytes deletes it.
      EXPECT_EQ(o.error, "");
      put(d, "data/" + name, mtime);
      o = rotate_here(d, T0);
    }
    auto after = snapshot(d);
    EXPECT_EQ(after[dest + "later"], "data/later");
    EXPECT_FALSE(fs::exists(d / "data/later"));
    if (c.same) {
      EXPECT_EQ(o.error, "");
      EXPECT_FALSE(fs::exists(d / ("data/" + name)));
      EXPECT_EQ(after[dest + name], "data/" + name);
      EXPECT_NE(std::find_if(o.lines.begin(), o.lines.end(),
                             [&](const std::string& l) {
                               return l.starts_with(d / ("data/" + name)) &&
                                      l.ends_with("already; deleting it");
                             }),
                o.lines.end());
    } else {
      EXPECT_NE(o.error.find(d / ("data/" + name)), std::string::npos) << o.error;
      EXPECT_NE(o.error.find("both are left in place"), std::string::npos) << o.error;
      EXPECT_EQ(after["data/" + name], "data/" + name);
      EXPECT_EQ(after[dest + name], "other");
    }
  }
}

// Failures injected at each step: the run reports the failure, and every file is still there,
// in its old place or its new one. (Tests run as root, so failures come from the file system's
// shape and limits rather than from permissions.)
TEST(KoradirMoveToGlacier, InjectedFailuresLoseNoFile) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    const char* error;          // a part of the failure's text
    const char* vanishes = "";  // a file the test deletes when its line is printed
    bool limit_file_size = false;
  } cases[] = {
      {"the glacier lies under a regular file",
       [](const TempDir& d) {
         fs::remove_all(d / "g");
         write_file(d / "g", "a file, not a directory");
       },
       "Not a directory"},
      {"the month folder is a regular file",
       [](const TempDir& d) { write_file(d / "g/data/2019-05", "a file, not a folder"); },
       "2019-05: Not a directory"},
      {"the month archive is a directory",
       [](const TempDir& d) { fs::create_directories(d / "g/data/2018-05.zip"); },
       "cannot archive"},
      {"the month archive is no ZIP archive",
       [](const TempDir& d) { write_file(d / "g/data/2018-05.zip", "not an archive"); },
       "Not a zip archive"},
      {"the month archive cannot be written",
       [](const TempDir& d) {
         make_zip(d / "g/data/2018-05.zip", {{"earlier", "earlier"}});
       },
       "File too large", "", true},
      {"a file disappears before it is moved", [](const TempDir&) {}, "No such file", "data/mid"},
      {"a file disappears before it is archived",
       [](const TempDir& d) {
         make_zip(d / "g/data/2018-05.zip", {{"earlier", "earlier"}});
       },
       "No such file", "data/old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    put(d, "data/new", utc(2019, 7, 1));
    put(d, "data/mid", utc(2019, 5, 20));
    // Large and incompressible enough that a small file-size limit stops the archive's writing.
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    write_file(d / "data/old", "data/old" + noise);
    set_mtime(d / "data/old", utc(2018, 5, 20));
    put(d, "g/data/2019-03/waited", utc(2019, 3, 1));
    c.setup(d);
    auto before = snapshot(d);

    std::string vanish = std::string(c.vanishes).empty() ? "" : d / c.vanishes;
    auto hook = [&](const std::string& line) {
      if (!vanish.empty() && line.starts_with(vanish + " -> ")) fs::remove(vanish);
    };
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.limit_file_size) {
      rlimit small = old_limit;
      small.rlim_cur = 50000;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    Outcome o = rotate_here(d, T0, true, false, hook);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    auto after = snapshot(d);
    // The archive as it was (when it was one): no member lost, none half-written.
    for (const auto& [k, v] : before) {
      if (k.starts_with("g/data/2018-05.zip")) {
        EXPECT_EQ(after[k], v) << k;
      }
    }
    std::map<std::string, std::string> new_place = {
        {"data/new", "data/new"},
        {"data/mid", "g/data/2019-05/mid"},
        {"data/old", "g/data/2018-05.zip:old"},
        {"g/data/2019-03/waited", "g/data/2019-03/waited"}};
    for (const auto& [old_place, moved_to] : new_place) {
      if (old_place == c.vanishes || !before.count(old_place)) continue;
      const std::string& content = before.at(old_place);
      bool there = (after.count(old_place) && after[old_place] == content) ||
                   (after.count(moved_to) && after[moved_to] == content);
      EXPECT_TRUE(there) << old_place;
    }
    // Nothing but the vanished file is gone, and no other file appeared.
    size_t expected = before.size() - (vanish.empty() ? 0 : 1);
    EXPECT_EQ(after.size(), expected);
  }
}

// Onto another file system a move is a copy that keeps content, permission bits and time.
TEST(KoradirMoveToGlacier, MovesOntoAnotherFileSystemKeepContentModeAndTime) {
  TempDir d;
  struct stat a {
  }, b{};
  if (stat("/dev/shm", &b) != 0 || stat(d.str().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/koratest-XXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "/dev/shm not writable";
  std::string other = tmpl;
  put(d, "data/mid", utc(2019, 5, 20, 12, 30) + 0.25);
  fs::permissions(d / "data/mid", fs::perms(0640));
  Outcome o = rotate(d / "data", d / "data", other, T0);
  std::string dest = other + "//2019-05/mid";
  struct stat st {};
  bool moved = stat(dest.c_str(), &st) == 0;
  std::string content = moved ? read_file(dest) : "";
  fs::remove_all(other);
  EXPECT_EQ(o.error, "");
  ASSERT_TRUE(moved);
  EXPECT_EQ(content, "data/mid");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(utc(2019, 5, 20, 12, 30)));
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  EXPECT_FALSE(fs::exists(d / "data/mid"));
}

TEST(KoradirDeglacierize, MovesFilesUpRemovesFoldersLeavesArchives) {
  TempDir d;
  put(d, "g/2019-05/a", 1);
  put(d, "g/2019-05/b", 1);
  put(d, "g/2019-05/_c", 1);  // private names are restored too
  put(d, "g/_misc/d", 1);     // as is every directory, whatever its name
  make_zip(d / "g/2019-05.zip", {{"z", "z"}});
  std::string zip_bytes = read_file(d / "g/2019-05.zip");
  Outcome o = capture([&](const Printer& p) { koradir_deglacierize(d / "g", true, p); });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{{"g/a", "g/2019-05/a"},
                                                             {"g/b", "g/2019-05/b"},
                                                             {"g/_c", "g/2019-05/_c"},
                                                             {"g/d", "g/_misc/d"},
                                                             {"g/2019-05.zip:z", "z"}}));
  EXPECT_EQ(read_file(d / "g/2019-05.zip"), zip_bytes);
  EXPECT_EQ(dirs(d), std::set<std::string>{"g"});
  EXPECT_EQ(
      as_set(o.lines),
      (std::set<std::string>{
          "move " + d / "g/2019-05/a -> " + d / "g/a", "move " + d / "g/2019-05/b -> " + d / "g/b",
          "move " + d / "g/2019-05/_c -> " + d / "g/_c", "rmdir " + d / "g/2019-05",
          "move " + d / "g/_misc/d -> " + d / "g/d", "rmdir " + d / "g/_misc"}));
  // Each folder's moves come before its rmdir.
  auto pos = [&](const std::string& l) {
    return std::find(o.lines.begin(), o.lines.end(), l) - o.lines.begin();
  };
  EXPECT_LT(pos("move " + d / "g/2019-05/a -> " + d / "g/a"), pos("rmdir " + d / "g/2019-05"));

  // Without verbose nothing is printed.
  put(d, "g/2019-06/e", 1);
  o = capture([&](const Printer& p) { koradir_deglacierize_one(d / "g", "2019-06", false, p); });
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.lines.empty());
  EXPECT_EQ(read_file(d / "g/e"), "g/2019-06/e");
}

TEST(KoradirDeglacierize, FailuresKeepEveryFile) {
  // A subdirectory keeps the folder from going; the files before it stay moved.
  TempDir d;
  put(d, "g/2019-05/a", 1);
  put(d, "g/2019-05/deeper/b", 1);
  Outcome o =
      capture([&](const Printer& p) { koradir_deglacierize_one(d / "g", "2019-05", true, p); });
  EXPECT_NE(o.error.find(d / "g/2019-05"), std::string::npos) << o.error;
  EXPECT_EQ(snapshot(d),
            (std::map<std::string, std::string>{{"g/a", "g/2019-05/a"},
                                                {"g/2019-05/deeper/b", "g/2019-05/deeper/b"}}));
  EXPECT_EQ(o.lines.back(), "rmdir " + d / "g/2019-05");

  // A name taken beside the folder is refused: both files stay, and so does the folder.
  TempDir e;
  put(e, "g/2019-05/a", 1);
  put(e, "g/a", 2);
  auto before = snapshot(e);
  o = capture([&](const Printer& p) { koradir_deglacierize(e / "g", true, p); });
  EXPECT_NE(o.error.find("both are left in place"), std::string::npos) << o.error;
  EXPECT_EQ(snapshot(e), before);

  // A month folder that is gone.
  o = capture([&](const Printer& p) { koradir_deglacierize_one(e / "g", "2000-01", true, p); });
  EXPECT_NE(o.error.find(e / "g/2000-01"), std::string::npos) << o.error;
}

TEST(CopySafe, ReplacesThroughTheTemporaryNameWithModeBits) {
  struct Case {
    const char* dst;
    const char* tmp;
  } cases[] = {{"x.ini", "x.in_"}, {"y", "_"}, {"sub/base.ini", "sub/base.in_"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    TempDir d;
    write_file(d / "src", "new content");
    fs::permissions(d / "src", fs::perms(0751));
    write_file(d / c.dst, "old content");
    struct stat old_st {};
    stat((d / c.dst).c_str(), &old_st);
    int reader = open((d / c.dst).c_str(), O_RDONLY);  // a reader of the old file
    copy_safe(d / "src", d / c.dst);
    EXPECT_EQ(read_file(d / c.dst), "new content");
    EXPECT_EQ(fs::status(d / c.dst).permissions(), fs::perms(0751));
    EXPECT_FALSE(fs::exists(d / c.tmp));
    char buf[32] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf), 11);
    EXPECT_EQ(std::string(buf), "old content");  // replaced, not rewritten in place
    close(reader);
    EXPECT_EQ(read_file(d / "src"), "new content");
  }
}

TEST(CopySafe, FailuresLeaveTheTargetUntouched) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    const char* src;
    const char* dst;
    const char* says = "";
  } cases[] = {
      {"missing source", [](const TempDir&) {}, "missing", "x.ini"},
      // The copy goes through x.in_: where that cannot be written, x.ini stays as it was.
      {"temporary name is a directory",
       [](const TempDir& d) { fs::create_directories(d / "x.in_"); }, "src", "x.ini"},
      {"temporary name is a link",
       [](const TempDir& d) { fs::create_symlink(d / "elsewhere", d / "x.in_"); }, "src", "x.ini",
       "the temporary name "},
      {"temporary name is the source", [](const TempDir& d) { write_file(d / "x.in_", "src"); },
       "x.in_", "x.ini"},
      {"source onto itself", [](const TempDir& d) { write_file(d / "y_", "y_"); }, "y_", "y_"},
      {"source is a directory", [](const TempDir& d) { fs::create_directories(d / "dir"); }, "dir",
       "x.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d / "src", "new content");
    write_file(d / "x.ini", "old content");
    c.setup(d);
    auto before = snapshot(d);
    EXPECT_THROW(copy_safe(d / c.src, d / c.dst), IoError);
    std::string says = c.says;
    if (!says.empty()) {
      std::string e = testutil::error_of([&] { copy_safe(d / c.src, d / c.dst); });
      EXPECT_NE(e.find(says + d / "x.in_" + " is a link and is refused"), std::string::npos) << e;
    }
    auto after = snapshot(d);
    after.erase("x.in_");  // only the temporary file may remain
    before.erase("x.in_");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(d / "elsewhere"));
  }
}

// A target ending in "_" is its own temporary name: the copy goes straight into it.
TEST(CopySafe, TargetEndingInUnderscoreIsWrittenInPlace) {
  TempDir d;
  write_file(d / "src", "new");
  write_file(d / "t_", "old content");
  struct stat before {
  }, after{};
  stat((d / "t_").c_str(), &before);
  copy_safe(d / "src", d / "t_");
  stat((d / "t_").c_str(), &after);
  EXPECT_EQ(read_file(d / "t_"), "new");
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(FindFilesWithAge, FirstSeenTimesCarryOver) {
  TempDir d;
  write_file(d / "a", "");
  write_file(d / "b", "");
  write_file(d / "_p", "");
  fs::create_directories(d / "c");
  fs::create_symlink(d / "nowhere", d / "broken");
  const Map recorded{{"a", 100}, {"gone", 50}};
  Map got = find_files_with_age(d.str(), 200, recorded);
  std::map<std::string, std::string> as_text;
  for (const auto& [k, v] : got) as_text[k] = to_json(v);
  EXPECT_EQ(as_text,
            (std::map<std::string, std::string>{{"a", "100"}, {"b", "200.0"}, {"_p", "200.0"}}));
  EXPECT_EQ(recorded, (Map{{"a", 100}, {"gone", 50}}));
  EXPECT_EQ(koralib::utils::find_files_with_t(d.str(), 200, recorded), got);
  // Fed back later, every time stays what it was first; nothing recorded means now.
  EXPECT_EQ(find_files_with_age(d.str(), 300, got), got);
  EXPECT_EQ(find_files_with_age(d.str(), 300).size(), 3u);
  EXPECT_THROW(find_files_with_age(d / "missing", 1), IoError);
}

// koratool glacier is what a scheduler runs: success and failure show in its exit status.
TEST(KoratoolArchive, GlacierExitStatusAndLines) {
  TempDir d;
  put(d, "data/mid", utc(2019, 5, 20));
  put(d, "data/old", utc(2018, 5, 20));
  std::string t = "--t=" + std::to_string(static_cast<long long>(T0));
  // --verbose is the global option; the documented place after "glacier" works as well.
  auto r = testutil::run(
      {KORATOOL_PATH, "glacier", "--verbose", "--dry-run", t, d / "data", d / "data", d / "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(as_set(testutil::lines(r.out)),
            (std::set<std::string>{"move_to_glacier " + d / "data",
                                   d / "data/mid -> " + d / "g//2019-05/mid",
                                   d / "data/old -> " + d / "g//2018-05.zip"}));
  EXPECT_FALSE(fs::exists(d / "g"));

  r = testutil::run({KORATOOL_PATH, "glacier", t, d / "data", d / "data", d / "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "move_to_glacier " + d / "data" + "\n");
  EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{{"g/2019-05/mid", "data/mid"},
                                                             {"g/2018-05.zip:old", "data/old"}}));

  // Without --t the current time: both would now go into their archives.
  put(d, "data/x", utc(2019, 5, 20));
  r = testutil::run({KORATOOL_PATH, "glacier", d / "data", d / "data", d / "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(d).count("g/2019-05.zip:x"), 1u);

  // A failure: one line on standard error, status 1, the lines printed before kept.
  fs::create_directories(d / "g/old");
  r = testutil::run({KORATOOL_PATH, "glacier", t, d / "data", d / "data", d / "g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "move_to_glacier " + d / "data" + "\n");
  EXPECT_EQ(testutil::lines(r.err).size(), 1u);
  EXPECT_NE(r.err.find("/old is no month folder"), std::string::npos) << r.err;

  r = testutil::run({KORATOOL_PATH, "glacier", t, d / "missing", d.str(), d / "g"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testutil::lines(r.out).back(), d / "missing" + " does not exist, doing nothing");
}

TEST(KoratoolArchive, DeglacierCopySafeAges) {
  TempDir d;
  put(d, "g/2019-05/a", 1);
  put(d, "g/2019-06/b", 1);
  auto r = testutil::run({KORATOOL_PATH, "--verbose", "deglacier", d / "g", "2019-05"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::lines(r.out),
            (std::vector<std::string>{"move " + d / "g/2019-05/a -> " + d / "g/a",
                                      "rmdir " + d / "g/2019-05"}));
  EXPECT_TRUE(fs::exists(d / "g/2019-06/b"));
  r = testutil::run({KORATOOL_PATH, "deglacier", d / "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dirs(d), std::set<std::string>{"g"});
  r = testutil::run({KORATOOL_PATH, "deglacier", d / "g", "2000-01"});
  EXPECT_EQ(r.status, 1);

  r = testutil::run({KORATOOL_PATH, "copy-safe", d / "g/a", d / "g/c.ini"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(d / "g/c.ini"), "g/2019-05/a");
  r = testutil::run({KORATOOL_PATH, "copy-safe", d / "g/missing", d / "g/c.ini"});
  EXPECT_EQ(r.status, 1);

  r = testutil::run({KORATOOL_PATH, "ages", "--t=200", d / "g"}, R"({"a": 100, "gone": 5})");
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> got;
  Value ages = parse_json(r.out);
  for (const auto& [k, v] : ages.as_map()) got[k] = to_json(v);
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"a", "100"}, {"b", "200.0"}, {"c.ini", "200.0"}}));
  r = testutil::run({KORATOOL_PATH, "ages", "--t=200", d / "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out).as_map().size(), 3u);
  r = testutil::run({KORATOOL_PATH, "ages", "--t=200", d / "g"}, "[1, 2]");
  EXPECT_EQ(r.status, 1);
}
