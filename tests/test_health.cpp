// Actuator health across an archive: the actuators of a structure, delays measured across the
// files of an archive as one load, the summary cache, and agreement with koratool response.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "analysis/archive_files.h"
#include "analysis/health.h"
#include "analysis/health_summary.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "testutil.h"

using namespace tracelens::health;
using tracelens::scan::recordings_under;
using koralib::Map;
using koralib::Value;
using testutil::TempDir;
using testutil::write_file;

namespace {

std::string rec(const char* k, double t, int v) {
  return fmt::format(R"({{"type": "value_integer", "k": "{}", "v": {}, "t": {}}})", k, v,
                     koralib::float_repr(t)) +
         "\n";
}

const std::vector<Actuator> VALVE = {{"Valve", "CMD", "CLOSED", true}};

Options quiet(const std::string& cache) {
  Options o;
  o.cache_dir = cache;
  o.threads = 2;
  return o;
}

}  // namespace

TEST(Health, ActuatorsOfAStructure) {
  Map s{
      {"Door", Map{{"_name", "Door"}, {"sig_open", "DO1"}, {"sig_is_closed", "DI1"}}},
      {"Gate", Map{{"sig_open", "DO2"}, {"sig_is_closed", Value()}, {"sigs_is_open", koralib::List{"DI2", "DI3"}}}},
      {"NoFeedback", Map{{"sig_open", "DO4"}, {"sigs_is_open", koralib::List{}}}},
      {"NoCommand", Map{{"sig_is_closed", "DI5"}}},
      {"Both", Map{{"sig_open", "DO6"}, {"sig_is_closed", "DI6"}, {"sigs_is_open", koralib::List{"DI7"}}}},
      {"version", Value(3)},
  };
  auto acts = actuators(s);
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[0].name, "Door");
  EXPECT_EQ(acts[0].feedback, "DI1");
  EXPECT_TRUE(acts[0].feedback_closed);
  EXPECT_EQ(acts[1].name, "Gate");
  EXPECT_EQ(acts[1].feedback, "DI3");  // the last of sigs_is_open, since sig_is_closed has none
  EXPECT_FALSE(acts[1].feedback_closed);
  EXPECT_EQ(acts[2].feedback, "DI6");
}

TEST(Health, PercentileInterpolatesBetweenRanks) {
  EXPECT_DOUBLE_EQ(percentile({1, 2, 3, 4}, 50), 2.5);
  EXPECT_DOUBLE_EQ(percentile({1, 2, 3, 4}, 90), 3.7);
  EXPECT_DOUBLE_EQ(percentile({5}, 90), 5);
  // Delays in the recorder's 0.1 s steps: the median between the steps follows a shift of the
  // distribution smoothly where the plain median jumps a whole step.
  EXPECT_NEAR(*grouped_median({{0.3, 50}, {0.4, 50}}), 0.35, 1e-12);
  EXPECT_NEAR(*grouped_median({{0.3, 49}, {0.4, 51}}), 0.35 + 0.1 / 51, 1e-12);
  EXPECT_NEAR(*grouped_median({{0.3, 30}, {0.4, 40}, {0.5, 30}}), 0.4, 1e-12);
  EXPECT_EQ(grouped_median({{0.7, 3}}), 0.7);
  EXPECT_EQ(grouped_median({}), std::nullopt);
}

