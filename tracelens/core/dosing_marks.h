// Which dosings of a load stand out against the other dosings of their feeder in the same load.
#pragma once

#include <optional>
#include <vector>

#include "analysis/dosings.h"

namespace tracelens {

struct DosingMark {
  bool in_flight = false;  // the in-flight amount lies far from the feeder's median
  bool slow = false;       // the flow is below half the feeder's median flow
};

// Per dosing, in the given order. In flight: further from the median of the feeder's settled
// dosings (not interrupted) than the larger of 3 scaled median absolute deviations and the
// scale's tolerance; weights are quantised, so the deviation alone is often 0.
std::vector<DosingMark> mark_dosings(const std::vector<dosings::Dosing>& ds,
                                     const std::vector<dosings::Feeder>& fs);

}  // namespace tracelens
