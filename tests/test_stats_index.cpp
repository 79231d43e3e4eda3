// Statistics answered from the block index against the scan of every point, on random windows
// over series of every shape: steps, analog values, breaks, a single point, repeated times.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/load_data.h"
#include "analysis/stats_index.h"
#include "core/loaded_series.h"

using tracelens::SignalStats;
using tracelens::StatsIndex;
using tracelens::StepSeries;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Points {
  std::vector<double> x, y;
};

enum class Shape { digital, analog, breaks, single, repeated_times, week };

// A series as a load builds it (pairs of points at each step), `steps` long.
Points make(Shape shape, size_t steps, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Points p;
  double t = 1.7e9;
  double v = 0;
  if (shape == Shape::single) {
    p.x = {t};
    p.y = {42.5};
    return p;
  }
  for (size_t i = 0; i < steps; ++i) {
    switch (shape) {
      case Shape::digital:
        v = u(rng) < 0.7 ? (v == 0 ? 1 : 0) : v;
        break;
      case Shape::analog:
        v = std::round((u(rng) - 0.3) * 20000) / 7;
        break;
      case Shape::breaks:
        // Runs of values, a break now and then (the data of a damaged recording ends there),
        // sometimes two in a row.
        v = u(rng) < 0.1 ? NaN : (u(rng) < 0.5 ? 0 : std::round(u(rng) * 100));
        break;
      case Shape::repeated_times:
        v = std::round(u(rng) * 3);
        break;
      case Shape::week:
        v = u(rng) < 0.5 ? 0 : 1;
        break;
      case Shape::single:
        break;
    }
    if (shape == Shape::repeated_times && u(rng) < 0.3 && !p.x.empty()) {
      // Several points at one time, values held for no time at all.
      p.x.push_back(t);
      p.y.push_back(v);
    } else {
      tracelens::append_step(p.x, p.y, t, v);
    }
    // A week of steps 0.1 to 10 s apart; the others denser.
    t += shape == Shape::week ? 0.1 + u(rng) * 9.9 : std::round(u(rng) * 4) * 0.25;
  }
  return p;
}

void expect_same(const StepSeries& s, const StatsIndex& idx, double a, double b) {
  SCOPED_TRACE(testing::Message() << std::setprecision(17) << "window " << a << ".." << b);
  auto want = tracelens::signal_stats(s, a, b);
  auto got = tracelens::signal_stats(s, idx, a, b);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->from, want->from);
  EXPECT_EQ(got->to, want->to);
  EXPECT_EQ(got->at_from, want->at_from);
  EXPECT_EQ(got->at_to, want->at_to);
  EXPECT_EQ(got->min, want->min);
  EXPECT_EQ(got->max, want->max);
  EXPECT_EQ(got->changes, want->changes);
  EXPECT_EQ(got->rising, want->rising);
  EXPECT_EQ(got->falling, want->falling);
  const double span = want->to - want->from;
  EXPECT_NEAR(got->on, want->on, 1e-9 * span);
  const double largest = std::max(std::abs(want->min), std::abs(want->max));
  EXPECT_NEAR(got->mean, want->mean, 1e-9 * largest);
  ASSERT_EQ(got->duty.has_value(), want->duty.has_value());
  if (want->duty) {
    EXPECT_NEAR(*got->duty, *want->duty, 1e-9);
  }
}

struct Case {
  const char* name;
  Shape shape;
  size_t steps;
};

const Case CASES[] = {
    {"digital", Shape::digital, 5000},
    {"analog", Shape::analog, 5000},
    {"breaks", Shape::breaks, 5000},
    {"single point", Shape::single, 1},
    {"repeated times", Shape::repeated_times, 3000},
    {"less than a block", Shape::analog, 20},
    {"exactly a block", Shape::digital, 32},
    // A week at the recorder's pace: short windows deep inside it keep their digits.
    {"week", Shape::week, 120000},
};

}  // namespace