// An opening whose answer lies in the next file counts; one without an answer within the
// time-out is a miss; edges belong to the local day of their time; a damaged file counts up to
// its damage.
TEST(Health, DelaysAcrossFilesMissesAndDays) {
  testutil::ScopedTz tz("UTC");
  TempDir d, cache;
  const double day = 1717372800;  // 2024-06-03 00:00 UTC
  write_file(d / "a/1.jsons", rec("CMD", day - 100, 0) + rec("CLOSED", day - 100, 1) +
                                  rec("CMD", day - 10, 1));  // opens 10 s before midnight
  write_file(d / "a/2.jsons", rec("CLOSED", day + 2, 0) +     // answered 12 s later
                                  rec("CMD", day + 60, 0) + rec("CLOSED", day + 60.5, 1) +
                                  rec("CMD", day + 100, 1));  // never answered: a miss
  write_file(d / "b/3.jsons.xz", "");  // an empty recording counts for nothing
  Options o = quiet(cache.str());
  o.timeout = 15;
  auto res = health(recordings_under({d / "a", d / "b"}), VALVE, o);
  ASSERT_EQ(res.rows.size(), 2u);
  EXPECT_EQ(res.rows[0].period, "2024-06-02");
  EXPECT_EQ(res.rows[0].open.edges, 1);
  EXPECT_EQ(res.rows[0].open.missing, 0);
  EXPECT_DOUBLE_EQ(*res.rows[0].open.median, 12);
  EXPECT_EQ(res.rows[1].period, "2024-06-03");
  EXPECT_EQ(res.rows[1].open.edges, 1);
  EXPECT_EQ(res.rows[1].open.missing, 1);
  EXPECT_EQ(res.rows[1].open.median, std::nullopt);
  EXPECT_EQ(res.rows[1].close.edges, 1);
  EXPECT_DOUBLE_EQ(*res.rows[1].close.max, 0.5);
  // With a shorter time-out the late answer is a miss too; by week both days are one period.
  o.timeout = 5;
  o.by_week = true;
  res = health(recordings_under({d / "a"}), VALVE, o);
  ASSERT_EQ(res.rows.size(), 2u);  // 2024-06-02 is a Sunday: the week before
  EXPECT_EQ(res.rows[0].period, "2024-W22");
  EXPECT_EQ(res.rows[0].open.missing, 1);
  EXPECT_EQ(res.rows[1].period, "2024-W23");

  // The second file cut off after its closing: the opening after the cut is not seen.
  std::string second = testutil::read_file(d / "a/2.jsons");
  write_file(d / "a/2.jsons", second.substr(0, second.rfind("{")) + "{\"type\": \"val");
  o = quiet(cache.str());
  o.timeout = 15;
  res = health(recordings_under({d / "a"}), VALVE, o);
  ASSERT_EQ(res.damages.size(), 1u);
  EXPECT_EQ(res.damages[0].fn, d / "a/2.jsons");
  ASSERT_EQ(res.rows.size(), 2u);
  EXPECT_EQ(res.rows[1].open.edges, 0);
  EXPECT_EQ(res.rows[1].close.edges, 1);
}

// A second run takes every unchanged file from the cache and reads a changed one again; the
// results are the same as without the cache.
TEST(Health, CacheReadsOnlyWhatChanged) {
  TempDir d, cache;
  for (int i = 0; i < 4; ++i) {
    std::string text;
    for (int k = 0; k < 20; ++k) {
      double t = 1000 + i * 1000 + k * 40;
      text += rec("CMD", t, 1) + rec("CLOSED", t + 0.5 + i * 0.1, 0) + rec("CMD", t + 20, 0) +
              rec("CLOSED", t + 20.3, 1);
    }
    write_file(d / fmt::format("{}.jsons", i), text);
  }
  auto files = recordings_under({d.str()});
  auto first = health(files, VALVE, quiet(cache.str()));
  EXPECT_EQ(first.files_read, 4u);
  auto second = health(files, VALVE, quiet(cache.str()));
  EXPECT_EQ(second.files_read, 0u);
  ASSERT_EQ(second.rows.size(), first.rows.size());
  EXPECT_EQ(second.rows[0].open.edges, first.rows[0].open.edges);
  EXPECT_EQ(second.rows[0].open.median, first.rows[0].open.median);
  // Changed: same size, other content and time.
  std::string two = testutil::read_file(d / "2.jsons");
  std::replace(two.begin(), two.end(), '5', '6');
  write_file(d / "2.jsons", two);
  auto third = health(files, VALVE, quiet(cache.str()));
  EXPECT_EQ(third.files_read, 1u);
  Options none = quiet(cache.str());
  none.use_cache = false;
  auto fresh = health(files, VALVE, none);
  EXPECT_EQ(fresh.files_read, 4u);
  EXPECT_EQ(fresh.rows[0].open.median, third.rows[0].open.median);
  EXPECT_EQ(fresh.rows[0].open.p90, third.rows[0].open.p90);
  // A cache entry that is garbage is read again, not trusted.
  for (const auto& e : std::filesystem::directory_iterator(cache.path()))
    write_file(e.path().string(), "garbage");
  EXPECT_EQ(health(files, VALVE, quiet(cache.str())).files_read, 4u);
}

