// Archive rotation of data directories (month folders, month archives, restoring), the
// replacing copy and first-seen times; failures injected into the rotation lose no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
#include "koralib/core/replace.h"
#include "koralib/core/text.h"
#include "koralib/koradir/glacier.h"
#include "koralib/koradir/list.h"
#include "koralib/signals/read.h"
#include "koralib/utils/files.h"
#include "koralib/utils/streams.h"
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

// A name taken at the destination by other content never blocks a file: it goes under a
// distinct name ("~2" before its kind's suffix) that the listing shows and the readers read,
// the run succeeds, and the next run has nothing left to do. Names are compared as bytes, and
// two files of one name meeting in one archive in one run both go in.
TEST(KoradirMoveToGlacier, TakenNamesGiveDistinctNames) {
  const std::string deg = "\xc2\xb0";  // the degree sign, as cp437 reads the byte 0xf8
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    std::map<std::string, std::string> want;  // the whole tree afterwards (see snapshot)
  } cases[] = {
      {"file in the month folder",
       [](const TempDir& d) {
         put(d, "g/data/2019-05/f.jsons", utc(2019, 5, 2));
         put(d, "data/f.jsons", utc(2019, 5, 20));
       },
       {{"g/data/2019-05/f.jsons", "g/data/2019-05/f.jsons"},
        {"g/data/2019-05/f~2.jsons", "data/f.jsons"}}},
      {"directory in the month folder",
       [](const TempDir& d) {
         fs::create_directories(d / "g/data/2019-05/f");
         put(d, "data/f", utc(2019, 5, 20));
       },
       {{"g/data/2019-05/f~2", "data/f"}}},
      {"member of the month archive",
       [](const TempDir& d) {
         make_zip(d / "g/data/2018-12.zip", {{"f.jsons", "the earlier f"}});
         put(d, "data/f.jsons", utc(2018, 12, 20));
       },
       {{"g/data/2018-12.zip:f.jsons", "the earlier f"},
        {"g/data/2018-12.zip:f~2.jsons", "data/f.jsons"}}},
      {"member of the archive, from the month folder",
       [](const TempDir& d) {
         make_zip(d / "g/data/2018-12.zip", {{"f.jsons.xz", "the earlier f"}});
         put(d, "g/data/2018-12/f.jsons.xz", utc(2018, 12, 20));
       },
       {{"g/data/2018-12.zip:f.jsons.xz", "the earlier f"},
        {"g/data/2018-12.zip:f~2.jsons.xz", "g/data/2018-12/f.jsons.xz"}}},
      {"the distinct name taken too",
       [](const TempDir& d) {
         make_zip(d / "g/data/2018-12.zip", {{"f.dat", "first"}, {"f~2.dat", "second"}});
         put(d, "data/f.dat", utc(2018, 12, 20));
       },
       {{"g/data/2018-12.zip:f.dat", "first"},
        {"g/data/2018-12.zip:f~2.dat", "second"},
        {"g/data/2018-12.zip:f~3.dat", "data/f.dat"}}},
      {"two files of one name in one run, from the month folder and the data folder",
       [](const TempDir& d) {
         put(d, "g/data/2018-12/f.msgpack", utc(2018, 12, 2));
         put(d, "data/f.msgpack", utc(2018, 12, 20));
       },
       {{"g/data/2018-12.zip:f.msgpack", "g/data/2018-12/f.msgpack"},
        {"g/data/2018-12.zip:f~2.msgpack", "data/f.msgpack"}}},
      {"a name that is no UTF-8 and the name libzip converts it to, in one run",
       [&](const TempDir& d) {
         put(d, "g/data/2018-12/\xf8.jsons", utc(2018, 12, 2));
         put(d, "data/" + deg + ".jsons", utc(2018, 12, 20));
       },
       {{"g/data/2018-12.zip:\xf8.jsons", "g/data/2018-12/\xf8.jsons"},
        {"g/data/2018-12.zip:" + deg + "~2.jsons", "data/" + deg + ".jsons"}}},
      {"a member that is no UTF-8, and a file of the name libzip converts it to",
       [&](const TempDir& d) {
         make_zip(d / "g/data/2018-12.zip", {{"\xf8.jsons", "the earlier one"}});
         put(d, "data/" + deg + ".jsons", utc(2018, 12, 21));
       },
       {{"g/data/2018-12.zip:\xf8.jsons", "the earlier one"},
        {"g/data/2018-12.zip:" + deg + "~2.jsons", "data/" + deg + ".jsons"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::create_directories(d / "data");
    c.setup(d);
    Outcome o = rotate_here(d, T0);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(snapshot(d), c.want);
    // Every member is listed and reads as itself.
    std::map<std::string, std::string> read_back;
    auto listing = koradir_list(d / "g");
    ListingEntry e;
    while (listing->next(e)) {
      auto src = utils::open_file(e.ffn);
      std::string content(1 << 12, '\0');
      content.resize(src->read(content.data(), content.size()));
      read_back[fs::relative(e.ffn_zip.empty() ? e.ffn : e.ffn_zip, d.path()).string() +
                (e.is_in_zip ? ":" + e.ffn.substr(e.ffn_zip.size() + 1) : "")] = content;
    }
    EXPECT_EQ(read_back, c.want);
    Outcome again = rotate_here(d, T0);
    EXPECT_EQ(again.error, "");
    std::vector<std::string> nothing_to_do = {"move_to_glacier " + d / "data"};
    for (const auto& l : o.lines)
      if (l.starts_with("null mtime")) nothing_to_do.push_back(l);  // the directory stays
    EXPECT_EQ(again.lines, nothing_to_do);
    EXPECT_EQ(snapshot(d), c.want);
  }
}

// A recording archived under a distinct name is listed and read as a recording of its kind.
TEST(KoradirMoveToGlacier, DistinctMemberNameReadsAsARecording) {
  TempDir d;
  const std::string rec = R"({"t": 5, "k": "IORSH_DI_001", "v": 1})";
  make_zip(d / "g/data/2018-12.zip", {{"r.jsons", "{\"t\": 1, \"k\": \"other\", \"v\": 0}\n"}});
  write_file(d / "data/r.jsons", rec + "\n");
  set_mtime(d / "data/r.jsons", utc(2018, 12, 20));
  Outcome o = rotate_here(d, T0);
  EXPECT_EQ(o.error, "");
  std::set<std::string> listed;
  auto listing = koradir_list(d / "g");
  ListingEntry e;
  while (listing->next(e)) listed.insert(e.ffn);
  const std::string member = d / "g/data/2018-12.zip/r~2.jsons";
  EXPECT_EQ(listed.count(member), 1u);
  std::vector<std::string> got;
  for (const auto& v : collect(*signals::read(member))) got.push_back(to_json(v));
  EXPECT_EQ(got, std::vector<std::string>{rec});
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
// bytes mean the file is archived already, other bytes send the file under a distinct name. Names
// that are no UTF-8 are found again in the archive.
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
      // Other bytes under the name: the file goes under a distinct one.
      EXPECT_EQ(o.error, "");
      EXPECT_FALSE(fs::exists(d / ("data/" + name)));
      EXPECT_EQ(after[dest + name], "other");
      EXPECT_EQ(after[dest + name + "~2"], "data/" + name);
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

namespace {

// A folder on another file system than the temporary directory (/dev/shm), removed at the end;
// empty path when there is none.
struct OtherFs {
  std::string path;
  explicit OtherFs(const TempDir& d) {
    struct stat a {
    }, b{};
    if (stat("/dev/shm", &b) != 0 || stat(d.str().c_str(), &a) != 0 || a.st_dev == b.st_dev) return;
    char tmpl[] = "/dev/shm/koratest-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~OtherFs() {
    if (!path.empty()) fs::remove_all(path);
  }
};

// Files under `root` by relative name with their content (see snapshot).
std::map<std::string, std::string> snapshot_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).string();
    auto members = rel.ends_with(".zip") ? zip_contents(e.path().string()) : std::nullopt;
    if (members)
      for (const auto& [m, c] : *members) out[rel + ":" + m] = c;
    else
      out[rel] = read_file(e.path().string());
  }
  return out;
}

// The rotation's temporaries under `root`: libzip's "<archive>.XXXXXX" and a move's
// "_moving.<name>.XXXXXX".
std::set<std::string> temporaries(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (name.find(".zip.") != std::string::npos || name.starts_with("_moving."))
      out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// Holds a file open, from this process or from a child that opened it and waits until it is
// let go.
class Holder {
 public:
  Holder(const std::string& fn, int flags, bool child) {
    if (!child) {
      fd_ = open(fn.c_str(), flags);
      opened_ = fd_ >= 0;
      return;
    }
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      char c = open(fn.c_str(), flags) >= 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) == 1) {
        [[maybe_unused]] ssize_t n = read(go[0], &c, 1);  // until the parent lets go
      }
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 'n';
    opened_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    go_ = go[1];
  }
  ~Holder() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      close(go_);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool opened() const { return opened_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

}  // namespace

// A file that some process holds open for writing is neither archived nor moved: a line says
// so, the run succeeds, and a later run takes it. Seen by a lease and, where no lease can be
// had, in /proc; readers do not keep a file.
TEST(KoradirMoveToGlacier, FilesOpenForWritingAreLeftForALaterRun) {
  struct Case {
    const char* what;
    int flags;
    bool child;      // held by another process
    bool proc_only;  // writers told by /proc alone
    bool left;
  } cases[] = {
      {"open for appending here", O_WRONLY | O_APPEND, false, false, true},
      {"open for reading and writing here", O_RDWR, false, false, true},
      {"open for writing by another process", O_WRONLY, true, false, true},
      {"open for appending here, told by /proc", O_WRONLY | O_APPEND, false, true, true},
      {"open for reading and writing by another process, told by /proc", O_RDWR, true, true, true},
      {"open for reading by another process", O_RDONLY, true, false, false},
      {"open for reading here, told by /proc", O_RDONLY, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    put(d, "data/old.jsons", utc(2018, 5, 20));
    put(d, "data/mid.jsons", utc(2019, 5, 20));
    put(d, "data/other.jsons", utc(2018, 5, 21));
    const std::map<std::string, std::string> all_gone = {
        {"g/data/2018-05.zip:old.jsons", "data/old.jsons"},
        {"g/data/2019-05/mid.jsons", "data/mid.jsons"},
        {"g/data/2018-05.zip:other.jsons", "data/other.jsons"}};
    test_seams::set_proc_scan_only(c.proc_only);
    {
      Holder old(d / "data/old.jsons", c.flags, c.child);
      Holder mid(d / "data/mid.jsons", c.flags, c.child);
      ASSERT_TRUE(old.opened() && mid.opened());
      Outcome o = rotate_here(d, T0, false);
      EXPECT_EQ(o.error, "");
      if (c.left) {
        EXPECT_EQ(as_set(o.lines),
                  (std::set<std::string>{
                      "move_to_glacier " + d / "data",
                      d / "data/old.jsons" + " is open for writing; it is left for a later run",
                      d / "data/mid.jsons" + " is open for writing; it is left for a later run"}));
        EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{
                                   {"data/old.jsons", "data/old.jsons"},
                                   {"data/mid.jsons", "data/mid.jsons"},
                                   {"g/data/2018-05.zip:other.jsons", "data/other.jsons"}}));
      } else {
        EXPECT_EQ(o.lines, std::vector<std::string>{"move_to_glacier " + d / "data"});
        EXPECT_EQ(snapshot(d), all_gone);
      }
    }
    // Let go: the next run takes them.
    Outcome later = rotate_here(d, T0, false);
    test_seams::set_proc_scan_only(false);
    EXPECT_EQ(later.error, "");
    EXPECT_EQ(snapshot(d), all_gone);
  }
}

