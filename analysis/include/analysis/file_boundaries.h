// Settling across file boundaries: the summaries of an archive taken in time order as one
// load. A signal's points from files that overlap go in once and in their place; after each
// file, the horizon: the time before which no later file can add a point that a measurement
// there depends on, so measuring can go that far and let go of what it measured.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/health_summary.h"

namespace tracelens::scan {

// One signal's points as the load would hold them, trimmed at the front as the measurements
// move on.
struct Track {
  std::vector<double> x, y;

  // A point in time order, or from a file that overlaps those before it: in its place; a point
  // the same as one of its time already there counts once.
  void add(double t, double v);
  // From the last point at or before t on: what measuring edges after t needs.
  void trim_before(double t);
  static bool same(double a, double b);
};

// The breaks of damaged files, held until every file that could continue a series through a
// break's time is taken: a break is left out where another file holds the signal from before
// it to after it (a damaged partial copy beside the whole file).
class Breaks {
 public:
  // After the summary of the file-th file in time order is taken.
  void taken(const health::Summary& s, size_t file);
  // The breaks before `next_first` (the next file's first record; no later file begins
  // before it) are settled: `apply` gets those that stay.
  void settle(double next_first,
              const std::function<void(const std::string& sig, double t)>& apply);

 private:
  struct Span {
    double first, end;  // the signal's first point in the file; the file's last good record
    size_t file;
  };
  struct Break {
    std::string sig;
    double t;
    size_t file;
  };
  std::unordered_map<std::string, std::vector<Span>> spans_;
  std::vector<Break> pending_;
};

// Where the scan stands after a file.
struct Boundary {
  size_t file = 0;         // its index in the time order
  double next_first = 0;   // the next file's first record; infinite after the last
  double horizon = 0;      // every point before it is known, less the lag
};

// Reads the summaries of `order` (in time order; only the signals `wanted` wants) a few ahead
// on a core of their own and hands each to `take` with where the scan stands: the horizon is
// the next file's first record less `lag` (an edge's answer may lie that long after it).
// Throws "cancelled" when `cancel` is set.
void take_in_time_order(const std::vector<const health::Summarised*>& order,
                        const health::SummaryStore& store,
                        const std::function<bool(std::string_view)>& wanted, double lag,
                        const std::atomic<bool>* cancel,
                        const std::function<void(const health::Summary& s, const Boundary& b)>& take);

}  // namespace tracelens::scan