// Over the demo plant's recordings, each actuator's delays agree with koratool response over
// the same files, edge for edge.
TEST(Health, AgreesWithKoratoolResponse) {
  testutil::ScopedTz tz("Europe/Prague");
  TempDir d, cache;
  auto sim = testutil::run({SIMULATE_PLANT_PATH, "--span=3h", "--end=1717444800",
                            "--formats=jsons,msgpack,jsons.xz", "--xz-preset=0", d / "rec"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  auto files = recordings_under({d / "rec"});
  std::sort(files.begin(), files.end());  // their names are their start times
  ASSERT_EQ(files.size(), 3u);
  auto structure = plant_structure(std::string(KORA_SOURCE_DIR) + "/demo/korasys/set/structure.hjson",
                                   {}, {}, {});
  auto acts = actuators(structure);
  ASSERT_GE(acts.size(), 10u);
  auto res = health(files, acts, quiet(cache.str()));
  for (size_t i = 0; i < acts.size(); ++i) {
    SCOPED_TRACE(acts[i].name);
    // A unit driven by two pulses is measured from each pulse, which response does not do
    // (UnitDrivenByTwoCommands holds it).
    if (!acts[i].close_command.empty()) continue;
    for (bool opening : {true, false}) {
      std::string answer = opening == acts[i].feedback_closed ? "falling" : "rising";
      std::vector<std::string> argv = {KORATOOL_PATH, "response", "--command=" + acts[i].command,
                                       "--feedback=" + acts[i].feedback,
                                       std::string("--edge=") + (opening ? "rising" : "falling"),
                                       "--feedback-edge=" + answer, "--timeout=10"};
      argv.insert(argv.end(), files.begin(), files.end());
      auto r = testutil::run(argv, "", "", {"TZ=Europe/Prague"});
      ASSERT_EQ(r.status, 0) << r.err;
      // Delays per day as koratool gives them.
      std::map<std::string, std::vector<double>> delays;
      std::map<std::string, std::pair<int64_t, int64_t>> counts;
      for (const auto& line : testutil::lines(r.out)) {
        Value v = koralib::parse_json(line);
        if (!v.get("t")) continue;
        auto s = static_cast<time_t>(v.get("t")->as_number());
        std::tm tm{};
        localtime_r(&s, &tm);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
        ++counts[day].first;
        if (v.get("delay")->is_none())
          ++counts[day].second;
        else
          delays[day].push_back(v.get("delay")->as_number());
      }
      for (const auto& row : res.rows) {
        if (row.actuator != i) continue;
        const DelayStats& st = opening ? row.open : row.close;
        EXPECT_EQ(st.edges, counts[row.period].first) << row.period;
        EXPECT_EQ(st.missing, counts[row.period].second) << row.period;
        auto& v = delays[row.period];
        std::sort(v.begin(), v.end());
        if (!v.empty()) {
          EXPECT_EQ(st.median, percentile(v, 50));
          EXPECT_EQ(st.max, v.back());
        }
        counts.erase(row.period);
      }
      // No day of koratool's is left out.
      for (const auto& [day, c] : counts) EXPECT_EQ(c.first, 0) << day;
    }
  }
  // koratool health says the same.
  auto json = testutil::run({KORATOOL_PATH, "health", "--format=json",
                             "--structure-hjson=" + std::string(KORA_SOURCE_DIR) +
                                 "/demo/korasys/set/structure.hjson",
                             "--no-cache", d / "rec"},
                            "", "", {"TZ=Europe/Prague"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(testutil::lines(json.out).size(), res.rows.size());
}

TEST(HealthSummary, EncodedSummariesComeBackExactly) {
  Summary s;
  s.first_t = 1717372800.123456;
  s.last_t = 1717376399.9;
  s.records = 12345;
  s.signals.push_back({"IORSH_DO_017", {1717372800.1, 1717372801.7, 1717372801.7000001}, {0, 1, -3.5}});
  s.signals.push_back({"IORSH_DI_012", {1717372802}, {2e15}});
  s.damaged = true;
  s.last_good_t = 1717376399.9;
  s.damage = {"x.jsons", 0, 123, 45, "invalid JSON", 12344, s.last_good_t};
  auto back = decode(encode(s, "key"), "key");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first_t, s.first_t);
  EXPECT_EQ(back->records, s.records);
  ASSERT_EQ(back->signals.size(), 2u);
  EXPECT_EQ(back->signals[0].t, s.signals[0].t);
  EXPECT_EQ(back->signals[0].v, s.signals[0].v);
  EXPECT_EQ(back->signals[1].v, s.signals[1].v);
  EXPECT_EQ(back->damage.line, 45u);
  EXPECT_EQ(back->damage.message, "invalid JSON");
  EXPECT_FALSE(decode(encode(s, "key"), "other key"));
  EXPECT_FALSE(decode(encode(s, "key").substr(0, 30), "key"));
}

// Files that overlap load as one: a record the same as one already taken counts once, whatever
// its order among the records of its time, and a damaged partial copy's break does not cut the
// whole file's series, whichever of the two comes first.
TEST(Health, OverlappingFilesLoadAsOne) {
  TempDir d, cache;
  // The command's last records share a time: it rises and falls again at 130.
  std::string whole = rec("CMD", 100, 0) + rec("CLOSED", 100, 1) + rec("CMD", 110, 1) +
                      rec("CLOSED", 110.5, 0) + rec("CMD", 120, 0) + rec("CLOSED", 120.3, 1) +
                      rec("CMD", 130, 1) + rec("CMD", 130, 0);
  write_file(d / "one/w.jsons", whole);
  write_file(d / "two/w.jsons", whole);
  auto once = health(recordings_under({d / "one"}), VALVE, quiet(cache.str()));
  auto twice = health(recordings_under({d / "one", d / "two"}), VALVE, quiet(cache.str()));
  ASSERT_EQ(once.rows.size(), 1u);
  ASSERT_EQ(twice.rows.size(), 1u);
  EXPECT_EQ(once.rows[0].open.edges, 2);
  EXPECT_EQ(twice.rows[0].open.edges, once.rows[0].open.edges);
  EXPECT_EQ(twice.rows[0].close.edges, once.rows[0].close.edges);

  // The copy is cut after the opening: the whole file's closing at 120 still counts.
  std::string cut = whole.substr(0, whole.find("{", whole.find("110.5"))) + "{\"type\": \"va";
  for (const char* copy : {"a.jsons", "z.jsons"}) {  // before and after w.jsons in name order
    SCOPED_TRACE(copy);
    TempDir e;
    write_file(e / "w.jsons", whole);
    write_file(e / copy, cut);
    auto res = health(recordings_under({e.str()}), VALVE, quiet(cache.str()));
    ASSERT_EQ(res.damages.size(), 1u);
    ASSERT_EQ(res.rows.size(), 1u);
    EXPECT_EQ(res.rows[0].close.edges, once.rows[0].close.edges);
    EXPECT_EQ(res.rows[0].close.missing, 0);
    EXPECT_EQ(res.rows[0].close.max, once.rows[0].close.max);
  }
  // Where no file goes on through the damage, the series break there: a file that begins
  // after it does not make the command fall from the value it had before the break.
  TempDir f;
  write_file(f / "c.jsons", cut);
  write_file(f / "n.jsons", rec("CMD", 120, 0) + rec("CLOSED", 120.3, 1));
  auto alone = health(recordings_under({f.str()}), VALVE, quiet(cache.str()));
  ASSERT_EQ(alone.rows.size(), 1u);
  EXPECT_EQ(alone.rows[0].close.edges, 0);
}

// A unit driven by two pulses (a mixer's door: sig_open and sig_close) opens and closes on
// their rising edges; each is answered when the feedback shows it open or closed, before the
// other command's next pulse and within the time-out.
TEST(Health, UnitDrivenByTwoCommands) {
  Map s{{"Door", Map{{"sig_open", "OPEN"}, {"sig_close", "SHUT"}, {"sig_is_closed", "CLOSED"}}},
        {"Gate", Map{{"sig_open", "G"}, {"sig_close", Value()}, {"sig_is_closed", "GC"}}}};
  auto acts = actuators(s);
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].close_command, "SHUT");
  EXPECT_EQ(acts[1].close_command, "");
  TempDir d, cache;
  std::string text = rec("OPEN", 100, 0) + rec("SHUT", 100, 0) + rec("CLOSED", 100, 1) +
                     rec("OPEN", 110, 1) + rec("OPEN", 110.5, 0) + rec("CLOSED", 111.2, 0) +
                     rec("SHUT", 200, 1) + rec("SHUT", 200.5, 0) + rec("CLOSED", 203, 1) +
                     // Opened again, but closed before the door showed open: a miss.
                     rec("OPEN", 300, 1) + rec("OPEN", 300.5, 0) + rec("SHUT", 301, 1) +
                     rec("SHUT", 301.5, 0) + rec("CLOSED", 302, 0) +
                     // Not answered within the time-out: a miss.
                     rec("SHUT", 400, 1) + rec("SHUT", 400.5, 0) + rec("CLOSED", 450, 1);
  write_file(d / "door.jsons", text);
  Options o = quiet(cache.str());
  o.timeout = 10;
  auto res = health(recordings_under({d.str()}), {acts[0]}, o);
  ASSERT_EQ(res.rows.size(), 1u);
  const Row& r = res.rows[0];
  EXPECT_EQ(r.open.edges, 2);
  EXPECT_EQ(r.open.missing, 1);
  EXPECT_NEAR(*r.open.max, 1.2, 1e-9);
  EXPECT_EQ(r.close.edges, 3);
  // 200: 3 s; 301: the door shows closed still, 0 s; 400: a miss.
  EXPECT_EQ(r.close.missing, 1);
  EXPECT_NEAR(*r.close.max, 3, 1e-9);
  EXPECT_EQ(*r.close.median, 1.5);
}

// A run that reads nothing fails as the loading commands do, instead of reporting nothing.
TEST(Health, NothingReadFails) {
  TempDir d, cache;
  std::filesystem::create_directories(d / "empty");
  write_file(d / "bad/x.jsons", "garbage\n" + rec("CMD", 1, 1));
  for (const std::string& path : {d / "empty", d / "bad"}) {
    SCOPED_TRACE(path);
    std::string err = testutil::error_of(
        [&] { health(recordings_under({path}), VALVE, quiet(cache.str())); });
    EXPECT_EQ(err.rfind("no recording could be read", 0), 0u) << err;
  }
}

// The cache gives only what the recordings give: a damaged, forged-through-a-link or stale
// entry is read again and mended, and a cache folder that is not private is not used.
TEST(Health, CacheNeverServesWhatTheRecordingsDoNotSay) {
  TempDir d, cache;
  std::string text;
  for (int k = 0; k < 30; ++k) {
    double t = 1000 + k * 40;
    text += rec("CMD", t, 1) + rec("CLOSED", t + 0.5 + k % 3 * 0.1, 0) + rec("CMD", t + 20, 0) +
            rec("CLOSED", t + 20.3, 1);
  }
  write_file(d / "r.jsons", text);
  auto files = recordings_under({d.str()});
  Options none = quiet(cache.str());
  none.use_cache = false;
  const auto truth = health(files, VALVE, none);
  auto same = [&](const Result& r) {
    return r.rows.size() == 1 && r.rows[0].open.edges == truth.rows[0].open.edges &&
           r.rows[0].open.median == truth.rows[0].open.median &&
           r.rows[0].close.max == truth.rows[0].close.max;
  };
  ASSERT_TRUE(same(health(files, VALVE, quiet(cache.str()))));
  std::string entry;
  for (const auto& e : std::filesystem::directory_iterator(cache.path())) entry = e.path();
  const std::string good = testutil::read_file(entry);

  // Every single flipped bit is noticed: the entry is read again, never taken.
  for (size_t i = 0; i < good.size(); i += 7) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    EXPECT_FALSE(decode(bad, cache_key(files[0]))) << "byte " << i;
  }
  std::string flipped = good;
  flipped[good.size() / 2] ^= 4;
  write_file(entry, flipped);
  auto r = health(files, VALVE, quiet(cache.str()));
  EXPECT_TRUE(same(r));
  EXPECT_EQ(r.files_read, 1u);
  EXPECT_EQ(testutil::read_file(entry), good);  // mended

  // A link planted at the entry's name is replaced, not written through, nor read.
  std::filesystem::remove(entry);
  write_file(d / "victim", "keep");
  std::filesystem::create_symlink(d / "victim", entry);
  EXPECT_TRUE(same(health(files, VALVE, quiet(cache.str()))));
  EXPECT_EQ(testutil::read_file(d / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(entry));

  // A file put back with its old size and modification time (cp -p) is read again.
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  std::string other = text;
  std::replace(other.begin(), other.end(), '5', '7');
  write_file(d / "r.jsons", other);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, files[0].c_str(), times, 0), 0);
  r = health(files, VALVE, quiet(cache.str()));
  EXPECT_EQ(r.files_read, 1u);
  none.use_cache = false;
  EXPECT_EQ(r.rows[0].open.median, health(files, VALVE, none).rows[0].open.median);

  // A leftover of a killed run's entry writing goes once it is old; a fresh one stays.
  std::string old_tmp = cache / ".0123456789abcdef.sum.AbCdEf";
  std::string new_tmp = cache / ".0123456789abcdef.sum.ZyXwVu";
  write_file(old_tmp, "x");
  write_file(new_tmp, "x");
  timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_tmp.c_str(), long_ago, 0), 0);
  health(files, VALVE, quiet(cache.str()));
  EXPECT_FALSE(std::filesystem::exists(old_tmp));
  EXPECT_TRUE(std::filesystem::exists(new_tmp));
  // And, in the temporary folder, an old folder of a killed run without the cache.
  TempDir tmp;
  std::string left = tmp / "tracelens-health-AbCdEf";
  write_file(left + "/x.sum", "x");
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), long_ago, 0), 0);
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.str().c_str(), 1);
  health(files, VALVE, none);
  if (old_tmpdir) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(left));
}

