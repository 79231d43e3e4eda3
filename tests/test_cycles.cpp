// The cycle overlay's cut-out around trigger edges, the median cycle and the band rule.
#include <gtest/gtest.h>

#include "analysis/cycles.h"
#include "testutil.h"

using tracelens::Cycle;
using tracelens::Edge;
using tracelens::StepSeries;
using testutil::TempDir;
using testutil::write_file;

namespace {

// The trigger rises at 10 and 50 and falls at 20 and 60.
const std::vector<double> TX = {0, 10, 10, 20, 20, 50, 50, 60, 60, 100};
const std::vector<double> TY = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0};
// The signal: 1 from 5, 2 from 12, 3 from 30, 4 from 55, until 100.
const std::vector<double> SX = {5, 12, 12, 30, 30, 55, 55, 100};
const std::vector<double> SY = {1, 1, 2, 2, 3, 3, 4, 4};

}  // namespace

TEST(Cycles, CutOutAroundTriggerEdges) {
  StepSeries trig{TX, TY}, sig{SX, SY};
  struct Case {
    Edge edge;
    double before, after;
    std::vector<std::vector<double>> xs, ys;
  } cases[] = {
      // Narrowed to the signal's first time; the step inside kept as two points.
      {Edge::rising, 8, 10, {{-5, 2, 2, 10}, {-8, 5, 5, 10}}, {{1, 1, 2, 2}, {3, 3, 4, 4}}},
      // A change exactly at the window's end: a step there, as the series has it, not a line
      // slanting from the value before to the new one.
      {Edge::rising, 8, 2, {{-5, 2, 2}, {-8, 2}}, {{1, 1, 2}, {3, 3}}},
      // Falling edges of the trigger: the first window ends at the next falling edge (60), the
      // second is narrowed to the signal's last time.
      {Edge::falling, 0, 50, {{0, 10, 10, 35, 35, 40}, {0, 40}}, {{2, 2, 3, 3, 4, 4}, {4, 4}}},
      // The next rising edge (50) within the window: the cycle ends there with the value held
      // before it; the signal's step at 55 is the next batch's.
      {Edge::rising,
       0,
       45,
       {{0, 2, 2, 20, 20, 40}, {0, 5, 5, 45}},
       {{1, 1, 2, 2, 3, 3}, {3, 3, 4, 4}}},
  };
  for (const auto& c : cases) {
    auto cs = tracelens::cycles(trig, sig, c.edge, c.before, c.after, 0, 100);
    ASSERT_EQ(cs.size(), c.xs.size());
    for (size_t i = 0; i < cs.size(); ++i) {
      EXPECT_EQ(cs[i].x, c.xs[i]) << i;
      EXPECT_EQ(cs[i].y, c.ys[i]) << i;
    }
  }
  // The trigger cut around its own edges, the next one exactly at the window's end: each cycle
  // falls and stays down, none rises again into the next batch.
  for (double after : {40.0, 45.0}) {
    auto own = tracelens::cycles(trig, trig, Edge::rising, 0, after, 0, 100);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].x, (std::vector<double>{0, 10, 10, 40}));
    EXPECT_EQ(own[0].y, (std::vector<double>{1, 1, 0, 0}));
    // The last edge in (a, b] stops at a next edge beyond b as well.
    auto to_b = tracelens::cycles(trig, trig, Edge::rising, 0, after, 0, 20);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0].x, own[0].x);
    EXPECT_EQ(to_b[0].y, own[0].y);
  }
  EXPECT_EQ(tracelens::cycles(trig, sig, Edge::rising, 0, 5, 0, 100)[0].t, 10);
  // Only edges in (a, b]; a signal without a value in the window gives an empty cycle.
  EXPECT_EQ(tracelens::cycles(trig, sig, Edge::rising, 0, 5, 10, 100).size(), 1u);
  std::vector<double> lx = {200, 300}, ly = {1, 1};
  auto empty = tracelens::cycles(trig, {lx, ly}, Edge::rising, 5, 5, 0, 100);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[0].x.empty() && empty[0].y.empty());
}

