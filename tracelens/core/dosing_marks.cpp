#include "core/dosing_marks.h"

#include <algorithm>
#include <cmath>

#include "analysis/health.h"

namespace tracelens {

namespace {

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return health::percentile(v, 50);
}

// Scales a median absolute deviation to a standard deviation for normally spread values.
constexpr double MAD_SCALE = 1.4826;

}  // namespace

std::vector<DosingMark> mark_dosings(const std::vector<dosings::Dosing>& ds,
                                     const std::vector<dosings::Feeder>& fs) {
  std::vector<DosingMark> out(ds.size());
  for (size_t fi = 0; fi < fs.size(); ++fi) {
    std::vector<double> in_flight, flow;
    for (const auto& d : ds) {
      if (d.feeder != fi) continue;
      // An interrupted dosing's weight was taken before the scale settled.
      if (d.in_flight && !d.interrupted) in_flight.push_back(*d.in_flight);
      if (d.flow) flow.push_back(*d.flow);
    }
    auto m_in = median(in_flight);
    std::optional<double> reach;
    if (m_in) {
      std::vector<double> dev;
      for (double v : in_flight) dev.push_back(std::abs(v - *m_in));
      reach = std::max(3 * MAD_SCALE * *median(dev), fs[fi].tolerance.value_or(0));
    }
    auto m_flow = median(flow);
    for (size_t i = 0; i < ds.size(); ++i) {
      const auto& d = ds[i];
      if (d.feeder != fi) continue;
      if (m_in && d.in_flight && !d.interrupted)
        out[i].in_flight = std::abs(*d.in_flight - *m_in) > *reach;
      // Half of a median that is not a flow into the hopper says nothing.
      if (m_flow && *m_flow > 0 && d.flow) out[i].slow = *d.flow < *m_flow / 2;
    }
  }
  return out;
}

}  // namespace tracelens
