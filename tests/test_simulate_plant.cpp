// The plant simulator behind the demo and the benchmark data: its recordings read back in every
// format, in time order, with the late water valve of every seventh batch, the same bytes for
// the same seed, and nothing written on bad arguments or a failed run. In live mode the present
// file grows in whole records, ends with a footer at a signal or after --duration, and holds the
// records of an ordinary run over the same time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "koralib/core/text.h"
#include "koralib/signals/deaggregate.h"
#include "koralib/signals/read.h"
#include "testutil.h"

using namespace koralib;
using testutil::TempDir;

namespace fs = std::filesystem;

namespace {

const std::string SIM = SIMULATE_PLANT_PATH;
// 3 June 2024, 22:00 in Prague: a fixed end keeps the runs comparable.
const std::string END = "1717444800";
const char* const TZ_ENV = "TZ=Europe/Prague";

testutil::RunResult simulate(std::vector<std::string> args) {
  args.insert(args.begin(), SIM);
  return testutil::run(args, {}, {}, {TZ_ENV});
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Value> records_of(const std::string& fn) {
  Reading r = signals::read(fn);
  return collect(*r);
}

// Two hours of the plant in two files (jsons) and ten busy minutes in every format, written
// once for all tests of this file.
class SimulatePlant : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto r =
        simulate({"--span=2h", "--end=" + END, "--formats=jsons", "--seed=5", *dir_ / "hours"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = simulate({"--span=10m", "--end=" + END, "--file-length=all", "--formats=all",
                  "--xz-preset=0", "--seed=3", "--name=rec", *dir_ / "all"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* SimulatePlant::dir_ = nullptr;

}  // namespace

TEST_F(SimulatePlant, WritesOneFileAnHourNamedByItsLocalStart) {
  EXPECT_EQ(files_in(*dir_ / "hours"), (std::vector<std::string>{"signals_20240603_200000.jsons",
                                                                 "signals_20240603_210000.jsons"}));
  EXPECT_EQ(files_in(*dir_ / "all"),
            (std::vector<std::string>{"rec.dat", "rec.jsons", "rec.jsons.xz", "rec.msgpack",
                                      "rec.msgpack.xz"}));
}

TEST_F(SimulatePlant, EveryFormatReadsBackAsTheSameRecords) {
  testutil::ScopedTz tz("Europe/Prague");  // the legacy file keeps local times
  const std::string base = *dir_ / "all/rec";
  std::vector<Value> jsons = records_of(base + ".jsons");
  ASSERT_GT(jsons.size(), 1000u);
  for (const char* ext : {".jsons.xz", ".msgpack", ".msgpack.xz"}) {
    std::vector<Value> other = records_of(base + ext);
    ASSERT_EQ(other.size(), jsons.size()) << ext;
    for (size_t i = 0; i < jsons.size(); ++i)
      ASSERT_EQ(other[i], jsons[i]) << ext << " record " << i;
  }

  // Header first, naming the analog inputs as aggregated; a footer last.
  const Map& header = jsons.front().as_map();
  EXPECT_EQ(header.at("type").as_text(), "header");
  EXPECT_EQ(header.at("t").as_number(), 1717444200.0);
  EXPECT_EQ(
      to_json(header.at("aggregated_keys")),
      R"(["IORSH_AI_00", "IORSH_AI_01", "IORSH_AI_02", "IORSH_AI_03", "IORSH_AI_04", "IORSH_AI_05", "IORSH_AI_06", "IORSH_AI_07"])");
  EXPECT_EQ(to_json(jsons.back()), R"({"type": "footer", "t": 1717444800.0})");

  // The first cycle records every signal, forced: 23 inputs, 30 outputs, 8 analog inputs.
  std::map<std::string, int> kinds, reasons;
  for (const auto& rec : jsons) {
    const Map& m = rec.as_map();
    ++kinds[m.at("type").as_text()];
    if (const Value* r = m.find("reason")) {
      ++reasons[r->as_text()];
      if (r->as_text() == "forced") {
        EXPECT_EQ(m.at("t").as_number(), 1717444200.0);
      }
    }
  }
  EXPECT_EQ(reasons["forced"], 61);
  EXPECT_EQ(kinds["value_float"] + kinds["range_float"], 0);  // raw counts are whole numbers
  EXPECT_GT(kinds["value_integer"], 61);
  for (const char* reason : {"change", "over_max", "under_min", "timeout"})
    EXPECT_GT(reasons[reason], 20) << reason;

  // The legacy file: the same value and range records, average rounded to a whole number.
  std::vector<Value> dat = records_of(base + ".dat");
  std::vector<const Map*> stored;
  for (const auto& rec : jsons)
    if (rec.as_map().at("type").as_text().rfind("value", 0) == 0 ||
        rec.as_map().at("type").as_text().rfind("range", 0) == 0)
      stored.push_back(&rec.as_map());
  ASSERT_EQ(dat.size(), stored.size());
  for (size_t i = 0; i < dat.size(); ++i) {
    const Map& d = dat[i].as_map();
    const Map& j = *stored[i];
    ASSERT_EQ(d.at("type"), j.at("type")) << i;
    ASSERT_EQ(d.at("k"), j.at("k")) << i;
    ASSERT_NEAR(d.at("t").as_number(), j.at("t").as_number(), 1e-6) << i;
    if (j.contains("v")) {
      ASSERT_EQ(d.at("v"), j.at("v")) << i;
    } else {
      ASSERT_EQ(d.at("min"), j.at("min")) << i;
      ASSERT_EQ(d.at("max"), j.at("max")) << i;
      ASSERT_EQ(d.at("avg").as_int(), std::llround(j.at("avg").as_number())) << i;
    }
  }
}

TEST_F(SimulatePlant, RecordsAreInTimeOrderAcrossFiles) {
  std::vector<std::string> fns;
  for (const auto& f : files_in(*dir_ / "hours")) fns.push_back(*dir_ / ("hours/" + f));
  Reading r = signals::read(fns);
  Value rec;
  double last = 0;
  size_t n = 0, headers = 0;
  while (r->next(rec)) {
    double t = rec.as_map().at("t").as_number();
    ASSERT_GE(t, last) << to_json(rec);
    last = t;
    ++n;
    if (rec.as_map().at("type").as_text() == "header") ++headers;
  }
  EXPECT_EQ(headers, 2u);
  EXPECT_EQ(last, 1717444800.0);
  EXPECT_GT(n, 20000u);

  // The deaggregated reading takes the files without an error record.
  Reading d = signals::read_deaggregated(fns);
  while (d->next(rec)) ASSERT_NE(rec.as_map().at("type").as_text(), "error") << to_json(rec);
}

// The water scale's discharge valve: its closed input falls some tenths of a second after the
// command rises, and about 4 s after it in every seventh batch.
TEST_F(SimulatePlant, EverySeventhWaterValveAnswersLate) {
  std::vector<double> rises, falls;
  for (const auto& f : files_in(*dir_ / "hours")) {
    for (const auto& rec : records_of(*dir_ / ("hours/" + f))) {
      const Map& m = rec.as_map();
      const Value* r = m.find("reason");
      if (!r || r->as_text() != "change") continue;
      const std::string& k = m.at("k").as_text();
      if (k == "IORSH_DO_017" && m.at("v").as_int() == 1) rises.push_back(m.at("t").as_number());
      if (k == "IORSH_DI_012" && m.at("v").as_int() == 0) falls.push_back(m.at("t").as_number());
    }
  }
  ASSERT_GE(rises.size(), 15u);
  std::vector<size_t> late;
  for (size_t i = 0; i < rises.size(); ++i) {
    auto f = std::lower_bound(falls.begin(), falls.end(), rises[i]);
    ASSERT_NE(f, falls.end());
    double delay = *f - rises[i];
    if (delay > 2) {
      EXPECT_NEAR(delay, 4.0, 0.45) << "batch " << i;
      late.push_back(i);
    } else {
      EXPECT_GE(delay, 0.25) << "batch " << i;
      EXPECT_LE(delay, 0.75) << "batch " << i;
    }
  }
  ASSERT_GE(late.size(), 2u);
  for (size_t i = 1; i < late.size(); ++i) EXPECT_EQ(late[i] - late[i - 1], 7u);
}

TEST_F(SimulatePlant, SameSeedSameBytes) {
  TempDir again;
  auto r = simulate({"--span=10m", "--end=" + END, "--file-length=all", "--formats=all",
                     "--xz-preset=0", "--seed=3", "--name=rec", again.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& f : files_in(*dir_ / "all"))
    EXPECT_TRUE(testutil::read_file(again / f) == testutil::read_file(*dir_ / ("all/" + f))) << f;

  // Another seed, another plant; the formats chosen do not change it.
  r = simulate({"--span=10m", "--end=" + END, "--file-length=all", "--formats=jsons", "--seed=4",
                "--name=other", again.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testutil::read_file(again / "other.jsons") ==
               testutil::read_file(again / "rec.jsons"));
}

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out(1);
  for (char c : line)
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  return out;
}

// koratool's dosings of the recordings in dir, one map of column to text per dosing.
std::vector<std::map<std::string, std::string>> dosings_of(const std::string& dir) {
  auto r = testutil::run(
      {KORATOOL_PATH, "dosings", "--no-cache", "--format=csv",
       "--structure-hjson=" + std::string(KORA_SOURCE_DIR) + "/demo/korasys/set/structure.hjson",
       dir},
      {}, {}, {TZ_ENV});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ls = testutil::lines(r.out);
  std::vector<std::map<std::string, std::string>> out;
  if (ls.empty()) return out;
  std::vector<std::string> head = split(ls[0], ',');
  for (size_t i = 1; i < ls.size(); ++i) {
    std::vector<std::string> cells = split(ls[i], ',');
    std::map<std::string, std::string> row;
    for (size_t j = 0; j < head.size() && j < cells.size(); ++j) row[head[j]] = cells[j];
    out.push_back(row);
  }
  return out;
}

// One column of one feeder's dosings, those with a value.
std::vector<double> column(const std::vector<std::map<std::string, std::string>>& ds,
                           const std::string& feeder, const std::string& col) {
  std::vector<double> out;
  for (const auto& d : ds)
    if (d.at("feeder") == feeder && !d.at(col).empty()) out.push_back(std::stod(d.at(col)));
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

}  // namespace

// Before the last --full-last the scales' weights are recorded beside the digital channels,
// so months of archive still hold every dosing; the other analog inputs come in the last part.
TEST(SimulatePlantArchive, ScalesAreRecordedBeforeTheFullPart) {
  TempDir d;
  auto r = simulate({"--span=2h", "--end=" + END, "--full-last=1h", "--seed=5", d.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> fs_ = files_in(d.str());
  ASSERT_EQ(fs_.size(), 2u);
  const std::vector<std::string> scales = {"IORSH_AI_00", "IORSH_AI_01", "IORSH_AI_02",
                                           "IORSH_AI_05"};
  const std::vector<std::string> others = {"IORSH_AI_03", "IORSH_AI_04", "IORSH_AI_06",
                                           "IORSH_AI_07"};
  for (size_t i = 0; i < 2; ++i) {
    std::map<std::string, int> n;
    for (const auto& rec : records_of(d / fs_[i])) {
      const Value* k = rec.as_map().find("k");
      if (k) ++n[k->as_text()];
    }
    for (const auto& k : scales) EXPECT_GT(n[k], 100) << fs_[i] << " " << k;
    for (const auto& k : others) EXPECT_EQ(n[k] > 0, i == 1) << fs_[i] << " " << k;
    EXPECT_GT(n["IORSH_DO_006"], 10) << fs_[i];
  }
  // The dosings of the first hour are all there.
  auto ds = dosings_of(d.str());
  EXPECT_GE(column(ds, "AggregateSilo1", "in_flight").size(), 10u);
}

// A worn gate closes late while the material keeps running: aggregate silo 2 lets more
// through after the cut than when new; the other silos stay as they were.
TEST_F(SimulatePlant, WornGateLetsMoreThroughAfterTheCut) {
  TempDir d;
  // A year of wear at 4 % a week: the gate answers about three times slower.
  auto r = simulate({"--span=2h", "--end=" + END, "--formats=jsons", "--seed=5", "--wear",
                     "--wear-from=2023-06-03 22:00", d.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto fresh = dosings_of(*dir_ / "hours"), worn = dosings_of(d.str());
  std::vector<double> a = column(fresh, "AggregateSilo2", "in_flight");
  std::vector<double> b = column(worn, "AggregateSilo2", "in_flight");
  ASSERT_GE(a.size(), 8u);
  ASSERT_GE(b.size(), 8u);
  EXPECT_GT(median(b), median(a) + 6) << median(a) << " kg new";
  EXPECT_NEAR(median(column(worn, "AggregateSilo1", "in_flight")),
              median(column(fresh, "AggregateSilo1", "in_flight")), 3);
}

// While cement silo 1 bridges, some of its dosings run at about a third of the flow, below
// half the silo's median; without bridging none does.
TEST_F(SimulatePlant, BridgingLowersTheCementFlow) {
  TempDir d;
  auto r = simulate(
      {"--span=2h", "--end=" + END, "--formats=jsons", "--seed=5", "--bridging=1", d.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (bool bridging : {false, true}) {
    std::vector<double> flow =
        column(dosings_of(bridging ? d.str() : *dir_ / "hours"), "CementSilo1", "flow");
    ASSERT_GE(flow.size(), 10u);
    double m = median(flow);
    size_t low = 0;
    for (double f : flow) {
      if (f >= m / 2) continue;
      ++low;
      EXPECT_GT(f, m / 5);
    }
    if (bridging)
      EXPECT_GE(low, 3u);
    else
      EXPECT_EQ(low, 0u);
  }
}

TEST(SimulatePlantArgs, BadInputExitsWithStatusTwoAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--span=3x"}, "--span: expected a positive number and a unit"},
      {{"--span=0h"}, "--span: expected a positive number and a unit"},
      {{"--span=h"}, "--span: expected"},
      {{"--end=yesterday"}, "--end: expected seconds since the epoch or a local date-time"},
      {{"--end=2024-13-01 10:00"}, "--end: expected"},
      {{"--file-length=0m"}, "--file-length: expected"},
      {{"--formats=xml"}, "--formats: unknown format 'xml'"},
      {{"--formats=jsons,,dat"}, "--formats: an empty format"},
      {{"--seed=-1"}, "--seed: expected a whole number"},
      {{"--xz-preset=10"}, "--xz-preset: expected a level 0 to 9"},
      {{"--name=a/b"}, "--name: expected a file name without '/'"},
      {{"--name=rec", "--span=2h"}, "--name: 'rec' gives two files the same name rec"},
      {{"--file-length=1s", "--span=1w"}, "at most 100000"},
      {{"--bogus"}, "simulate_plant"},
      {{"--duration=2s"}, "--duration: only with --live"},
      {{"--live", "--end=" + END}, "--end: not with --live"},
      {{"--live", "--duration=0s"}, "--duration: expected a positive number"},
      {{"--live", "--formats=jsons.xz"},
       "--formats: --live writes jsons, msgpack or jsons+msgpack"},
      {{"--live", "--formats=jsons+dat"}, "--formats: --live writes"},
      {{"--live", "--formats=jsons,msgpack"}, "--formats: --live writes"},
      {{"--live", "--file-length=all"}, "--file-length=all: --live then needs --span"},
      {{"--wear-from=2024-01-01 00:00"}, "--wear-from: only with --wear"},
      {{"--wear", "--wear-from=soon"}, "--wear-from: expected seconds since the epoch"},
      {{"--wear", "--wear-from=2030-01-01 00:00"}, "--wear-from: after the end of the span"},
      {{"--bridging=-1"}, "--bridging: expected a number of days"},
      {{"--live", "--bridging=1"}, "--bridging: not with --live"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::vector<std::string> args = c.args;
    if (c.args[0].rfind("--end", 0) != 0 && c.args[0] != "--live") args.push_back("--end=" + END);
    args.push_back(d / "out");
    auto r = simulate(args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_FALSE(fs::exists(d / "out")) << c.args[0];
  }
  auto r = simulate({});
  EXPECT_EQ(r.status, 2);
  r = simulate({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--file-length"), std::string::npos);
}

TEST(SimulatePlantArgs, EndAsLocalDateTime) {
  TempDir d;
  auto r = simulate({"--span=1m", "--end=2024-06-03 22:00", "--name=x", d.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::ScopedTz tz("Europe/Prague");
  EXPECT_EQ(to_json(records_of(d / "x.jsons").back()), R"({"type": "footer", "t": 1717444800.0})");
}

// A run that fails leaves no file behind, complete or not, and no temporary file.
TEST(SimulatePlantArgs, FailedRunLeavesNothing) {
  TempDir d;
  fs::create_directories(d / "out/rec.msgpack");
  auto r =
      simulate({"--span=1m", "--end=" + END, "--formats=jsons+msgpack", "--name=rec", d / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rec.msgpack: a directory of that name is in the way"), std::string::npos)
      << r.err;
  EXPECT_EQ(files_in(d / "out"), std::vector<std::string>{"rec.msgpack"});
}

// --------------------------------------------------------------------------- live mode

namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits for cond, checking every 20 ms; false when it has not come true within the bound
// (generous: the machine may be busy).
bool eventually(const std::function<bool()>& cond, double seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The simulator running in the background, its standard output in a file.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& out) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(out.c_str(), "w");
      if (!f || dup2(fileno(f), 1) < 0) _exit(127);
      putenv(const_cast<char*>(TZ_ENV));
      std::vector<char*> argv{const_cast<char*>(SIM.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    int st = 0;
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &st, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // Sends sig and waits for the exit: the exit status, or 128 + the signal that ended it.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
};

uintmax_t size_of(const std::string& fn) {
  std::error_code ec;
  uintmax_t n = fs::file_size(fn, ec);
  return ec ? 0 : n;
}

// The whole lines of a file as they are now, read back through a copy.
std::vector<Value> whole_lines_now(const std::string& fn, const TempDir& d) {
  std::string bytes = testutil::read_file(fn);
  bytes.resize(bytes.rfind('\n') + 1);
  testutil::write_file(d / "snapshot.jsons", bytes);
  return records_of(d / "snapshot.jsons");
}

// The checks that every finished live file passes: a header first naming the analog inputs, the
// file's first cycle forced, records in time order between the header and the footer, the
// analog inputs as range records only and the digital channels as value records.
void expect_live_file(const std::vector<Value>& recs) {
  ASSERT_GE(recs.size(), 63u);
  const Map& header = recs.front().as_map();
  const Map& footer = recs.back().as_map();
  ASSERT_EQ(header.at("type").as_text(), "header");
  ASSERT_EQ(footer.at("type").as_text(), "footer");
  EXPECT_EQ(
      to_json(header.at("aggregated_keys")),
      R"(["IORSH_AI_00", "IORSH_AI_01", "IORSH_AI_02", "IORSH_AI_03", "IORSH_AI_04", "IORSH_AI_05", "IORSH_AI_06", "IORSH_AI_07"])");
  double t0 = header.at("t").as_number(), last = t0;
  std::map<std::string, int> reasons;
  for (size_t i = 1; i + 1 < recs.size(); ++i) {
    const Map& m = recs[i].as_map();
    const std::string& type = m.at("type").as_text();
    const std::string& k = m.at("k").as_text();
    double t = m.at("t").as_number();
    ASSERT_GE(t, last) << to_json(recs[i]);
    last = t;
    if (k.rfind("IORSH_AI_", 0) == 0)
      EXPECT_EQ(type, "range_integer") << to_json(recs[i]);
    else
      EXPECT_EQ(type, "value_integer") << to_json(recs[i]);
    if (const Value* r = m.find("reason")) {
      ++reasons[r->as_text()];
      if (r->as_text() == "forced") {
        EXPECT_EQ(t, t0);
      }
    }
  }
  EXPECT_EQ(reasons["forced"], 61);
  EXPECT_GT(reasons["timeout"], 0);
  EXPECT_GE(footer.at("t").as_number(), last);
}

}  // namespace

// Running until a signal: the present so far at once, then the file grows in whole lines (and
// its MessagePack twin with it) until SIGINT or SIGTERM ends it with a footer and status 0.
TEST(SimulatePlantLive, GrowsInWholeRecordsUntilASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir d;
    const std::string jsons = d / "out/live.jsons", msgpack = d / "out/live.msgpack";
    double before = wall_now();
    Background sim({"--live", "--span=1m", "--formats=jsons+msgpack", "--name=live", d / "out"},
                   d / "stdout");
    ASSERT_TRUE(eventually([&] {
      return testutil::read_file(d / "stdout").find("live from here") != std::string::npos;
    })) << testutil::read_file(d / "stdout");
    double live = wall_now();

    // Up to now: whole lines from the header on, no footer yet.
    uintmax_t first = size_of(jsons);
    std::vector<Value> so_far = whole_lines_now(jsons, d);
    ASSERT_GT(so_far.size(), 61u);
    EXPECT_EQ(so_far.front().as_map().at("type").as_text(), "header");
    for (const auto& rec : so_far) ASSERT_NE(rec.as_map().at("type").as_text(), "footer");

    // It grows while the simulator runs, and whatever a reader finds reads back.
    ASSERT_TRUE(eventually([&] { return size_of(jsons) > first; }));
    ASSERT_TRUE(eventually([&] { return size_of(jsons) > first + 2000; }));
    EXPECT_TRUE(sim.running());
    EXPECT_GT(whole_lines_now(jsons, d).size(), so_far.size());

    EXPECT_EQ(sim.stop(sig), 0);
    double after = wall_now();
    std::vector<Value> recs = records_of(jsons);
    expect_live_file(recs);
    std::vector<Value> packed = records_of(msgpack);
    ASSERT_EQ(packed.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(packed[i], recs[i]) << i;

    // The times are the present: the file begins a minute before the start and ends at the stop.
    double t0 = recs.front().as_map().at("t").as_number();
    double t1 = recs.back().as_map().at("t").as_number();
    EXPECT_GE(t0, before - 60 - 0.1);
    EXPECT_LE(t0, live - 60);
    EXPECT_GE(t1, live);
    EXPECT_LE(t1, after + 0.1);
    EXPECT_NE(testutil::read_file(d / "stdout").find("1 file(s)"), std::string::npos);
  }
}

// --duration ends the run by itself; the file holds the very records that an ordinary run over
// the same time writes, so live mode keeps every recording rule.
TEST(SimulatePlantLive, DurationEndsItWithTheRecordsOfAnOrdinaryRun) {
  TempDir d;
  auto r = simulate({"--live", "--duration=2s", "--span=2m", "--seed=7", "--name=live", d / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("live from here"), std::string::npos) << r.out;
  EXPECT_EQ(files_in(d / "out"), std::vector<std::string>{"live.jsons"});

  std::vector<Value> recs = records_of(d / "out/live.jsons");
  expect_live_file(recs);
  double t0 = recs.front().as_map().at("t").as_number();
  double t1 = recs.back().as_map().at("t").as_number();
  EXPECT_NEAR(t1 - t0, 122.0, 1e-6);  // the span before the start and the duration after it

  r = simulate({fmt::format("--end={:.1f}", t1), fmt::format("--span={:.1f}s", t1 - t0),
                "--file-length=all", "--seed=7", "--name=whole", d / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testutil::read_file(d / "out/live.jsons") ==
              testutil::read_file(d / "out/whole.jsons"));
}
