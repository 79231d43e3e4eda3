// What the statistics between two times need of a series, summed up once per block of points,
// so that any window is answered from O(log n) summaries and at most two blocks of points
// instead of a scan of every point in it. The answer is the scan's (signal_stats): counts, min
// and max exactly, times and means up to rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/measure.h"

namespace tracelens {

// A run of points summed up. Each point k contributes the time it holds its value (up to the
// next point's time; none for the last point), its value to min and max, and the change from
// point k - 1 to it. Times are sums over the run alone, never running totals over the series,
// so a short window keeps its digits in a week of data.
struct StatsSummary {
  double area = 0;    // value x held time, over the points with a value
  double valued = 0;  // held time of the points with a value
  double on = 0;      // held time of the points with a value other than 0
  double min = 0, max = 0;
  bool any = false;  // a point with a value (not a break) is among them
  int64_t changes = 0, rising = 0, falling = 0;
};

struct StatsIndex {
  static constexpr size_t BLOCK = 64;  // points per block
  size_t n = 0;                        // points covered
  // A complete binary tree over the blocks, heap order: node 1 is the root, leaves from
  // `leaves` on; a leaf past the last block is empty.
  size_t leaves = 0;
  std::vector<StatsSummary> tree;
  // The last point covered, to tell a series that grew at its end from one that was replaced.
  double last_x = 0, last_y = 0;

  size_t bytes() const { return tree.capacity() * sizeof(StatsSummary); }
};

StatsIndex build_stats_index(const StepSeries& s);

// After points were appended to the series: the block that held the old last point and those
// after it are summed up anew, and the tree above them. A series that did not grow at its end
// (shorter, or its old last point changed) is indexed anew.
void extend_stats_index(StatsIndex& idx, const StepSeries& s);

// signal_stats(s, a, b) answered from the index. The index must cover exactly the series.
std::optional<SignalStats> signal_stats(const StepSeries& s, const StatsIndex& idx, double a,
                                        double b);

}  // namespace tracelens
