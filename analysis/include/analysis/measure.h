// Measurements over the step series of a load, read with sample-and-hold: a series' value at
// time t is the value of its last point whose time is at most t (at a change, the new value);
// before its first point the signal has no value. Both the viewer's measuring panels and
// koratool stats / response run this code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tracelens {

// One series: times in ascending order (equal times allowed), values of the same length.
struct StepSeries {
  const std::vector<double>& x;
  const std::vector<double>& y;
};

// The index of the first time after t (std::upper_bound's), searched without branches: the
// searches of a day's dosings over its weights are millions, and a branch at every halving was
// a misprediction as often as not.
inline size_t first_after(const std::vector<double>& x, double t) {
  if (x.empty()) return 0;
  const double* base = x.data();
  size_t len = x.size();
  while (len > 1) {
    const size_t half = len / 2;
    base = t < base[half] ? base : base + half;
    len -= half;
  }
  return static_cast<size_t>(base - x.data()) + (t < *base ? 0 : 1);
}

// The value at t, or none before the first point and within a break.
std::optional<double> value_at(const StepSeries& s, double t);

// Statistics of one signal over the window [a, b], clipped to the series' own span.
//
// A point whose value is NaN is a break (the data of a damaged recording ends there): from it
// until the series' next point the signal has no value, as before its first point.
struct SignalStats {
  double from = 0, to = 0;      // the later of a and the first time; the earlier of b and the last
  std::optional<double> at_from, at_to;  // none within a break
  double min = 0, max = 0;      // the least and greatest value taken in [from, to]
  double mean = 0;              // time-weighted over the time with a value; the value at from
                                // when there is no such time
  int64_t changes = 0;          // changes of value at times in (from, to]
  int64_t rising = 0;           // from 0 to another value
  int64_t falling = 0;          // from another value to 0
  double on = 0;                // seconds in [from, to] with a value other than 0
  std::optional<double> duty;   // on / the time with a value; none when there is no such time
};

// None when the series has no value anywhere in [a, b]. One pass over the points inside the
// window, found by binary search.
std::optional<SignalStats> signal_stats(const StepSeries& s, double a, double b);

enum class Edge { rising, falling };

// Parses "rising" or "falling"; throws a library ValueError naming the text otherwise.
Edge parse_edge(const std::string& text);

// The times of the edges of one kind at times in (a, b], in order.
std::vector<double> edges(const StepSeries& s, Edge edge, double a, double b);

// One command edge and how long its feedback took to follow.
struct Response {
  double t = 0;
  std::optional<double> delay;  // none: no answer before the command changed again, within
                                // the load, or within the time-out
};

struct ResponseSummary {
  int64_t edges = 0, missing = 0;
  std::optional<double> min, median, max, mean;  // over the delays that are there
};

// How a feedback answers: its value becomes other than 0, becomes 0, or leaves the value it had
// just before the command's edge (whatever its polarity).
enum class Answer { rising, falling, change };

// Parses "rising", "falling" or "change"; throws a library ValueError naming the text otherwise.
Answer parse_answer(const std::string& text);

// For each command edge of the kind at times in (a, b]: the first time at or after it at which
// the feedback answers. The answer looked for is the command's own edge unless given (a
// feedback that reports "closed" answers an opening command by falling).
std::vector<Response> responses(const StepSeries& command, const StepSeries& feedback, Edge edge,
                                double a, double b, std::optional<double> timeout = std::nullopt,
                                std::optional<Answer> answer = std::nullopt);
ResponseSummary summarize(const std::vector<Response>& rs);

// A delay far above the usual one: more than three times the median and at least a tenth of a
// second more (a valve that usually answers in 0.3 s and once in 1.5 s; not 0.02 s against 0.005).
bool is_outlier(double delay, double median);

}  // namespace tracelens
