// Settling across file boundaries: the summaries of an archive taken in time order as one
// load. A signal's points from files that overlap go in once and in their place; after each
// file, the horizon: the time before which no later file can add a point that a measurement
// there depends on, so measuring can go that far and let go of what it measured.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "analysis/health_summary.h"

namespace tracelens::scan {

// One signal's points as the load would hold them, trimmed at the front as the measurements
// move on.
struct Track {
  std::vector<double> x, y;

  // A point in time order, or from a file that overlaps those before it: in its place, once.
  void add(double t, double v);
  // From the last point at or before t on: what measuring edges after t needs.
  void trim_before(double t);
  static bool same(double a, double b);
};

// Reads the summaries of `order` (in time order; only the signals `wanted` wants) a few ahead
// on a core of their own and hands each to `take` with its index and horizon: every point
// before the next file's first record, less `lag` (an edge's answer may lie that long after
// it); infinite after the last file. Throws "cancelled" when `cancel` is set.
void take_in_time_order(
    const std::vector<const health::Summarised*>& order, const health::SummaryStore& store,
    const std::function<bool(std::string_view)>& wanted, double lag,
    const std::atomic<bool>* cancel,
    const std::function<void(size_t i, const health::Summary& s, double horizon)>& take);

}  // namespace tracelens::scan
