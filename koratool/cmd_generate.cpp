// Record generation: record, over a JSON-lines file of sample cycles.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "command.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/signals/generate.h"
#include "koralib/utils/streams.h"

namespace koratool {
namespace {

using koralib::FormatError;
using koralib::Map;
using koralib::Value;
namespace sig = koralib::signals;

// The whole text must be a number: 1.5s is refused because parsing stops before the s. The check
// for a finite value is needed since from_chars also accepts inf and nan. A negative number passes
// here.
double seconds_option(const Args& a, const std::string& name, double fallback) {
  auto s = opt_arg(a, name);
  if (!s) return fallback;
  double d = 0;
  auto r = std::from_chars(s->data(), s->data() + s->size(), d, std::chars_format::general);
  if (s->empty() || r.ec != std::errc() || r.ptr != s->data() + s->size() || !std::isfinite(d))
    throw koralib::ValueError(name + ": not a number of seconds: " + *s);
  return d;
}

// Splits at commas and skips empty pieces, so "a,,b," gives a and b. Where no comma is left, the
// end of the text takes its place; the next start then lies one past the end, which stops the
// loop.
sig::KeySet names_option(const Args& a, const std::string& name) {
  sig::KeySet names;
  auto s = opt_arg(a, name);
  if (!s) return names;
  size_t at = 0;
  while (at <= s->size()) {
    size_t comma = std::min(s->find(',', at), s->size());
    if (comma > at) names.insert(s->substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

// One line of the samples file: {"t": T, "io": {name: value, ...}, "all": false}.
struct Cycle {
  double t;
  // Points into the line that was read and owns nothing. It is valid only until the next line is
  // read into the same value.
  const Map* io;
  bool all;
};

// Checks the shape of a line before any state changes, and names the place in the file in its
// errors. Both t and io are required; all may be missing or null, and then counts as false.
Cycle cycle_of(const koralib::Stream<Value>& ds, const Value& line) {
  if (line.is_gap())
    throw FormatError(fmt::format("{}: not a cycle: text around the braces", ds.where()));
  const Value* t = line.get("t");
  if (!t || !t->is_number()) throw koralib::utils::bad_field(ds, line, "t", Value::Kind::Float);
  const Value* io = line.get("io");
  if (!io || !io->is_map()) throw koralib::utils::bad_field(ds, line, "io", Value::Kind::Map);
  const Value* all = line.get("all");
  if (all && !all->is_bool() && !all->is_none())
    throw koralib::utils::bad_field(ds, line, "all", Value::Kind::Bool);
  return {t->as_number(), &io->as_map(), all && all->is_bool() && all->as_bool()};
}

int cmd_record(const Args& a) {
  const std::string fn = arg(a, "<samples>");
  const sig::KeySet aggregated = names_option(a, "--aggregate");
  const double interval_min = seconds_option(a, "--interval-min", 1);
  const double interval_max = seconds_option(a, "--interval-max", 60);

  // Lives across all lines, since each cycle is judged against what earlier ones left in it. The
  // order of the lines in the file therefore matters.
  sig::State state;
  koralib::Reading ds = koralib::utils::read_jsons(fn);
  Value line, rec;
  sig::KeySet seeded;
  Map rest;
  std::string out;
  while (ds->next(line)) {
    Cycle c = cycle_of(*ds, line);
    // An aggregated signal's first sample only opens its first window; it goes no further.
    seeded.clear();
    // Prepares the signals met for the first time, before the records are made. A signal that
    // already has a state is left alone.
    for (const auto& [k, v] : *c.io) {
      if (state.count(k)) continue;
      if (!aggregated.count(k)) {
        state[k];  // a value signal starts with an empty state
        continue;
      }
      // Only the opening sample of an aggregated signal is checked here, because first_window is
      // about to use it as a number.
      if (!v.is_number())
        throw FormatError(
            fmt::format("{}: sample of {} is no number: {}", ds->where(), k, koralib::to_json(v)));
      // The window starts at this cycle's own time. The name is remembered so that the sample is
      // not counted a second time below.
      state[k] = koralib::signals::first_window(v, interval_min, c.t);
      seeded.insert(k);
    }
    const Map* io = c.io;
    // The map is copied only in a cycle that opened a window. If x opens its window while y is
    // already known, rest holds y alone; in the other cycles io points straight at the line's own
    // map.
    if (!seeded.empty()) {
      rest.clear();
      for (const auto& [k, v] : *c.io)
        if (!seeded.count(k)) rest.push_back(k, v);
      io = &rest;
    }
    out.clear();
    try {
      // Works on the filtered map and updates the shared state. The records are collected in out
      // while they are drawn.
      sig::CycleRecords gen(c.t, *io, state, aggregated, interval_min, interval_max, c.all);
      while (gen.next(rec)) koralib::utils::append_jsons_line(out, rec);
    } catch (const koralib::KoraError& e) {
      // The error is raised again with the position in the samples file in front. Output of
      // earlier cycles has already been written and stays.
      throw FormatError(fmt::format("{}: {}", ds->where(), e.what()));
    }
    // A cycle's records are written together: a failing cycle leaves none of its own.
    write_stdout(out);
  }
  return 0;
}

const Register reg_record("record", cmd_record);

}  // namespace
}  // namespace koratool
