// Measurements over step series: statistics in a window and command-to-feedback responses,
// on small series computed by hand, and koratool stats / response.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/measure.h"
#include "koralib/core/error.h"
#include "testutil.h"

using tracelens::Edge;
using tracelens::StepSeries;
using testutil::TempDir;
using testutil::write_file;

namespace {

// 0 on [10, 20), 1 on [20, 30), 0 on [30, 40), 2 on [40, 50]: the staircase a load builds.
const std::vector<double> X = {10, 20, 20, 30, 30, 40, 40, 50};
const std::vector<double> Y = {0, 0, 1, 1, 0, 0, 2, 2};
const StepSeries S{X, Y};

}  // namespace

TEST(SignalStats, WindowsOverAStaircase) {
  struct Case {
    double a, b;
    double from, to, at_from, at_to, min, max, mean;
    int64_t changes, rising, falling;
    double on;
    std::optional<double> duty;
  } cases[] = {
      // The window holds every kind of change.
      {15, 45, 15, 45, 0, 2, 0, 2, 20.0 / 30, 3, 2, 1, 15, 0.5},
      // Changes exactly at the window's ends: the one at its start is not counted, its new
      // value holds from there; the one at its end is.
      {20, 30, 20, 30, 1, 0, 0, 1, 1, 1, 0, 1, 10, 1.0},
      // A value set before the window and held through it.
      {25, 28, 25, 28, 1, 1, 1, 1, 1, 0, 0, 0, 3, 1.0},
      // Clipped to the series' own span; a window of one instant.
      {0, 100, 10, 50, 0, 2, 0, 2, 0.75, 3, 2, 1, 20, 0.5},
      {20, 20, 20, 20, 1, 1, 1, 1, 1, 0, 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
    auto st = tracelens::signal_stats(S, c.a, c.b);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->from, c.from);
    EXPECT_EQ(st->to, c.to);
    EXPECT_EQ(st->at_from, c.at_from);
    EXPECT_EQ(st->at_to, c.at_to);
    EXPECT_EQ(st->min, c.min);
    EXPECT_EQ(st->max, c.max);
    EXPECT_DOUBLE_EQ(st->mean, c.mean);
    EXPECT_EQ(st->changes, c.changes);
    EXPECT_EQ(st->rising, c.rising);
    EXPECT_EQ(st->falling, c.falling);
    EXPECT_DOUBLE_EQ(st->on, c.on);
    EXPECT_EQ(st->duty.has_value(), c.duty.has_value());
    if (st->duty && c.duty) {
      EXPECT_DOUBLE_EQ(*st->duty, *c.duty);
    }
  }
  // A signal that starts after the window, or ends before it, has no value in it.
  EXPECT_FALSE(tracelens::signal_stats(S, 0, 5));
  EXPECT_FALSE(tracelens::signal_stats(S, 60, 70));
  std::vector<double> none;
  EXPECT_FALSE(tracelens::signal_stats({none, none}, 0, 100));
  EXPECT_EQ(tracelens::value_at(S, 9.9), std::nullopt);
  EXPECT_EQ(tracelens::value_at(S, 30), 0.0);
}

