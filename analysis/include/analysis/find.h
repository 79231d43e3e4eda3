// Finding when a condition over signals held: a small language of signal names, comparisons
// with numbers, `!`, `&`, `|` and parentheses; its parser, and the events (maximal intervals in
// which the condition held) over step series.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "koralib/core/value.h"

namespace tracelens::find {

// A condition that does not parse: where it stops (1-based column of the text) and what was
// expected there. what() reads "column N: expected X".
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(size_t column, std::string expected);
  size_t column() const { return column_; }
  const std::string& expected() const { return expected_; }

 private:
  size_t column_;
  std::string expected_;
};

struct Node;  // the parsed tree; defined in find.cpp

// A parsed condition. The names it holds are as written (quotes removed): raw names,
// "_recalc" names or symbolic names `Node.field[.i]`; resolving them is the caller's.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(Condition&&) noexcept;
  Condition& operator=(Condition&&) noexcept;

  // Every name the condition holds, each once, in the order they first appear.
  const std::vector<std::string>& names() const { return names_; }

  // For the evaluator: the tree.
  const Node& root() const { return *root_; }

 private:
  friend Condition parse(const std::string& text);
  std::unique_ptr<Node> root_;
  std::vector<std::string> names_;
};

// Throws SyntaxError.
Condition parse(const std::string& text);

// One interval [start, end) in which the condition held.
struct Event {
  double start = 0, end = 0;
  bool open = false;  // still holding at the end of the data
  bool cut = false;   // cut to [from, to]
};

struct Options {
  double min = 0;                  // events shorter than this are left out (after the join)
  double join = 0;                 // events whose gap is shorter than this are joined
  std::optional<double> from, to;  // the events overlapping [from, to] are kept, cut to it
};

// The events of `c` over the step series of its names, in time order; `series` gives the
// series of the i-th name of c.names(). `end`: the latest time of the data (the load's latest
// record), where an event still holding ends, open. The condition is judged only where every
// named signal has a value (from its first point on, outside its breaks).
std::vector<Event> events(const Condition& c, const std::vector<StepSeries>& series, double end,
                          const Options& options);

// The raw intervals in which `c` held over [lo, hi) (no join, no min, no cut): what an
// archive scan evaluates file by file and joins itself. The points at hi count (a change there
// ends an interval at hi); an interval still holding after them ends at hi marked `open`.
// One pass over the points, the series' times merged.
std::vector<Event> intervals(const Condition& c, const std::vector<StepSeries>& series, double lo,
                             double hi);

// The join, the end of the data, the cut and the minimum applied to raw intervals in time
// order (the same order `events` applies them in). Touching intervals are joined whatever the
// join; an interval marked `open` that reaches `end` ends there open, and the mark is dropped
// from any other.
std::vector<Event> finish(std::vector<Event> raw, double end, const Options& options);

// The symbolic names of the structure that stand for a raw name of `raw_names`, sorted, each
// with its raw name: `Node.field` for a field that holds the raw name, `Node.field.i` for
// entry i (from 0) of a list field. A raw name that several fields share is under each.
std::vector<std::pair<std::string, std::string>> symbolic_names(
    const koralib::Map& structure, const std::set<std::string>& raw_names);

// The raw series name of a name of a condition: the name itself when `raw_names` (the raw names
// of the recordings, with the "_recalc" names where a calibration exists) holds it, or else the
// raw name that a symbolic name's node and field give. Throws a koralib::KeyError "unknown
// signal NAME; closest: A, B, C" naming the nearest raw and symbolic names by edit distance.
std::string resolve(const std::string& name, const koralib::Map& structure,
                    const std::set<std::string>& raw_names);

}  // namespace tracelens::find
