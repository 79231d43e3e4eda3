#include "analysis/frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

#include "analysis/export_csv.h"
#include "koralib/core/error.h"

namespace tracelens {

StepSeries series_of(const LoadResult& r, const std::string& k) {
  auto x = r.xdata.find(k);
  if (x == r.xdata.end()) throw koralib::KeyError(fmt::format("no signal {} in the load", k));
  return {x->second, r.data.at(k)};
}

std::vector<std::string> frame_signals(const LoadResult& r, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::vector<std::string> all;
    all.reserve(r.xdata.size());
    for (const auto& [k, x] : r.xdata) all.push_back(k);
    return all;
  }
  for (const auto& k : names) series_of(r, k);
  return names;
}

LongFrame long_frame(const LoadResult& r, const std::vector<std::string>& names) {
  LongFrame out;
  out.names = frame_signals(r, names);
  const size_t n = out.names.size();
  // Each signal's step points, then a merge by time. Series of a load in time order are sorted
  // already, so a merge of n runs does it; files given out of time order fall back to a sort.
  std::vector<std::vector<size_t>> points(n);
  std::vector<StepSeries> series;
  series.reserve(n);
  size_t total = 0;
  bool sorted = true;
  for (size_t k = 0; k < n; ++k) {
    series.push_back(series_of(r, out.names[k]));
    const auto& s = series.back();
    for_each_step_point(s.x, s.y, r.hi.has_value(), [&](size_t i) { points[k].push_back(i); });
    for (size_t j = 1; j < points[k].size() && sorted; ++j)
      sorted = s.x[points[k][j - 1]] <= s.x[points[k][j]];
    total += points[k].size();
  }
  out.t.reserve(total);
  out.signal.reserve(total);
  out.v.reserve(total);
  auto take = [&](size_t k, size_t i) {
    out.t.push_back(series[k].x[i]);
    out.signal.push_back(static_cast<int32_t>(k));
    out.v.push_back(series[k].y[i]);
  };
  if (sorted) {
    // (time, signal): ties go to the signal earlier in `names`.
    using Entry = std::pair<double, size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    std::vector<size_t> pos(n, 0);
    for (size_t k = 0; k < n; ++k)
      if (!points[k].empty()) queue.emplace(series[k].x[points[k][0]], k);
    while (!queue.empty()) {
      size_t k = queue.top().second;
      queue.pop();
      // A signal's points of one time stay together.
      double t = series[k].x[points[k][pos[k]]];
      while (pos[k] < points[k].size() && series[k].x[points[k][pos[k]]] == t)
        take(k, points[k][pos[k]++]);
      if (pos[k] < points[k].size()) queue.emplace(series[k].x[points[k][pos[k]]], k);
    }
  } else {
    for (size_t k = 0; k < n; ++k)
      for (size_t i : points[k]) take(k, i);
    std::vector<size_t> order(total);
    for (size_t j = 0; j < total; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return out.t[a] < out.t[b]; });
    LongFrame sorted_out;
    sorted_out.names = std::move(out.names);
    sorted_out.t.reserve(total);
    sorted_out.signal.reserve(total);
    sorted_out.v.reserve(total);
    for (size_t j : order) {
      sorted_out.t.push_back(out.t[j]);
      sorted_out.signal.push_back(out.signal[j]);
      sorted_out.v.push_back(out.v[j]);
    }
    out = std::move(sorted_out);
  }
  return out;
}

WideFrame wide_frame(const LoadResult& r, const std::vector<std::string>& names) {
  WideFrame out;
  out.names = frame_signals(r, names);
  if (!r.lo || !r.hi) return out;
  std::vector<StepSeries> series;
  series.reserve(out.names.size());
  for (const auto& k : out.names) series.push_back(series_of(r, k));
  // Two walks: the first counts the rows, so that each column is one block of the result.
  {
    HeldRows rows(series, *r.lo, *r.hi);
    while (rows.next()) out.t.push_back(rows.t());
  }
  const size_t m = out.t.size();
  out.values.resize(m * out.names.size());
  HeldRows rows(std::move(series), *r.lo, *r.hi);
  for (size_t j = 0; rows.next(); ++j) {
    const auto& v = rows.values();
    for (size_t k = 0; k < v.size(); ++k) out.values[k * m + j] = v[k];
  }
  return out;
}

}  // namespace tracelens
