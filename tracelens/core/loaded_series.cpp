/*
 * Builds statistics indexes for series that have both times and values, and refreshes one on
 * request.
 */
#include "core/loaded_series.h"

namespace tracelens {

StatsIndexes build_stats_indexes(const SeriesMap& xdata, const SeriesMap& data) {
  StatsIndexes out;
  for (const auto& [var, x] : xdata) {
    auto y = data.find(var);
    if (y != data.end()) out.emplace(var, build_stats_index({x, y->second}));
  }
  return out;
}

const StatsIndex& LoadedSeries::stats_index_of(const std::string& var) const {
  // A missing name gets an empty index here, which the next line fills.
  StatsIndex& idx = stats_index[var];
  extend_stats_index(idx, {xdata.at(var), data.at(var)});
  return idx;
}

}  // namespace tracelens
