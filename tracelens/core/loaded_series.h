// The series of the last completed load as the window keeps them: what the signal table lists,
// the plot draws and the measuring tools read. Only the load controller writes them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/load_data.h"

namespace tracelens {

struct LoadedSeries {
  SeriesMap data;   // values of each step series
  SeriesMap xdata;  // times of each step series
  std::set<std::string> vars_;
  // Absent until the first load completes; both ends absent when it found no data record.
  std::optional<std::pair<std::optional<double>, std::optional<double>>> bounds;
  // The recordings found damaged: each was read up to its damage, its series break there.
  std::vector<koralib::Damage> damages;
};

}  // namespace tracelens
