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

// The points of a load's series that a record made, or a damaged file's end (a break, value
// NaN), one at a time in order: the first point, and the second of each pair that append_step
// adds. Left out are the points that only draw the staircase: the value held up to a change and,
// when `closed`, the closing point at the load's end.
//
// The pairs are told apart by their shape: a held point has its successor's time and its
// predecessor's value (bit for bit, so a break's NaN holds too). A break made as one point
// never looks held: it follows a value that is not NaN.
class StepPoints {
 public:
  StepPoints(const std::vector<double>& x, const std::vector<double>& y, bool closed)
      : x_(x.data()), y_(y.data()), n_(x.size() - (closed && !x.empty() ? 1 : 0)) {}
  bool done() const { return i_ >= n_; }
  size_t index() const { return i_; }
  double t() const { return x_[i_]; }
  double v() const { return y_[i_]; }
  void advance() {
    size_t j = i_ + 1;
    if (j + 1 < n_ && x_[j] == x_[j + 1] && same_bits(y_[j], y_[j - 1])) ++j;
    i_ = j;
  }

 private:
  static bool same_bits(double a, double b) {
    uint64_t p, q;
    std::memcpy(&p, &a, sizeof p);
    std::memcpy(&q, &b, sizeof q);
    return p == q;
  }
  const double* x_;
  const double* y_;
  size_t n_;
  size_t i_ = 0;
};

// Calls f(i) for the index of every step point (see StepPoints).
template <class F>
void for_each_step_point(const std::vector<double>& x, const std::vector<double>& y, bool closed,
                         F f) {
  for (StepPoints p(x, y, closed); !p.done(); p.advance()) f(p.index());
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
