// A load as tables: the step points of a series, the long form and the wide form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "analysis/frames.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;

namespace {

std::string show(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + (std::isnan(x) ? "-" : koralib::float_repr(x));
  return s;
}

tracelens::LoadResult load(const std::vector<std::string>& fns) {
  return tracelens::load_data(fns, std::nullopt, std::nullopt, nullptr, nullptr);
}

}  // namespace

// The step points are the records' own points, whatever the staircase around them: repeated
// values, several records at one time, breaks made as one point or two, and the closing point.
TEST(Frames, StepPointsUndoTheStaircase) {
  struct Case {
    const char* name;
    std::vector<double> x, y;  // a series as the load builds it, closing point included
    std::string t, v;          // the step points
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"one record", {10, 40}, {0, 0}, "10.0", "0.0"},
      {"changes and a repeat",
       {10, 20, 20, 30, 30, 40},
       {0, 0, 1, 1, 1, 1},
       "10.0 20.0 30.0",
       "0.0 1.0 1.0"},
      {"equal times",
       {10, 10, 10, 10, 10, 40},
       {0, 0, 0, 0, 5, 5},
       "10.0 10.0 10.0",
       "0.0 0.0 5.0"},
      // A break after the last record's time: the value held up to it, then NaN.
      {"break of two points", {10, 20, 20, 30}, {1, 1, nan, nan}, "10.0 20.0", "1.0 -"},
      // A break at the last record's time, then a record at that very time.
      {"break of one point",
       {10, 10, 10, 10, 40},
       {1, nan, nan, 2, 2},
       "10.0 10.0 10.0",
       "1.0 - 2.0"},
      {"break at the end", {10, 10, 10}, {1, nan, nan}, "10.0 10.0", "1.0 -"},
  };
  for (const auto& c : cases) {
    std::vector<double> t, v;
    tracelens::for_each_step_point(c.x, c.y, true, [&](size_t i) {
      t.push_back(c.x[i]);
      v.push_back(c.y[i]);
    });
    EXPECT_EQ(show(t), c.t) << c.name;
    EXPECT_EQ(show(v), c.v) << c.name;
  }
}

// A real load with a damaged file in the middle: its long form in time order, and its wide form
// with the rows of the CSV export.
TEST(Frames, LongAndWideFormsOfALoad) {
  TempDir d;
  write_file(d / "1.jsons", R"({"type": "header", "t": 1}
{"type": "value_integer", "k": "A", "v": 1, "t": 10}
{"type": "value_integer", "k": "B", "v": 5, "t": 10}
{"type": "value_integer", "k": "A", "v": 0, "t": 12}
)");
  write_file(d / "2.jsons", R"({"type": "value_integer", "k": "A", "v": 1, "t": 30}
{"type": "value_integer", "k": "A", "v": 1, "t": 3)");
  write_file(d / "3.jsons", R"({"type": "value_integer", "k": "A", "v": 0, "t": 40}
{"type": "value_float", "k": "B", "v": 6.5, "t": 40}
)");
  auto r = load({d / "1.jsons", d / "2.jsons", d / "3.jsons"});
  ASSERT_EQ(r.damages.size(), 1u);

  auto lf = tracelens::long_frame(r);
  EXPECT_EQ(lf.names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(show(lf.t), "10.0 10.0 12.0 30.0 30.0 40.0 40.0");
  EXPECT_EQ(lf.signal, (std::vector<int32_t>{0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(show(lf.v), "1.0 5.0 0.0 1.0 - 0.0 6.5");
  // The order asked for decides ties.
  lf = tracelens::long_frame(r, {"B", "A"});
  EXPECT_EQ(lf.signal, (std::vector<int32_t>{0, 1, 1, 1, 1, 0, 1}));

  auto wf = tracelens::wide_frame(r);
  EXPECT_EQ(show(wf.t), "10.0 12.0 30.0 40.0");
  EXPECT_EQ(show(wf.values), "1.0 0.0 - 0.0 5.0 5.0 5.0 6.5");
  wf = tracelens::wide_frame(r, {"B"});
  EXPECT_EQ(show(wf.values), "5.0 6.5");

  EXPECT_EQ(testutil::error_of([&] {
              tracelens::long_frame(r, {"A", "C"});
            }),
            "no signal C in the load");
  EXPECT_EQ(testutil::error_of([&] { tracelens::wide_frame(r, {"C"}); }),
            "no signal C in the load");

  // Files given out of time order: still one time order.
  r = load({d / "3.jsons", d / "1.jsons"});
  EXPECT_EQ(show(tracelens::long_frame(r).t), "10.0 10.0 12.0 40.0 40.0");

  auto empty = tracelens::long_frame(load({}));
  EXPECT_TRUE(empty.t.empty());
  EXPECT_TRUE(tracelens::wide_frame(load({})).t.empty());
}

// Many signals whose records interleave and share times, some of them several times at one
// time: the long form is every series' step points ordered by time, ties by the order of the
// names, then by the series' own order, as a stable sort of them would give.
TEST(Frames, LongFormOrdersManySignalsAsAStableSortWould) {
  TempDir d;
  std::mt19937 rng(5);
  std::string text;
  int t = 0;
  for (int i = 0; i < 2000; ++i) {
    if (rng() % 4 == 0) t += static_cast<int>(rng() % 3);
    text += fmt::format(R"({{"type": "value_integer", "k": "S{:02d}", "v": {}, "t": {}}})"
                        "\n",
                        rng() % 40, rng() % 3, t);
  }
  write_file(d / "a.jsons", text);
  auto r = load({d / "a.jsons"});
  const std::vector<std::vector<std::string>> orders = {{}, {"S39", "S07", "S00", "S21"}};
  for (const auto& names : orders) {
    auto lf = tracelens::long_frame(r, names);
    struct Row {
      double t;
      int32_t k;
      double v;
    };
    std::vector<Row> expected;
    for (size_t k = 0; k < lf.names.size(); ++k) {
      const auto& x = r.xdata.at(lf.names[k]);
      const auto& y = r.data.at(lf.names[k]);
      tracelens::for_each_step_point(x, y, true, [&](size_t i) {
        expected.push_back({x[i], static_cast<int32_t>(k), y[i]});
      });
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Row& a, const Row& b) { return a.t < b.t; });
    ASSERT_EQ(lf.t.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(lf.t[i], expected[i].t) << i;
      EXPECT_EQ(lf.signal[i], expected[i].k) << i;
      EXPECT_EQ(lf.v[i], expected[i].v) << i;
    }
  }
}

TEST(Frames, NothingReadWhenEveryFileIsDamagedAtItsStart) {
  TempDir d;
  write_file(d / "z.jsons", std::string(10, '\0'));
  write_file(d / "a.jsons", R"({"type": "value_integer", "k": "A", "v": 1, "t": 10}
)");
  auto r = load({d / "z.jsons"});
  EXPECT_EQ(testutil::error_of([&] { tracelens::check_something_read(r, 1); }),
            "no recording could be read: every file is damaged at its start");
  EXPECT_EQ(testutil::error_of([&] {
              tracelens::check_something_read(load({d / "z.jsons", d / "a.jsons"}), 2);
            }),
            "(no error)");
  EXPECT_EQ(testutil::error_of([&] { tracelens::check_something_read(load({}), 0); }),
            "(no error)");
}
