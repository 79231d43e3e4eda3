// Dosings measured from small recordings whose figures are worked out by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analysis/dosings.h"
#include "analysis/health.h"
#include "analysis/load_data.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
namespace ds = tracelens::dosings;

namespace {

// Two silos (S1, S2) sharing the coarse flow F dose onto the scale of Bin; an admixture bin also
// empties into Bin (its opening is an event of the scale, it is no feeder); S3 feeds nothing
// known. Weight = W * 0.5 + 10; the scale settles in 2 s.
const char* STRUCTURE = R"({
  Scale: { _name: "Scale", _type: "Scale", sig: "W", coefficient: 0.5, offset: 10,
           steadying_duration: 2.0, tolerance: 5 }
  Bin: { _name: "Bin", _type: "Bin", scale: "Scale", sig_open: "D" }
  S1: { _name: "S1", _type: "Silo", sig_open: "G1", sink: "Bin", sig_fast: "F" }
  S2: { _name: "S2", _type: "Silo", sig_open: "G2", sink: "Bin", sig_fast: "F" }
  Admixture: { _name: "Admixture", _type: "Bin", sig_open: "A", sink: "Bin" }
  S3: { _name: "S3", _type: "Silo", sig_open: "G3", sink: "Nowhere" }
}
)";

std::string rec(const char* k, double v, double t) {
  return fmt::format("{{\"type\": \"value_integer\", \"k\": \"{}\", \"v\": {}, \"t\": {}}}\n", k, v,
                     t);
}

// S2 doses from 2 to 5 before the scale has a value (W from 4 on); S1 from 10 to 20, coarse until
// 15, cut at the end of a.jsons and settled in b.jsons (W 240 from 21, until S2 opens at 30);
// S2 from 30 to 34, coarse until 32, interrupted by the admixture at 35; S1 opens at 40 and is
// never cut.
struct Plant {
  TempDir d;
  Plant() {
    write_file(d / "structure.hjson", STRUCTURE);
    std::string a;
    for (const char* k : {"G1", "G2", "F", "A", "D"}) a += rec(k, 0, 1);
    a += rec("G2", 1, 2) + rec("W", 100, 4) + rec("G2", 0, 5) + rec("G1", 1, 10) + rec("F", 1, 10) +
         rec("W", 20, 10) + rec("F", 0, 15) + rec("G1", 0, 20) + rec("W", 220, 20);
    write_file(d / "a.jsons", a);
    write_file(d / "b.jsons", rec("W", 240, 21) + rec("G2", 1, 30) + rec("F", 1, 30) +
                                  rec("F", 0, 32) + rec("G2", 0, 34) + rec("W", 300, 34) +
                                  rec("W", 310, 34.8) + rec("A", 1, 35) + rec("A", 0, 36) +
                                  rec("G1", 1, 40) + rec("W", 320, 41));
  }
};

std::vector<ds::Feeder> feeders_of(const Plant& p) {
  return ds::feeders(tracelens::health::plant_structure(p.d / "structure.hjson", std::nullopt,
                                                        std::nullopt, std::nullopt));
}

}  // namespace

TEST(Dosings, FeedersOfAStructure) {
  Plant p;
  auto fs = feeders_of(p);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].name, "S1");
  EXPECT_EQ(fs[0].sig_fast, "F");
  EXPECT_EQ(fs[0].weight, "W");
  EXPECT_EQ(fs[0].coefficient, 0.5);
  EXPECT_EQ(fs[0].offset, 10);
  EXPECT_EQ(fs[0].settle, 2);
  EXPECT_EQ(fs[0].tolerance, 5);
  // Every opening into the hopper, and its own discharge.
  EXPECT_EQ(fs[0].events, (std::vector<std::string>{"A", "D", "G1", "G2"}));
  EXPECT_EQ(ds::signals_of(fs), (std::vector<std::string>{"A", "D", "F", "G1", "G2", "W"}));
}