// A writer that opens the file for each line holds nothing open between lines: a file modified
// within the last minute stays for a later run.
TEST(KoradirMoveToGlacier, FilesChangedWithinTheLastMinuteAreLeftForALaterRun) {
  TempDir d;
  write_file(d / "data/fresh.jsons", "fresh");
  double now = static_cast<double>(time(nullptr));
  double t = now + ZIP_SPAN + 10 * DAY;  // old enough for its archive by t
  Outcome o = rotate_here(d, t, false);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.lines, (std::vector<std::string>{
                         "move_to_glacier " + d / "data",
                         d / "data/fresh.jsons" +
                             " changed within the last minute; it is left for a later run"}));
  EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{{"data/fresh.jsons", "fresh"}}));
  // Two minutes on (its time set back), the next run takes it.
  set_mtime(d / "data/fresh.jsons", now - 120);
  o = rotate_here(d, t, false);
  EXPECT_EQ(o.error, "");
  auto after = snapshot(d);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after.begin()->first.ends_with(".zip:fresh.jsons")) << after.begin()->first;
}

// A power cut must not find the sources deleted and their copies not on the disk: the month
// archive and then its folder (or a moved file's new folder) are flushed before the first
// source is deleted.
TEST(KoradirMoveToGlacier, CopiesAreFlushedBeforeTheFirstDeletion) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&, const std::string&)> setup;
    bool across;
    std::vector<std::string> flushed;  // in order, relative to the glacier
    const char* deleted;               // the first file deleted, relative to the data folder
  } cases[] = {
      {"new members",
       [](const TempDir& d, const std::string&) { put(d, "data/a", utc(2018, 5, 20)); },
       false,
       {"2018-05.zip", ""},
       "a"},
      {"members of an earlier run",
       [](const TempDir& d, const std::string& g) {
         put(d, "data/a", utc(2018, 5, 20));
         make_zip(g + "/2018-05.zip", {{"a", "data/a"}});
       },
       false,
       {"2018-05.zip", ""},
       "a"},
      {"a move onto another file system",
       [](const TempDir& d, const std::string&) { put(d, "data/a", utc(2019, 5, 20)); },
       true,
       {"2019-05"},
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    OtherFs other(d);
    if (c.across && other.path.empty()) continue;
    const std::string root = c.across ? other.path : d / "g";
    const std::string glacier = root + "/data/";
    c.setup(d, glacier);
    std::vector<std::string> ops;
    test_seams::set_step_hook([&](std::string_view step, const std::string& fn) {
      if (step == "fsync" || step == "unlink") ops.push_back(std::string(step) + " " + fn);
    });
    Outcome o = rotate(d / "data", d.str() + "/", root, T0);
    test_seams::set_step_hook({});
    EXPECT_EQ(o.error, "");
    std::vector<std::string> want;
    for (const auto& f : c.flushed) want.push_back("fsync " + glacier + f);
    std::string first_deletion = "unlink " + d / "data/" + c.deleted;
    want.push_back(first_deletion);
    auto end = std::find_if(ops.begin(), ops.end(),
                            [](const std::string& op) { return op.starts_with("unlink "); });
    ASSERT_NE(end, ops.end());
    std::vector<std::string> until_deletion(ops.begin(), end + 1);
    for (auto& op : want)
      if (op.ends_with("/")) op.pop_back();  // the archive's folder
    EXPECT_EQ(until_deletion, want);
  }
}

