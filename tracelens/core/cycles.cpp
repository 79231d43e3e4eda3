/*
 * Cuts a signal into pieces around the edges of a trigger and compares the pieces with each other.
 * cycles makes one piece per edge with times relative to it, cycle_grid gives common sample times,
 * median_cycle takes the middle value at those times, and leaves_band tests one cycle against that
 * median. The same grid must go to the last two, since the median is matched to it by index.
 */
#include "core/cycles.h"

#include <algorithm>
#include <cmath>

namespace tracelens {

std::vector<Cycle> cycles(const StepSeries& trigger, const StepSeries& signal, Edge edge,
                          double before, double after, double a, double b) {
  std::vector<Cycle> out;
  for (double t : edges(trigger, edge, a, b)) {
    Cycle c;
    c.t = t;
    if (!signal.x.empty()) {
      // The window is cut to the signal's own range: with an edge at 100, before 2, after 5 and
      // data from 99, the times run from -1 to 5. Without overlap the cycle stays empty but is
      // still added.
      double start = std::max(t - before, signal.x.front());
      double end = std::min(t + after, signal.x.back());
      if (start <= end) {
        c.x.push_back(start - t);
        // Within a break there is no value: NaN, as in the series.
        c.y.push_back(value_at(signal, start).value_or(std::nan("")));
        // Points strictly between start and end are copied; the two ends are added separately.
        auto first = std::upper_bound(signal.x.begin(), signal.x.end(), start);
        for (auto it = first; it != signal.x.end() && *it < end; ++it) {
          c.x.push_back(*it - t);
          c.y.push_back(signal.y[static_cast<size_t>(it - signal.x.begin())]);
        }
        c.x.push_back(end - t);
        c.y.push_back(value_at(signal, end).value_or(std::nan("")));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<double> cycle_value(const Cycle& c, double x) {
  if (c.x.empty() || x < c.x.front() || x > c.x.back()) return std::nullopt;
  // The last point at or before x counts, so of several points at one time the last wins. The
  // range check above keeps the index from falling below 0.
  auto it = std::upper_bound(c.x.begin(), c.x.end(), x);
  return c.y[static_cast<size_t>(it - c.x.begin()) - 1];
}

std::vector<double> cycle_grid(double before, double after, size_t n) {
  std::vector<double> g;
  if (n == 0) return g;
  // One point would make the division below 0 / 0. With before 2, after 4 and n 3 the grid is -2,
  // 1, 4.
  if (n == 1) return {-before};
  for (size_t i = 0; i < n; ++i)
    g.push_back(-before + (after + before) * static_cast<double>(i) / static_cast<double>(n - 1));
  return g;
}

std::vector<std::optional<double>> median_cycle(const std::vector<Cycle>& cs,
                                                const std::vector<double>& grid) {
  std::vector<std::optional<double>> out;
  out.reserve(grid.size());
  std::vector<double> vals;
  for (double x : grid) {
    vals.clear();
    for (const auto& c : cs)
      if (auto v = cycle_value(c, x); v && !std::isnan(*v)) vals.push_back(*v);
    if (vals.empty()) {
      out.push_back(std::nullopt);
      continue;
    }
    size_t n = vals.size();
    // Only the middle element is put in place, with nothing larger before it. For an even count
    // the other middle value is therefore the maximum of the front part: 4, 1, 3, 2 gives (2 + 3)
    // / 2 = 2.5.
    std::nth_element(vals.begin(), vals.begin() + static_cast<long>(n / 2), vals.end());
    double hi = vals[n / 2];
    if (n % 2) {
      out.push_back(hi);
    } else {
      double lo = *std::max_element(vals.begin(), vals.begin() + static_cast<long>(n / 2));
      out.push_back((lo + hi) / 2);
    }
  }
  return out;
}

bool leaves_band(const Cycle& c, const std::vector<std::optional<double>>& median,
                 const std::vector<double>& grid, double distance, double min_time) {
  if (grid.size() < 2) return false;
  double step = grid[1] - grid[0];
  double run = 0;
  for (size_t i = 0; i < grid.size() && i < median.size(); ++i) {
    auto v = cycle_value(c, grid[i]);
    if (v && median[i] && std::abs(*v - *median[i]) > distance) {
      // Assumes an even grid. With a step of 0.5 and min_time 1, the third outside point in a row
      // gives 1.5 and returns true; a missing or NaN value starts the count again.
      run += step;
      if (run > min_time) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

}  // namespace tracelens