TEST(Dosings, EveryDosingAsWorkedOutByHand) {
  Plant p;
  auto fs = feeders_of(p);
  auto r = tracelens::load_data({p.d / "b.jsons", p.d / "a.jsons"}, std::nullopt, std::nullopt,
                                nullptr, nullptr);
  auto all = ds::measure({r.xdata, r.data}, fs, std::nullopt, std::nullopt, *r.hi);
  ASSERT_EQ(all.size(), 3u);  // the opening at 40 has no cut

  // No weight at the opening: what needs it has none.
  const auto& d0 = all[0];
  EXPECT_EQ(fs[d0.feeder].name, "S2");
  EXPECT_EQ(d0.t, 2);
  EXPECT_EQ(d0.duration, 3);
  EXPECT_EQ(d0.coarse, 0);
  EXPECT_FALSE(d0.start);
  EXPECT_EQ(d0.cut, 60);
  EXPECT_EQ(d0.settled, 60);
  EXPECT_FALSE(d0.dosed);
  EXPECT_EQ(d0.in_flight, 0);
  EXPECT_FALSE(d0.flow);
  EXPECT_FALSE(d0.interrupted);

  // Settled in the next file: the mean of [21.5, 22] is W 240.
  const auto& d1 = all[1];
  EXPECT_EQ(fs[d1.feeder].name, "S1");
  EXPECT_EQ(d1.t, 10);
  EXPECT_EQ(d1.coarse, 5);
  EXPECT_EQ(d1.start, 20);
  EXPECT_EQ(d1.cut, 120);
  EXPECT_EQ(d1.settled, 130);
  EXPECT_EQ(d1.dosed, 110);
  EXPECT_EQ(d1.in_flight, 10);
  EXPECT_EQ(d1.flow, 10);
  EXPECT_FALSE(d1.interrupted);
  EXPECT_EQ(d1.t_settled, 22);  // the cut and 2 s

  // Interrupted at 35: over [34.5, 35] W is 300 for 0.3 s and 310 for 0.2 s, 304 on average.
  const auto& d2 = all[2];
  EXPECT_EQ(fs[d2.feeder].name, "S2");
  EXPECT_EQ(d2.coarse, 2);  // the coarse flow shared with S1 counts within this opening only
  EXPECT_EQ(d2.start, 130);
  EXPECT_EQ(d2.cut, 160);
  EXPECT_NEAR(*d2.settled, 162, 1e-9);
  EXPECT_NEAR(*d2.dosed, 32, 1e-9);
  EXPECT_NEAR(*d2.in_flight, 2, 1e-9);
  EXPECT_EQ(d2.flow, 7.5);
  EXPECT_TRUE(d2.interrupted);
  EXPECT_EQ(d2.t_settled, 35);  // the admixture's opening

  // Openings in (from, to]; a settling after the end of the data is not known yet.
  auto cut = ds::measure({r.xdata, r.data}, fs, 2, 10, 21.9);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].t, 10);
  EXPECT_FALSE(cut[0].settled);
  EXPECT_FALSE(cut[0].dosed);
  EXPECT_EQ(cut[0].cut, 120);
}

// A break in the gate's command before its cut: how long it was open is unknown.
TEST(Dosings, AnOpeningWithABreakBeforeItsCutIsLeftOut) {
  Plant p;
  auto fs = feeders_of(p);
  tracelens::SeriesMap x{{"G1", {1, 10, 10, 12, 12, 13, 13, 20, 20}}, {"W", {1, 20}}};
  tracelens::SeriesMap y{{"G1", {0, 0, 1, 1, NAN, NAN, 1, 1, 0}}, {"W", {0, 0}}};
  EXPECT_TRUE(ds::measure({x, y}, fs, std::nullopt, std::nullopt, 20).empty());
}