// A linked file in a data folder is listed with the file it links to, and checked the same
// way while it is archived or copied: the link goes, the file it names stays.
TEST(KoradirMoveToGlacier, LinkedFilesAreCheckedAsTheyAreListed) {
  struct Case {
    const char* what;
    double mtime;
    bool across;
    const char* where;  // relative to the glacier
  } cases[] = {
      {"into the month archive", utc(2018, 5, 20), false, "2018-05.zip:f.jsons"},
      {"into a month folder on another file system", utc(2019, 5, 20), true, "2019-05/f.jsons"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    OtherFs other(d);
    if (c.across && other.path.empty()) continue;
    const std::string root = c.across ? other.path : d / "g";
    write_file(d / "elsewhere/f.jsons", "linked");
    set_mtime(d / "elsewhere/f.jsons", c.mtime);
    fs::create_directories(d / "data");
    fs::create_symlink(d / "elsewhere/f.jsons", d / "data/f.jsons");
    Outcome o = rotate(d / "data", d / "data", root, T0);
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "data/f.jsons")));
    EXPECT_EQ(read_file(d / "elsewhere/f.jsons"), "linked");
    auto got = snapshot_of(root);
    got.erase("elsewhere/f.jsons");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{c.where, "linked"}}));
  }
}

// A program that removes temporaries on SIGINT and SIGTERM (koratool) leaves none of the
// rotation's behind when such a signal ends a run while the month archive is written or a file
// is copied onto another file system, and loses no file.
TEST(KoradirMoveToGlacier, SignalsLeaveNoTemporaryBehind) {
  struct Case {
    const char* what;
    const char* step;
    int sig;
    bool across;
  } cases[] = {
      {"SIGTERM while the archive is written", "writing", SIGTERM, false},
      {"SIGINT while the archive is written", "writing", SIGINT, false},
      {"SIGTERM while a file is copied across", "copying", SIGTERM, true},
      {"SIGINT while a file is copied across", "copying", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    OtherFs other(d);
    if (c.across && other.path.empty()) continue;
    const std::string root = c.across ? other.path : d / "g";
    put(d, "data/old", utc(2018, 5, 20));
    put(d, "data/mid", utc(2019, 5, 20));
    make_zip(root + "/2018-05.zip", {{"earlier", "earlier"}});
    auto data_before = snapshot_of(d / "data");
    pid_t pid = fork();
    if (pid == 0) {
      koralib::remove_temporary_files_on_signals();
      test_seams::set_step_hook([&](std::string_view step, const std::string&) {
        if (step == c.step) raise(c.sig);
      });
      try {
        koradir_move_to_glacier(d / "data", d / "data", root, T0, false, false,
                                [](const std::string&) {});
      } catch (...) {
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_EQ(temporaries(root), std::set<std::string>{});
    // Every file is where it was or where it went, whole.
    auto data_after = snapshot_of(d / "data");
    auto glacier = snapshot_of(root);
    EXPECT_EQ(glacier["2018-05.zip:earlier"], "earlier");
    for (const auto& [name, content] : data_before) {
      bool there = data_after.count(name) || glacier["2019-05/" + name] == content ||
                   glacier["2018-05.zip:" + name] == content;
      EXPECT_TRUE(there) << name;
    }
  }
}

// Temporaries that a killed run (kill -9) left are removed by a later run once nothing has
// written to them for an hour; a younger one may be a run's own and stays.
TEST(KoradirMoveToGlacier, TemporariesOfAKilledRunGoOnALaterRun) {
  struct Case {
    const char* what;
    const char* step;
    bool across;
  } cases[] = {
      {"killed while the archive is written", "writing", false},
      {"killed while a file is copied across", "copying", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    OtherFs other(d);
    if (c.across && other.path.empty()) continue;
    const std::string root = c.across ? other.path : d / "g";
    put(d, "data/old", utc(2018, 5, 20));
    put(d, "data/mid", utc(2019, 5, 20));
    pid_t pid = fork();
    if (pid == 0) {
      test_seams::set_step_hook([&](std::string_view step, const std::string&) {
        if (step == c.step) raise(SIGKILL);
      });
      try {
        koradir_move_to_glacier(d / "data", d.str() + "/", root, T0, false, false,
                                [](const std::string&) {});
      } catch (...) {
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto left = temporaries(root);
    ASSERT_EQ(left.size(), 1u);
    const std::string tmp = root + "/" + *left.begin();

    // Too young to be sure of: it stays.
    Outcome o = rotate(d / "data", d.str() + "/", root, T0, false);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(fs::exists(tmp));
    // An hour and more on, it goes.
    set_mtime(tmp, static_cast<double>(time(nullptr)) - 2 * 3600);
    o = rotate(d / "data", d.str() + "/", root, T0, false);
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(fs::exists(tmp));
    std::string line = "removing " + tmp + ", left behind by an interrupted run";
    EXPECT_NE(std::find(o.lines.begin(), o.lines.end(), line), o.lines.end()) << line;
    auto glacier = snapshot_of(root);
    EXPECT_EQ(glacier["data/2018-05.zip:old"], "data/old");
    EXPECT_EQ(glacier["data/2019-05/mid"], "data/mid");
  }
}

// Only the rotation's own temporaries go, by name and age, in the glacier and its month
// folders, whether a rotation or a restoring comes next.
TEST(KoradirMoveToGlacier, StaleTemporariesAreKnownByNameAndAge) {
  struct Case {
    const char* name;  // relative to the temporary directory
    double age;        // seconds since it was last written
    bool removed;
    bool restore;  // a restoring comes next, not a rotation
  } cases[] = {
      {"g/data/2018-05.zip.a1B2c3", 2 * 3600, true, false},
      {"g/data/2018-05.zip.a1B2c3", 600, false, false},
      {"g/data/2019-05/_moving.f.jsons.Xy12ab", 2 * 3600, true, false},
      {"g/data/_moving.f.jsons.Xy12ab", 2 * 3600, true, false},
      {"g/data/_moving.f.jsons.Xy12ab", 2 * 3600, true, true},
      {"g/data/2019-05/_moving.f.jsons.Xy12ab", 2 * 3600, true, true},
      {"g/data/2018-05.zip.bak", 2 * 3600, false, false},
      {"g/data/notes.zip.a1B2c3", 2 * 3600, false, false},
      {"g/data/2019-05/_private.Xy12ab", 2 * 3600, false, false},
      {"g/data/2019-05/_moving.f.jsons.Xy12a", 2 * 3600, false, false},
      {"data/_moving.f.jsons.Xy12ab", 2 * 3600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.restore ? " (restoring)" : ""));
    TempDir d;
    fs::create_directories(d / "data");
    fs::create_directories(d / "g/data/2019-05");
    write_file(d / c.name, "partial");
    set_mtime(d / c.name, static_cast<double>(time(nullptr)) - c.age);
    Outcome o =
        c.restore ? capture([&](const Printer& p) { koradir_deglacierize(d / "g/data", false, p); })
                  : rotate_here(d, T0, false);
    EXPECT_EQ(o.error, "");
    std::string line = "removing " + d / c.name + ", left behind by an interrupted run";
    EXPECT_EQ(std::count(o.lines.begin(), o.lines.end(), line), c.removed ? 1 : 0);
    if (c.removed) {
      EXPECT_EQ(temporaries(d / "g"), std::set<std::string>{});
    } else if (!c.restore) {
      EXPECT_TRUE(fs::exists(d / c.name));
    }
  }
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

// Restoring takes the rotation's lock: while a rotation of the glacier runs, restoring it stops
// at once (koratool with status 1) and moves nothing; while a restoring runs, so does a rotation.
TEST(KoradirDeglacierize, HoldsTheRotationLock) {
  TempDir d;
  put(d, "data/mid", utc(2019, 5, 20));
  put(d, "g/data/2019-04/a", utc(2019, 4, 2));
  const std::string g = d / "g/data";
  const std::string busy =
      "another rotation of " + g + " is running (process " + std::to_string(getpid()) + ")";
  std::vector<Outcome> refused;
  std::vector<testutil::RunResult> tool;
  std::map<std::string, std::string> during;
  bool inside = false;
  test_seams::set_step_hook([&](std::string_view step, const std::string& fn) {
    if (step != "locked" || fn != g || inside) return;
    inside = true;
    refused.push_back(capture([&](const Printer& p) { koradir_deglacierize(g, true, p); }));
    refused.push_back(
        capture([&](const Printer& p) { koradir_deglacierize_one(g, "2019-04", true, p); }));
    tool.push_back(testutil::run({KORATOOL_PATH, "deglacier", g}));
    tool.push_back(testutil::run({KORATOOL_PATH, "deglacier", g, "2019-04"}));
    during = snapshot(d);
    during.erase("g/data/_rotation.lock");
    inside = false;
  });
  Outcome first = rotate_here(d, T0);
  EXPECT_EQ(first.error, "");
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& o : refused) {
    EXPECT_NE(o.error.find(busy), std::string::npos) << o.error;
    EXPECT_TRUE(o.lines.empty());
  }
  for (const auto& r : tool) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(busy), std::string::npos) << r.err;
  }
  EXPECT_EQ(during, (std::map<std::string, std::string>{{"data/mid", "data/mid"},
                                                        {"g/data/2019-04/a", "g/data/2019-04/a"}}));

  // The other way round: a rotation while a restoring runs.
  put(d, "data/mid2", utc(2019, 5, 21));
  Outcome rotation;
  test_seams::set_step_hook([&](std::string_view step, const std::string& fn) {
    if (step != "locked" || fn != g || inside) return;
    inside = true;
    rotation = rotate_here(d, T0);
    inside = false;
  });
  Outcome restoring = capture([&](const Printer& p) { koradir_deglacierize(g, false, p); });
  test_seams::set_step_hook({});
  EXPECT_EQ(restoring.error, "");
  EXPECT_NE(rotation.error.find(busy), std::string::npos) << rotation.error;
  EXPECT_EQ(snapshot(d), (std::map<std::string, std::string>{{"data/mid2", "data/mid2"},
                                                             {"g/data/mid", "data/mid"},
                                                             {"g/data/a", "g/data/2019-04/a"}}));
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
