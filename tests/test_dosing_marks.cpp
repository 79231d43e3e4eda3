// Which dosings stand out against their feeder's others in a load.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/dosing_marks.h"

using tracelens::mark_dosings;
using tracelens::dosings::Dosing;
using tracelens::dosings::Feeder;

namespace {

Dosing dosing(size_t feeder, std::optional<double> in_flight, std::optional<double> flow,
              bool interrupted = false) {
  Dosing d;
  d.feeder = feeder;
  d.in_flight = in_flight;
  d.flow = flow;
  d.interrupted = interrupted;
  return d;
}

struct Case {
  const char* what;
  std::optional<double> tolerance;
  std::vector<Dosing> ds;
  std::vector<bool> in_flight, slow;
};

TEST(MarkDosings, Table) {
  const std::vector<Case> cases = {
      // Median 10, deviations 0 0 0 0 5: MAD 0, so the tolerance decides.
      {"MAD 0, beyond the tolerance",
       2,
       {dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 15, 1)},
       {false, false, false, false, true},
       {false, false, false, false, false}},
      {"MAD 0, within the tolerance",
       5,
       {dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 15, 1)},
       {false, false, false, false, false},
       {false, false, false, false, false}},
      {"MAD 0, no tolerance: any other value",
       std::nullopt,
       {dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 10, 1), dosing(0, 10.5, 1)},
       {false, false, false, true},
       {false, false, false, false}},
      // Values 8 9 10 11 12 40: median 10.5, deviations 2.5 1.5 0.5 0.5 1.5 29.5, MAD 1.5,
      // reach 3 * 1.4826 * 1.5 = 6.67: 40 is out, 8 and 12 are in.
      {"scaled MAD above the tolerance",
       1,
       {dosing(0, 8, 1), dosing(0, 9, 1), dosing(0, 10, 1), dosing(0, 11, 1), dosing(0, 12, 1),
        dosing(0, 40, 1)},
       {false, false, false, false, false, true},
       {false, false, false, false, false, false}},
      // Flows 10 10 10 4.9 5: median 10, half 5; 5 is not below it.
      {"flow below half the median",
       std::nullopt,
       {dosing(0, 1, 10), dosing(0, 1, 10), dosing(0, 1, 10), dosing(0, 1, 4.9), dosing(0, 1, 5)},
       {false, false, false, false, false},
       {false, false, false, true, false}},
      // The interrupted one is neither counted in the median nor judged; missing values neither.
      {"interrupted and missing values",
       0,
       {dosing(0, 10, 10), dosing(0, 10, 10), dosing(0, 99, 10, true),
        dosing(0, std::nullopt, std::nullopt)},
       {false, false, false, false},
       {false, false, false, false}},
      // Each feeder against its own: 1 is usual for feeder 1, 5 for feeder 0.
      {"per feeder",
       0,
       {dosing(0, 5, 10), dosing(1, 1, 2), dosing(0, 5, 10), dosing(1, 1, 2), dosing(0, 5, 10),
        dosing(1, 1, 2)},
       {false, false, false, false, false, false},
       {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<Feeder> fs(2);
    for (auto& f : fs) f.tolerance = c.tolerance;
    auto marks = mark_dosings(c.ds, fs);
    ASSERT_EQ(marks.size(), c.ds.size()) << c.what;
    for (size_t i = 0; i < marks.size(); ++i) {
      EXPECT_EQ(marks[i].in_flight, c.in_flight[i]) << c.what << ", dosing " << i;
      EXPECT_EQ(marks[i].slow, c.slow[i]) << c.what << ", dosing " << i;
    }
  }
}

}  // namespace