// Where the cache folder cannot be made or is not the account's own, the run goes on without
// it; with no home, the cache is never put in a shared folder.
TEST(Health, RunsWithoutACacheFolderItCannotTrust) {
  TempDir d;
  write_file(d / "r.jsons", rec("CMD", 0, 0) + rec("CLOSED", 0, 1) + rec("CMD", 1, 1) +
                                 rec("CLOSED", 1.5, 0));
  auto files = recordings_under({d / "r.jsons"});
  write_file(d / "file", "");
  std::vector<std::string> dirs = {d / "file/cache"};  // cannot be made
  if (testutil::nobody()) {
    std::filesystem::create_directories(d / "theirs");
    testutil::give_to_nobody(d / "theirs", 0777);
    dirs.push_back(d / "theirs");
  }
  for (const auto& dir : dirs) {
    SCOPED_TRACE(dir);
    auto r = health(files, VALVE, quiet(dir));
    EXPECT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(health(files, VALVE, quiet(dir)).files_read, 1u);  // nothing kept
  }
  if (testutil::nobody()) EXPECT_TRUE(std::filesystem::is_empty(d / "theirs"));

  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v : {"HOME", "XDG_CACHE_HOME"}) {
    if (const char* e = std::getenv(v)) saved[v] = e;
    else saved[v] = std::nullopt;
    unsetenv(v);
  }
  std::string dflt = default_cache_dir();
  for (const auto& [v, e] : saved)
    if (e) setenv(v.c_str(), e->c_str(), 1);
  EXPECT_EQ(dflt.rfind("/tmp", 0), std::string::npos) << dflt;
}