TEST(Koratool, DosingsPerDosingAndPerPeriod) {
  Plant p;
  testutil::ScopedTz tz("Europe/Prague");
  std::string structure = "--structure-hjson=" + (p.d / "structure.hjson");
  auto one = testutil::run({KORATOOL_PATH, "dosings", structure, "--format=csv", p.d.str()});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out.substr(0, one.out.find('\n', one.out.find('\n') + 1) + 1),
            "feeder,scale,t,duration,coarse,start,cut,settled,dosed,in_flight,flow,interrupted\n"
            "S2,Scale,2.0,3.0,0.0,,60.0,60.0,,0.0,,false\n");
  auto day = testutil::run({KORATOOL_PATH, "dosings", structure, "--by=week", "--format=csv",
                            p.d / "a.jsons", p.d / "b.jsons"});
  ASSERT_EQ(day.status, 0) << day.err;
  // S2's dosing that is not interrupted has no amount: nothing is added up, no in-flight taken.
  EXPECT_EQ(day.out,
            "feeder,scale,period,dosings,interrupted,dosed,in_flight_median,in_flight_p90,"
            "in_flight_max,flow_median,flow_p90,flow_max,duration_median,duration_p90,"
            "duration_max\n"
            "S1,Scale,1970-W01,1,0,110.0,10.0,10.0,10.0,10.0,10.0,10.0,10.0,10.0,10.0\n"
            "S2,Scale,1970-W01,2,1,0.0,,,,7.5,7.5,7.5,3.5,3.9,4.0\n");
  auto json =
      testutil::run({KORATOOL_PATH, "dosings", structure, "--format=json", "--from=5", p.d.str()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.substr(0, json.out.find('\n')),
            R"({"feeder": "S1", "scale": "Scale", "t": 10.0, "duration": 10.0, "coarse": 5.0, )"
            R"("start": 20.0, "cut": 120.0, "settled": 130.0, "dosed": 110.0, "in_flight": 10.0, )"
            R"("flow": 10.0, "interrupted": false})");
  auto bad = testutil::run({KORATOOL_PATH, "dosings", structure, "--by=month", p.d.str()});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("--by must be dosing, day or week, not month"), std::string::npos)
      << bad.err;
}

namespace {

std::string range_rec(const char* k, double avg, double t) {
  return fmt::format(
      "{{\"type\": \"range_float\", \"k\": \"{}\", \"min\": {}, \"avg\": {}, "
      "\"max\": {}, \"t\": {}}}\n",
      k, avg - 1, avg, avg + 1, t);
}

void expect_same(const std::vector<ds::Dosing>& got, const std::vector<ds::Dosing>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(what + fmt::format(", dosing {} at {}", i, want[i].t));
    EXPECT_EQ(got[i].feeder, want[i].feeder);
    EXPECT_EQ(got[i].t, want[i].t);
    EXPECT_EQ(got[i].duration, want[i].duration);
    EXPECT_EQ(got[i].coarse, want[i].coarse);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].cut, want[i].cut);
    // A mean over the same steps, summed in pieces that may differ by a repeated value.
    ASSERT_EQ(got[i].settled.has_value(), want[i].settled.has_value());
    if (want[i].settled)
      EXPECT_NEAR(*got[i].settled, *want[i].settled, 1e-9 * std::abs(*want[i].settled));
    EXPECT_EQ(got[i].interrupted, want[i].interrupted);
    EXPECT_EQ(got[i].t_settled, want[i].t_settled);
  }
}

// Minutes of a scale weighed every 100 ms (range records while it moves) with both silos dosing
// a few seconds at a time, cut into recordings of 47 s so that openings, cuts and settlings fall
// on every side of a file's end.
std::vector<std::string> busy_plant(const TempDir& d, unsigned seed) {
  std::srand(seed);
  std::vector<std::string> files;
  std::string text =
      rec("G1", 0, 0) + rec("G2", 0, 0) + rec("F", 0, 0) + rec("A", 0, 0) + rec("D", 0, 0);
  double w = 0, file_end = 47;
  int gate = 0, fast = 0, n = 0;
  double next_switch = 1.3;
  auto flush = [&] {
    files.push_back(d / fmt::format("r{:02}.jsons", n++));
    write_file(files.back(), text);
    text.clear();
  };
  for (int k = 1; k < 3000; ++k) {
    double t = k * 0.1;
    if (t >= file_end) {
      flush();
      file_end += 47;
    }
    if (t >= next_switch) {
      // Open one silo (coarse at first), or cut, or the discharge now and then.
      if (gate == 0) {
        gate = 1 + std::rand() % 2;
        fast = 1;
        text += rec(gate == 1 ? "G1" : "G2", 1, t) + rec("F", 1, t);
      } else {
        text += rec(gate == 1 ? "G1" : "G2", 0, t);
        if (fast) text += rec("F", 0, t);
        gate = 0;
        if (std::rand() % 5 == 0) text += rec("D", 1, t + 1.1) + rec("D", 0, t + 1.6);
      }
      next_switch = t + 0.7 + (std::rand() % 60) / 10.0;
    } else if (gate && fast && std::rand() % 20 == 0) {
      fast = 0;
      text += rec("F", 0, t);
    }
    if (gate) w += 3 + std::rand() % 5;
    if (std::rand() % 3 == 0) text += range_rec("W", w + (std::rand() % 7) - 3, t);
  }
  flush();
  return files;
}

}  // namespace

