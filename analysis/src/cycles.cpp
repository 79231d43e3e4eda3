#include "analysis/cycles.h"

#include <algorithm>
#include <cmath>

namespace tracelens {

std::vector<Cycle> cycles(const StepSeries& trigger, const StepSeries& signal, Edge edge,
                          double before, double after, double a, double b) {
  std::vector<Cycle> out;
  // The edges after b too: the last cycle of the window stops at the next batch as well.
  const std::vector<double> all = edges(trigger, edge, a, INFINITY);
  for (size_t i = 0; i < all.size() && all[i] <= b; ++i) {
    const double t = all[i];
    Cycle c;
    c.t = t;
    if (!signal.x.empty()) {
      double start = std::max(t - before, signal.x.front());
      // A window that reaches the trigger's next edge ends there, before the next batch.
      const bool next = i + 1 < all.size() && all[i + 1] <= t + after;
      double end = std::min(next ? all[i + 1] : t + after, signal.x.back());
      const bool cut = next && end == all[i + 1];
      if (start <= end) {
        c.x.push_back(start - t);
        // Within a break there is no value: NaN, as in the series.
        c.y.push_back(value_at(signal, start).value_or(std::nan("")));
        auto first = std::upper_bound(signal.x.begin(), signal.x.end(), start);
        auto last = std::lower_bound(first, signal.x.end(), end);
        for (auto it = first; it != last; ++it) {
          c.x.push_back(*it - t);
          c.y.push_back(signal.y[static_cast<size_t>(it - signal.x.begin())]);
        }
        // The value held up to the end; where the series steps right at the end the step is
        // drawn as such, and at the next edge the cycle stops before it.
        const double held = c.y.back();
        const double there = value_at(signal, end).value_or(std::nan(""));
        const bool same = held == there || (std::isnan(held) && std::isnan(there));
        if (end > start && (cut || !same)) {
          c.x.push_back(end - t);
          c.y.push_back(held);
        }
        if (!cut || end == start) {
          c.x.push_back(end - t);
          c.y.push_back(there);
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<CycleWindow> default_window(const std::vector<double>& edge_times) {
  // Times between edges count as a burst's when they are at least BURST_RATIO times shorter than
  // the next longer one and, together, hold at most BURST_SHARE of the edges' whole span.
  constexpr double BURST_RATIO = 5, BURST_SHARE = 0.1;
  std::vector<double> d;
  for (size_t i = 1; i < edge_times.size(); ++i) d.push_back(edge_times[i] - edge_times[i - 1]);
  if (d.empty()) return std::nullopt;
  std::sort(d.begin(), d.end());
  double total = 0;
  for (double x : d) total += x;
  size_t burst = 0;
  double widest = 0, held = 0;
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    held += d[i];
    if (held > BURST_SHARE * total) break;
    double ratio = d[i] > 0 ? d[i + 1] / d[i] : (d[i + 1] > 0 ? INFINITY : 1);
    if (ratio >= BURST_RATIO && ratio > widest) {
      widest = ratio;
      burst = i + 1;
    }
  }
  d.erase(d.begin(), d.begin() + static_cast<long>(burst));
  // The 10th percentile, interpolated between the closest ranks.
  double pos = 0.1 * static_cast<double>(d.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  double p10 =
      d[lo] + (lo + 1 < d.size() ? (pos - static_cast<double>(lo)) * (d[lo + 1] - d[lo]) : 0);
  CycleWindow w;
  // Strictly before the next edge, so that a cycle does not show the next one's start.
  w.after = std::max(0.1, (std::ceil(p10 * 10 - 1e-9) - 1) / 10);
  w.before = std::round(w.after) / 10;
  return w;
}

std::optional<double> cycle_value(const Cycle& c, double x) {
  if (c.x.empty() || x < c.x.front() || x > c.x.back()) return std::nullopt;
  auto it = std::upper_bound(c.x.begin(), c.x.end(), x);
  return c.y[static_cast<size_t>(it - c.x.begin()) - 1];
}

std::vector<double> cycle_grid(double before, double after, size_t n) {
  std::vector<double> g;
  if (n == 0) return g;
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
      run += step;
      if (run > min_time) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

}  // namespace tracelens
