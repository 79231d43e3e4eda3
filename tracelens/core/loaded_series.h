// The series of the last completed load as the window keeps them: what the signal table lists,
// the plot draws and the measuring tools read. Only the load controller writes them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/load_data.h"
#include "analysis/stats_index.h"

namespace tracelens {

using StatsIndexes = std::map<std::string, StatsIndex>;

// An index for each series, so that the statistics between the cursors never scan a series.
StatsIndexes build_stats_indexes(const SeriesMap& xdata, const SeriesMap& data);

struct LoadedSeries {
  SeriesMap data;   // values of each step series
  SeriesMap xdata;  // times of each step series
  std::set<std::string> vars_;
  // Absent until the first load completes; both ends absent when it found no data record.
  std::optional<std::pair<std::optional<double>, std::optional<double>>> bounds;
  // The recordings found damaged: each was read up to its damage, its series break there.
  std::vector<koralib::Damage> damages;
  // Built with the load, on its worker; kept up to date with series that grow (following).
  mutable StatsIndexes stats_index;

  // The index of a loaded series, brought up to date with it first (built when missing).
  const StatsIndex& stats_index_of(const std::string& var) const;
};

}  // namespace tracelens