// The archive scan keeps of each recording only what a dosing reads, in a cache; it must find
// every dosing exactly as one load of the same files does, across every file end.
TEST(DosingScan, AgreesWithOneLoad) {
  Plant p;
  auto fs = feeders_of(p);
  for (unsigned seed : {1u, 2u, 3u}) {
    TempDir d, cache;
    std::vector<std::string> files = busy_plant(d, seed);
    // A copy of one recording beside it, and a recording damaged by a power cut.
    std::filesystem::copy_file(files[2], d / "copy.jsons");
    files.push_back(d / "copy.jsons");
    std::string cut = testutil::read_file(files[4]);
    write_file(files[4], cut.substr(0, cut.size() / 2) + std::string(300, '\0'));

    auto r = tracelens::load_data(files, std::nullopt, std::nullopt, nullptr, nullptr);
    auto want = ds::measure({r.xdata, r.data}, fs, std::nullopt, std::nullopt, *r.hi);
    ASSERT_GT(want.size(), 20u);
    ds::ArchiveOptions o;
    o.cache_dir = cache.str();
    o.threads = 2;
    auto got = ds::scan_archive(files, fs, o);
    expect_same(got.dosings, want, fmt::format("seed {}", seed));
    ASSERT_EQ(got.damages.size(), 1u);
    EXPECT_EQ(got.damages[0].fn, files[4]);
    // From the cache the same; and handed over one by one as they are measured.
    std::vector<ds::Dosing> handed;
    o.each = [&](const ds::Dosing& d) { handed.push_back(d); };
    auto again = ds::scan_archive(files, fs, o);
    o.each = nullptr;
    EXPECT_EQ(again.files_read, 0u);
    EXPECT_TRUE(again.dosings.empty());
    expect_same(handed, want, fmt::format("seed {}, from the cache, one by one", seed));
    // A window: the openings in (from, to], measured with what comes after.
    o.from = want[5].t;
    o.to = want[15].t;
    auto window = ds::scan_archive(files, fs, o);
    expect_same(window.dosings, std::vector<ds::Dosing>(want.begin() + 6, want.begin() + 16),
                fmt::format("seed {}, a window", seed));
  }
}

TEST(DosingScan, CacheReadsAgainWhatChangedAndWhenTheStructureDid) {
  Plant p;
  TempDir d, cache, health_cache;
  std::vector<std::string> files = busy_plant(d, 7);
  ds::ArchiveOptions o;
  o.cache_dir = cache.str();
  o.fill_health_cache = true;
  o.health_cache_dir = health_cache.str();
  auto fs = feeders_of(p);
  auto first = ds::scan_archive(files, fs, o);
  EXPECT_EQ(first.files_read, files.size());
  EXPECT_EQ(ds::scan_archive(files, fs, o).files_read, 0u);

  // A recording rewritten with other weights: read again, and its dosings change.
  std::string text = testutil::read_file(files[1]);
  std::replace(text.begin(), text.end(), '3', '4');
  write_file(files[1], text);
  auto changed = ds::scan_archive(files, fs, o);
  EXPECT_EQ(changed.files_read, 1u);
  auto r = tracelens::load_data(files, std::nullopt, std::nullopt, nullptr, nullptr);
  expect_same(changed.dosings,
              ds::measure({r.xdata, r.data}, fs, std::nullopt, std::nullopt, *r.hi),
              "a file changed");

  // Any structure field the measurement uses: every file again.
  auto other = fs;
  other[0].settle = 1.5;
  EXPECT_EQ(ds::scan_archive(files, other, o).files_read, files.size());
  other = fs;
  other[1].events.push_back("G1");
  EXPECT_EQ(ds::scan_archive(files, other, o).files_read, files.size());
  EXPECT_EQ(ds::scan_archive(files, fs, o).files_read, 0u);

  // The same reading filled health's cache: a health scan reads nothing.
  tracelens::health::Options h;
  h.cache_dir = health_cache.str();
  h.threads = 1;
  std::vector<tracelens::health::Actuator> acts{{"Bin", "D", "A", true, ""}};
  EXPECT_EQ(tracelens::health::health(files, acts, h).files_read, 0u);

  // Without the cache: nothing kept, everything read.
  o.use_cache = false;
  EXPECT_EQ(ds::scan_archive(files, fs, o).files_read, files.size());
}