TEST(Cycles, MedianCycleAndTheBand) {
  auto flat = [](double v) { return Cycle{0, {0, 10}, {v, v}}; };
  std::vector<Cycle> cs = {flat(1), flat(2), flat(10)};
  auto grid = tracelens::cycle_grid(0, 10, 11);
  ASSERT_EQ(grid.size(), 11u);
  EXPECT_EQ(grid.front(), 0);
  EXPECT_EQ(grid.back(), 10);
  auto med = tracelens::median_cycle(cs, grid);
  for (const auto& m : med) EXPECT_EQ(m, 2.0);
  cs.push_back(flat(3));
  EXPECT_EQ(tracelens::median_cycle(cs, grid)[5], 2.5);  // even count: the mean of the middle two
  // Far from the median for the whole cycle leaves the band; close, or far only briefly, not.
  EXPECT_TRUE(tracelens::leaves_band(flat(10), med, grid, 3, 5));
  EXPECT_FALSE(tracelens::leaves_band(flat(1), med, grid, 3, 5));
  Cycle blip{0, {0, 4, 4, 6, 6, 10}, {2, 2, 9, 9, 2, 2}};
  EXPECT_FALSE(tracelens::leaves_band(blip, med, grid, 3, 5));
  EXPECT_TRUE(tracelens::leaves_band(blip, med, grid, 3, 1));
  // No cycle has a value past its end: the median is none there.
  auto wide = tracelens::cycle_grid(0, 20, 3);
  EXPECT_EQ(tracelens::median_cycle({flat(1)}, wide)[2], std::nullopt);
}

TEST(Koratool, Cycles) {
  TempDir d;
  write_file(d / "a.jsons", R"({"type": "value_integer", "k": "IORSH_DO_001", "v": 0, "t": 100}
{"type": "value_float", "k": "IORSH_AI_03", "v": 1.5, "t": 100}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 1, "t": 110}
{"type": "value_float", "k": "IORSH_AI_03", "v": 2.5, "t": 112}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 0, "t": 120}
)");
  auto r = testutil::run({KORATOOL_PATH, "cycles", "--trigger=IORSH_DO_001", "--signal=IORSH_AI_03",
                          "--before=5", "--after=5", d / "a.jsons"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"t": 110.0, "x": [-5.0, 2.0, 2.0, 5.0], "y": [1.5, 1.5, 2.5, 2.5]})"
                   "\n");
  auto f = testutil::run({KORATOOL_PATH, "cycles", "--trigger=IORSH_DO_001", "--signal=IORSH_AI_03",
                          "--edge=falling", d / "a.jsons"});
  EXPECT_EQ(f.out, R"({"t": 120.0, "x": [0.0, 0.0], "y": [2.5, 2.5]})"
                   "\n");
  auto bad = testutil::run({KORATOOL_PATH, "cycles", "--trigger=IORSH_DO_009", "--signal=IORSH_AI_03",
                            d / "a.jsons"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("IORSH_DO_009"), std::string::npos);
  auto none = testutil::run({KORATOOL_PATH, "cycles", "--trigger=IORSH_AI_03", "--signal=IORSH_AI_03",
                             "--edge=falling", d / "a.jsons"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no falling edge of IORSH_AI_03"), std::string::npos) << none.err;
  auto empty = testutil::run({KORATOOL_PATH, "cycles", "--trigger=IORSH_DO_001", "--signal=IORSH_AI_03",
                              "--after=0", d / "a.jsons"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("no length"), std::string::npos) << empty.err;
}

TEST(Cycles, TheDefaultWindowFollowsTheTriggersRhythm) {
  // Edge times made of runs: {count, seconds between consecutive edges}.
  auto times = [](std::vector<std::pair<int, double>> runs) {
    std::vector<double> t{1700000000};
    for (auto [n, d] : runs)
      for (int i = 0; i < n; ++i) t.push_back(t.back() + d);
    return t;
  };
  // Each opening chatters: three edges 20 ms apart, then the next batch 120 s later.
  std::vector<std::pair<int, double>> chatter;
  for (int i = 0; i < 30; ++i) chatter.insert(chatter.end(), {{2, 0.02}, {1, 119.96}});
  struct Case {
    const char* name;
    std::vector<double> edges;
    double before, after;
  } cases[] = {
      {"every 20 s", times({{10, 20}}), 2.0, 19.9},
      {"ragged, 10 % of the cycles shorter than 80.5 s",
       times({{1, 79}, {4, 80}, {5, 80.5}, {40, 85}, {10, 300}, {1, 3600}}), 8.0, 80.4},
      {"a night's pause among the batches", times({{20, 150}, {1, 36000}, {20, 150}}), 15.0, 149.9},
      {"every opening chatters", times(chatter), 12.0, 119.9},
      {"one pulse chatters a hundred times", times({{10, 60}, {100, 0.01}, {1, 59}, {10, 60}}), 6.0,
       59.9},
      {"a fast pulse train is no chatter", times({{50, 0.5}}), 0.0, 0.4},
      {"two edges", times({{1, 42}}), 4.2, 41.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = tracelens::default_window(c.edges);
    ASSERT_TRUE(w);
    EXPECT_DOUBLE_EQ(w->before, c.before);
    EXPECT_DOUBLE_EQ(w->after, c.after);
  }
  EXPECT_FALSE(tracelens::default_window({}));
  EXPECT_FALSE(tracelens::default_window({1700000000}));
}
