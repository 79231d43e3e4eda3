// The cycle overlay: one signal cut out around every edge of a trigger signal, with times
// relative to the edge, so that the batches of a day can be laid over each other. The viewer's
// overlay and koratool cycles run this code.
#pragma once

#include <optional>
#include <vector>

#include "analysis/measure.h"

namespace tracelens {

struct Cycle {
  double t = 0;           // the trigger's edge
  std::vector<double> x;  // seconds from the edge
  std::vector<double> y;
};

// For each edge of the kind at times in (a, b]: the window [t - before, t + after], ended at the
// trigger's next edge of the kind where that comes first (the next batch is not this cycle's),
// narrowed to the signal's first and last time; a point at the window's start with the value
// there, every point strictly inside, a point at its end with the value held up to it, and
// (unless the window ended at the next edge) a point at its end with the value there where that
// differs, so that a step right at the end is drawn as a step. Empty x and y when the signal has
// no value in the window.
std::vector<Cycle> cycles(const StepSeries& trigger, const StepSeries& signal, Edge edge,
                          double before, double after, double a, double b);

// The overlay's window around a trigger's edges, in seconds.
struct CycleWindow {
  double before = 0, after = 0;
};

// A window that fits the trigger's own rhythm, for the edges at `edge_times` (ascending): it
// ends before the next edge for nine cycles in ten (after: the 10th percentile of the times
// between consecutive edges) and starts a tenth of that before the edge; in tenths of a
// second, after at least 0.1. The short times inside a burst of edges (a chattering contact),
// which are many but hold next to no time, are left out. None with fewer than two edges.
std::optional<CycleWindow> default_window(const std::vector<double>& edge_times);

// The value of a cycle at a time from its edge (sample-and-hold), or none outside it.
std::optional<double> cycle_value(const Cycle& c, double x);

// An even grid of n times over [-before, after].
std::vector<double> cycle_grid(double before, double after, size_t n);

// The median of the cycles' values at each grid time, over the cycles that have a value there;
// none where no cycle has one.
std::vector<std::optional<double>> median_cycle(const std::vector<Cycle>& cs,
                                                const std::vector<double>& grid);

// A cycle leaves the band of the others when its value is more than `distance` from the median
// for longer than `min_time` seconds in a row (counted on the grid).
bool leaves_band(const Cycle& c, const std::vector<std::optional<double>>& median,
                 const std::vector<double>& grid, double distance, double min_time);

}  // namespace tracelens