// Three feeders over June 2024 in Prague (two hours ahead of UTC). Feeder 2 doses once a day at
// noon UTC on days 0 to 20 but 5 (of the 3rd), its in-flight the day's number in kg: the first
// 14 days with an in-flight (0-4, 6-14) have the median 7.5, the last 7 (14-20) 17. Feeder 1 on
// days 10 to 12: 2 and 4 kg (one at 23:30 UTC of day 9, already day 10 here) and an interrupted
// 100 kg, flows 5, 7, 9; on day 11 one with no amount (no weight at the opening); on day 12
// 1 and 5 kg, flows 8 and 6. Feeder 0 only interrupted on day 19, flows 3 and 5.
TEST(DosingTrends, DailyMediansAndGrowthAsWorkedOutByHand) {
  testutil::ScopedTz tz("Europe/Prague");
  const double day0 = 1717416000;  // 2024-06-03 12:00 UTC
  auto dosing = [&](size_t feeder, double t, std::optional<double> in_flight,
                    std::optional<double> flow, bool interrupted = false) {
    ds::Dosing d;
    d.feeder = feeder;
    d.t = t;
    d.in_flight = in_flight;
    d.dosed = in_flight ? std::optional<double>(100) : std::nullopt;
    d.flow = flow;
    d.interrupted = interrupted;
    return d;
  };
  std::vector<ds::Dosing> all;
  for (int day = 0; day <= 20; ++day)
    if (day != 5) all.push_back(dosing(2, day0 + day * 86400.0, day, 10));
  all.push_back(dosing(1, day0 + 10 * 86400.0, 2, 5));
  all.push_back(dosing(1, day0 + 9 * 86400.0 + 11.5 * 3600, 4, 7));
  all.push_back(dosing(1, day0 + 10 * 86400.0 + 60, 100, 9, true));
  auto no_amount = dosing(1, day0 + 11 * 86400.0, 6, std::nullopt);
  no_amount.dosed.reset();
  all.push_back(no_amount);
  all.push_back(dosing(1, day0 + 12 * 86400.0, 1, 8));
  all.push_back(dosing(1, day0 + 12 * 86400.0 + 60, 5, 6));
  all.push_back(dosing(0, day0 + 19 * 86400.0, 50, 3, true));
  all.push_back(dosing(0, day0 + 19 * 86400.0 + 60, 50, 5, true));
  all.push_back(dosing(5, day0, 1000, 1));  // not one of the feeders

  auto ts = ds::trends(all, 3, 0);
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts[0].feeder, 2u);
  ASSERT_EQ(ts[0].days.size(), 20u);
  EXPECT_EQ(ts[0].days[0], "2024-06-03");
  EXPECT_EQ(ts[0].days[5], "2024-06-09");
  EXPECT_EQ(ts[0].in_flight[5], 6);
  EXPECT_EQ(ts[0].flow[5], 10);
  ASSERT_TRUE(ts[0].growth);
  EXPECT_DOUBLE_EQ(*ts[0].growth, 17 - 7.5);

  EXPECT_EQ(ts[1].feeder, 1u);
  EXPECT_EQ(ts[1].days, (std::vector<std::string>{"2024-06-13", "2024-06-14", "2024-06-15"}));
  using O = std::optional<double>;
  EXPECT_EQ(ts[1].in_flight, (std::vector<O>{3, std::nullopt, 3}));
  EXPECT_EQ(ts[1].flow, (std::vector<O>{7, std::nullopt, 7}));
  // Fewer than 7 days: both medians pool the same values (1, 2, 4, 5).
  EXPECT_EQ(ts[1].growth, O(0));

  EXPECT_EQ(ts[2].feeder, 0u);
  EXPECT_EQ(ts[2].in_flight, (std::vector<O>{std::nullopt}));
  EXPECT_EQ(ts[2].flow, (std::vector<O>{4}));
  EXPECT_FALSE(ts[2].growth);

  // The last 7 days by the calendar from the newest day with a dosing (the 23rd): feeder 1's
  // days lie before it; feeder 2's first 14 days are now its last 7.
  auto week = ds::trends(all, 3, 7);
  ASSERT_EQ(week.size(), 2u);
  EXPECT_EQ(week[0].feeder, 2u);
  EXPECT_EQ(week[0].days.front(), "2024-06-17");
  EXPECT_EQ(week[0].growth, O(0));
  EXPECT_EQ(week[1].feeder, 0u);
  EXPECT_TRUE(ds::trends({}, 3, 0).empty());
}