TEST(StatsIndex, AgreesWithTheScanOnRandomWindows) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    Points p = make(c.shape, c.steps, 5);
    StepSeries s{p.x, p.y};
    StatsIndex idx = tracelens::build_stats_index(s);
    const double lo = p.x.front(), hi = p.x.back(), span = std::max(hi - lo, 1.0);
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<size_t> point(0, p.x.size() - 1);
    for (int w = 0; w < 400; ++w) {
      double a, b;
      switch (w % 5) {
        case 0: {  // anywhere, of any size from a millisecond to the whole span
          double len = std::pow(10.0, -3 + u(rng) * (3 + std::log10(span)));
          a = lo + u(rng) * span;
          b = a + len;
          break;
        }
        case 1:  // on points' own times, where changes stand
          a = p.x[point(rng)];
          b = p.x[point(rng)];
          if (a > b) std::swap(a, b);
          break;
        case 2:  // one instant
          a = b = w % 2 ? p.x[point(rng)] : lo + u(rng) * span;
          break;
        case 3:  // before the data, into it, or over all of it
          a = lo - 1 - u(rng) * span;
          b = w % 2 ? lo + u(rng) * span : hi + 10;
          break;
        default:  // after the data, or from inside it past its end
          a = w % 2 ? hi + 1 : lo + u(rng) * span;
          b = hi + 1 + u(rng) * span;
          break;
      }
      expect_same(s, idx, a, b);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(StatsIndex, NoValueAnywhere) {
  const std::vector<double> none;
  const std::vector<double> x = {10, 20, 20, 30}, y = {NaN, NaN, NaN, NaN};
  for (const StepSeries& s : {StepSeries{none, none}, StepSeries{x, y}}) {
    StatsIndex idx = tracelens::build_stats_index(s);
    EXPECT_EQ(tracelens::signal_stats(s, idx, 0, 100), std::nullopt);
    EXPECT_EQ(tracelens::signal_stats(s, idx, 15, 15), std::nullopt);
  }
}

TEST(ExtendStatsIndex, AFollowedSeriesGrowsAtItsEnd) {
  Points all = make(Shape::breaks, 4000, 3);
  struct Step {
    size_t n;  // points the series has now
  } steps[] = {{1},   {2},   {63},   {64},   {65},   {130},         {600},
               {601}, {700}, {1000}, {1001}, {2000}, {all.x.size()}};
  Points p;
  StatsIndex idx;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.n);
    p.x.assign(all.x.begin(), all.x.begin() + static_cast<long>(st.n));
    p.y.assign(all.y.begin(), all.y.begin() + static_cast<long>(st.n));
    StepSeries s{p.x, p.y};
    tracelens::extend_stats_index(idx, s);
    EXPECT_EQ(idx.n, st.n);
    const double lo = p.x.front(), hi = p.x.back();
    for (int w = 0; w <= 20; ++w) expect_same(s, idx, lo + (hi - lo) * w / 40, hi - w * 0.1);
  }
  // Replaced by a series of the same length but other points: indexed anew.
  for (auto& v : p.y) v = std::isnan(v) ? 1 : v + 1;
  StepSeries s{p.x, p.y};
  tracelens::extend_stats_index(idx, s);
  expect_same(s, idx, p.x.front(), p.x.back());
}

TEST(StatsIndex, AtMostSixteenBytesAPoint) {
  for (size_t steps : {1000u, 250000u}) {
    Points p = make(Shape::analog, steps, 1);
    StatsIndex idx = tracelens::build_stats_index({p.x, p.y});
    EXPECT_LE(idx.bytes(), 16 * p.x.size() + 1024) << steps;
  }
}

TEST(LoadedSeriesStatsIndex, FollowsASeriesThatGrowsInPlace) {
  tracelens::LoadedSeries ls;
  Points all = make(Shape::analog, 3000, 8);
  auto& x = ls.xdata["IORSH_AI_02"];
  auto& y = ls.data["IORSH_AI_02"];
  for (size_t n : {size_t{100}, size_t{2500}, all.x.size()}) {
    SCOPED_TRACE(n);
    // Following appends the recorder's new points in place.
    x.assign(all.x.begin(), all.x.begin() + static_cast<long>(n));
    y.assign(all.y.begin(), all.y.begin() + static_cast<long>(n));
    const StatsIndex& idx = ls.stats_index_of("IORSH_AI_02");
    EXPECT_EQ(idx.n, n);
    expect_same({x, y}, idx, x.front() + 1, x.back());
  }
}