TEST(Responses, DelaysMissingAnswersAndTimeOuts) {
  // The command opens at 10 and 30 and closes at 20 and 40; the feedback answers the first
  // opening 2 s later and never the second.
  std::vector<double> cx = {0, 10, 10, 20, 20, 30, 30, 40, 40, 60};
  std::vector<double> cy = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0};
  std::vector<double> fx = {0, 12, 12, 25, 25, 60};
  std::vector<double> fy = {0, 0, 1, 1, 0, 0};
  StepSeries c{cx, cy}, f{fx, fy};
  EXPECT_EQ(tracelens::edges(c, Edge::rising, 0, 60), (std::vector<double>{10, 30}));
  EXPECT_EQ(tracelens::edges(c, Edge::falling, 20, 60), (std::vector<double>{40}));  // (a, b]

  auto rs = tracelens::responses(c, f, Edge::rising, 0, 60);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].t, 10);
  EXPECT_EQ(rs[0].delay, 2.0);
  EXPECT_EQ(rs[1].t, 30);
  EXPECT_EQ(rs[1].delay, std::nullopt);  // the command closed again first
  auto s = tracelens::summarize(rs);
  EXPECT_EQ(s.edges, 2);
  EXPECT_EQ(s.missing, 1);
  EXPECT_EQ(s.min, 2.0);
  EXPECT_EQ(s.median, 2.0);
  EXPECT_EQ(s.max, 2.0);
  EXPECT_EQ(s.mean, 2.0);

  // Within a time-out of 1 s nothing answers; 2 s is just enough.
  EXPECT_EQ(tracelens::responses(c, f, Edge::rising, 0, 60, 1.0)[0].delay, std::nullopt);
  EXPECT_EQ(tracelens::responses(c, f, Edge::rising, 0, 60, 2.0)[0].delay, 2.0);

  // Falling edges of the command: the feedback is already 0 when the command closes at 40,
  // and falls 5 s after it closed at 20.
  auto fall = tracelens::responses(c, f, Edge::falling, 0, 60);
  ASSERT_EQ(fall.size(), 2u);
  EXPECT_EQ(fall[0].delay, 5.0);
  EXPECT_EQ(fall[1].delay, 0.0);

  // A feedback that reports "closed" answers an opening by falling.
  std::vector<double> gx = {0, 10.5, 10.5, 22, 22, 60};
  std::vector<double> gy = {1, 1, 0, 0, 1, 1};
  StepSeries g{gx, gy};
  auto closed = tracelens::responses(c, g, Edge::rising, 0, 60, std::nullopt,
                                     tracelens::Answer::falling);
  EXPECT_EQ(closed[0].delay, 0.5);
  EXPECT_EQ(closed[1].delay, std::nullopt);
  // Or by leaving the value it had before the edge, whichever that was: the same answers for
  // both polarities.
  for (const StepSeries& fb : {f, g}) {
    auto changed = tracelens::responses(c, fb, Edge::rising, 0, 60, std::nullopt,
                                        tracelens::Answer::change);
    EXPECT_EQ(changed[0].delay, fb.x[1] - 10);
    EXPECT_EQ(changed[1].delay, std::nullopt);
  }
  EXPECT_THROW(tracelens::parse_answer("up"), koralib::ValueError);

  // No answer within the load at all.
  std::vector<double> zx = {0, 60}, zy = {0, 0};
  EXPECT_EQ(tracelens::summarize(tracelens::responses(c, {zx, zy}, Edge::rising, 0, 60)).missing, 2);
}

TEST(Responses, SummaryOfAnEvenCountAndOfNothing) {
  std::vector<tracelens::Response> rs = {{1, 4.0}, {2, 1.0}, {3, std::nullopt}, {4, 3.0}, {5, 2.0}};
  auto s = tracelens::summarize(rs);
  EXPECT_EQ(s.edges, 5);
  EXPECT_EQ(s.missing, 1);
  EXPECT_EQ(s.median, 2.5);
  EXPECT_EQ(s.mean, 2.5);
  EXPECT_EQ(s.min, 1.0);
  EXPECT_EQ(s.max, 4.0);
  auto none = tracelens::summarize({});
  EXPECT_EQ(none.edges, 0);
  EXPECT_FALSE(none.min || none.median || none.max || none.mean);
  EXPECT_THROW(tracelens::parse_edge("up"), koralib::ValueError);
  EXPECT_TRUE(tracelens::is_outlier(4.0, 0.5));
  EXPECT_FALSE(tracelens::is_outlier(1.2, 0.5));
  EXPECT_FALSE(tracelens::is_outlier(0.02, 0.005));  // tiny delays are not worth a warning
  EXPECT_TRUE(tracelens::is_outlier(0.2, 0.0));
}