// --by=span: one row per actuator over the whole window, its delays pooled over every day and
// beside them exactly the figures the health window shows for those days.
TEST(Health, BySpanHasTheWindowsFigures) {
  TempDir d, cache;
  const double day0 = 1717372800;  // 2024-06-03 00:00 UTC
  // Twenty days; the valve answers 0.1 s later each day, and misses one opening a day.
  for (int day = 0; day < 20; ++day) {
    double start = day0 + day * 86400.0 + 8 * 3600;
    std::string text = rec("CMD", start, 0) + rec("CLOSED", start, 1);
    for (int k = 1; k <= 5; ++k) {
      double t = start + k * 600;
      text += rec("CMD", t, 1);
      if (k != 5) text += rec("CLOSED", t + 0.5 + 0.1 * day, 0);
      text += rec("CMD", t + 60, 0) + rec("CLOSED", t + 60.2 + 0.01 * k, 1);
    }
    write_file(d / fmt::format("{:02d}.jsons", day), text);
  }
  const std::string hjson = d / "structure.hjson";
  write_file(hjson, R"({"Valve": {"sig_open": "CMD", "sig_is_closed": "CLOSED"}})");
  auto by_day = health(recordings_under({d.str()}), VALVE, quiet(cache.str()));
  auto shown = trends(by_day.rows, 0);  // the window at span "all"
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(shown[0].ratio);

  struct Case {
    std::vector<std::string> args;
    std::string period;
  };
  const Case cases[] = {
      {{}, "2024-06-03..2024-06-22"},
      {{"--from=1717372800", "--to=1719100800"}, "2024-06-03..2024-06-23"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {
        KORATOOL_PATH, "health", "--by=span", "--format=json", "--structure-hjson=" + hjson,
        "--no-cache"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(d.str());
    auto r = testutil::run(argv, "", "", {"TZ=UTC"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = testutil::lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    Value v = koralib::parse_json(lines[0]);
    EXPECT_EQ(v.get("period")->as_text(), c.period);
    EXPECT_EQ(v.get("recent")->as_number(), *shown[0].recent);
    EXPECT_EQ(v.get("early")->as_number(), *shown[0].early);
    EXPECT_EQ(v.get("ratio")->as_number(), *shown[0].ratio);
    const Value& open = *v.get("open");
    EXPECT_EQ(open.get("edges")->as_number(), shown[0].openings);
    EXPECT_EQ(open.get("missing")->as_number(), shown[0].open_misses);
    EXPECT_EQ(v.get("close")->get("edges")->as_number(), shown[0].closings);
    EXPECT_EQ(v.get("close")->get("missing")->as_number(), shown[0].close_misses);
    // The plain median of every opening of the span, as koratool response gives it.
    std::vector<double> all;
    for (int day = 0; day < 20; ++day)
      for (int k = 1; k < 5; ++k) {
        double t = day0 + day * 86400.0 + 8 * 3600 + k * 600;
        all.push_back(t + 0.5 + 0.1 * day - t);
      }
    std::sort(all.begin(), all.end());
    EXPECT_NEAR(open.get("median")->as_number(), percentile(all, 50), 1e-9);
    EXPECT_NEAR(open.get("max")->as_number(), all.back(), 1e-9);
  }
  // The usage names the new period.
  auto help = testutil::run({KORATOOL_PATH, "--help"});
  EXPECT_NE(help.out.find("or span:"), std::string::npos);
}

// A scan reports both of its stages: reading the files, then measuring them in time order, so
// that a scan from the cache does not seem to stand still at its last file.
TEST(Health, ProgressTellsReadingFromMeasuring) {
  TempDir d, cache;
  for (int i = 0; i < 3; ++i)
    write_file(d / fmt::format("{}.jsons", i),
               rec("CMD", 100 + i * 100, 0) + rec("CLOSED", 100 + i * 100, 1) +
                   rec("CMD", 110 + i * 100, 1) + rec("CLOSED", 110.5 + i * 100, 0));
  using Stage = tracelens::scan::Progress::Stage;
  std::vector<tracelens::scan::Progress> seen;
  Options o = quiet(cache.str());
  o.progress = [&](const tracelens::scan::Progress& p) { seen.push_back(p); };
  for (int run = 0; run < 2; ++run) {  // read, then from the cache
    SCOPED_TRACE(run);
    seen.clear();
    health(recordings_under({d.str()}), VALVE, o);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().stage, Stage::reading);
    EXPECT_EQ(seen.back().stage, Stage::measuring);
    EXPECT_EQ(seen.back().files_done, 3u);
    EXPECT_EQ(seen.back().files, 3u);
    // Measuring goes file by file, never back.
    size_t last = 0;
    for (const auto& p : seen)
      if (p.stage == Stage::measuring) {
        EXPECT_EQ(p.files_done, last + 1);
        last = p.files_done;
      }
  }
}

// A cancel is heard within a file, and a file left half read leaves nothing in the cache.
TEST(HealthSummary, CancelStopsWithinAFile) {
  TempDir d, cache;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += rec("CMD", 100 + i, i % 2);
  write_file(d / "long.jsons", text);
  std::atomic<bool> cancel{true};
  std::atomic<uint64_t> bytes{0};
  EXPECT_THROW(summarise(d / "long.jsons", bytes, &cancel), koralib::KoraError);
  EXPECT_EQ(summarise(d / "long.jsons", bytes).records, 20000u);
  SummaryStore store(cache.str(), true);
  EXPECT_THROW(store.summarise(d / "long.jsons", bytes, &cancel), koralib::KoraError);
  size_t entries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache.str()))
    entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 0u);
}
