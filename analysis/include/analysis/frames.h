// A load as tables: the long form (one row per point a record made) and the wide form (one
// column per signal on the merged time axis, values held), for the Python module's frames.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/load_data.h"
#include "analysis/measure.h"

namespace tracelens {

// Calls f(i) for every point of a load's series that a record made, or a damaged file's end (a
// break, value NaN), in order: the first point, and the second of each pair that append_step
// adds. Left out are the points that only draw the staircase: the value held up to a change and,
// when `closed`, the closing point at the load's end.
//
// The pairs are told apart by their shape: a held point has its successor's time and its
// predecessor's value (bit for bit, so a break's NaN holds too). A break made as one point
// never looks held: it follows a value that is not NaN.
template <class F>
void for_each_step_point(const std::vector<double>& x, const std::vector<double>& y, bool closed,
                         F f) {
  size_t n = x.size() - (closed && !x.empty() ? 1 : 0);
  if (n == 0) return;
  f(size_t{0});
  for (size_t i = 1; i < n; ++i) {
    bool held = i + 1 < n && x[i] == x[i + 1] && std::memcmp(&y[i], &y[i - 1], sizeof(double)) == 0;
    if (held) ++i;
    f(i);
  }
}

// The series of a load by name; KeyError "no signal K in the load" when it has none.
StepSeries series_of(const LoadResult& r, const std::string& k);

// The names asked for, in their order, or every signal of the load in name order when none
// are; a name the load lacks throws as series_of does.
std::vector<std::string> frame_signals(const LoadResult& r, const std::vector<std::string>& names);

// The long form: every step point of the signals, ordered by time (points of equal time by
// signal in the order of `names`, then in their series' order).
struct LongFrame {
  std::vector<std::string> names;  // the signals; `signal` holds indices into it
  std::vector<double> t;
  std::vector<int32_t> signal;
  std::vector<double> v;  // NaN at a break
};
LongFrame long_frame(const LoadResult& r, const std::vector<std::string>& names = {});

// The wide form: the rows of the CSV export over the load's bounds (HeldRows), one column per
// signal. `values` holds the columns one after another (column k at k * t.size()).
struct WideFrame {
  std::vector<std::string> names;
  std::vector<double> t;
  std::vector<double> values;  // NaN where a signal has no value
};
WideFrame wide_frame(const LoadResult& r, const std::vector<std::string>& names = {});

}  // namespace tracelens