TEST(Koratool, StatsAndResponse) {
  TempDir d;
  write_file(d / "a.jsons",
             R"({"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 100}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 100}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 110}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 110.5}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 120}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 121}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 130}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 134}
{"type": "value_float", "k": "IORSH_AI_02", "v": 2.5, "t": 135}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 140}
)");
  auto stats = testutil::run({KORATOOL_PATH, "stats", "--from=105", d / "a.jsons"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(testutil::lines(stats.out),
            (std::vector<std::string>{
                R"({"k": "IORSH_AI_02", "from": 135.0, "to": 140.0, "at_from": 2.5, "at_to": 2.5, "min": 2.5, "max": 2.5, "mean": 2.5, "changes": 0, "rising": 0, "falling": 0, "on": 5.0, "duty": 1.0})",
                R"({"k": "IORSH_DI_012", "from": 105.0, "to": 140.0, "at_from": 1.0, "at_to": 0.0, "min": 0.0, "max": 1.0, "mean": 0.5285714285714286, "changes": 3, "rising": 1, "falling": 2, "on": 18.5, "duty": 0.5285714285714286})",
                R"({"k": "IORSH_DO_017", "from": 105.0, "to": 140.0, "at_from": 0.0, "at_to": 0.0, "min": 0.0, "max": 1.0, "mean": 0.5714285714285714, "changes": 4, "rising": 2, "falling": 2, "on": 20.0, "duty": 0.5714285714285714})"}));

  auto resp = testutil::run({KORATOOL_PATH, "response", "--command=IORSH_DO_017",
                             "--feedback=IORSH_DI_012", "--feedback-edge=falling", d / "a.jsons"});
  ASSERT_EQ(resp.status, 0) << resp.err;
  EXPECT_EQ(testutil::lines(resp.out),
            (std::vector<std::string>{
                R"({"t": 110.0, "delay": 0.5})", R"({"t": 130.0, "delay": 4.0})",
                R"({"edges": 2, "missing": 0, "min": 0.5, "median": 2.25, "max": 4.0, "mean": 2.25})"}));
  auto late = testutil::run({KORATOOL_PATH, "response", "--command=IORSH_DO_017",
                             "--feedback=IORSH_DI_012", "--feedback-edge=falling", "--timeout=1",
                             d / "a.jsons"});
  EXPECT_EQ(testutil::lines(late.out).back(),
            R"({"edges": 2, "missing": 1, "min": 0.5, "median": 0.5, "max": 0.5, "mean": 0.5})");

  // A name the load lacks, a bad edge: one line that says so, status 1.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--command=IORSH_DO_099", "--feedback=IORSH_DI_012"},
           {"--command=IORSH_DO_017", "--feedback=IORSH_DI_012", "--edge=up"}}) {
    std::vector<std::string> argv = {KORATOOL_PATH, "response"};
    argv.insert(argv.end(), bad.begin(), bad.end());
    argv.push_back(d / "a.jsons");
    auto r = testutil::run(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(testutil::lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

// A break (NaN: the data of a damaged recording ends there) is no value: no edge into or out of
// it, no answer within it, and a command whose value becomes unknown gets no answer after that.
TEST(Responses, BreaksAreNoValue) {
  const double nan = std::nan("");
  const std::vector<double> cx = {0, 10, 10, 20, 20, 30, 30, 40, 40};
  const std::vector<double> cy = {0, 0, 1, 1, nan, nan, 1, 1, 0};
  const std::vector<double> fx = {0, 12, 12, 25, 25, 31, 31};
  const std::vector<double> fy = {0, 0, nan, nan, 1, 1, 1};
  StepSeries command{cx, cy}, feedback{fx, fy};
  EXPECT_EQ(tracelens::edges(command, tracelens::Edge::rising, 0, 50), std::vector<double>{10});
  EXPECT_EQ(tracelens::value_at(command, 25), std::nullopt);
  EXPECT_EQ(tracelens::value_at(command, 35), 1.0);
  auto rs = tracelens::responses(command, feedback, tracelens::Edge::rising, 0, 50);
  ASSERT_EQ(rs.size(), 1u);
  // The feedback's break from 12 answers nothing; its 1 at 25 comes after the command's value
  // became unknown at 20.
  EXPECT_EQ(rs[0].delay, std::nullopt);
  auto st = tracelens::signal_stats(command, 0, 40);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->changes, 2);  // 0 -> 1 at 10 and 1 -> 0 at 40; none into or out of the break
  EXPECT_DOUBLE_EQ(st->on, 20);
  EXPECT_DOUBLE_EQ(*st->duty, 20.0 / 30);
  EXPECT_EQ(tracelens::signal_stats(command, 22, 28), std::nullopt);
}
