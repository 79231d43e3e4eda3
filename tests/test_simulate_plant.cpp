// The plant simulator behind the demo and the benchmark data: its recordings read back in every
// format, in time order, with the late water valve of every seventh batch, the same bytes for
// the same seed, and nothing written on bad arguments or a failed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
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
  };
  for (const auto& c : cases) {
    TempDir d;
    std::vector<std::string> args = c.args;
    if (c.args[0].rfind("--end", 0) != 0) args.push_back("--end=" + END);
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
