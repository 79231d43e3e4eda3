/*
 * Finds silo feeders in a plant structure and measures, from recorded step signals, how much
 * weight each opening added to the hopper's scale. Feeders are read from the structure first;
 * their signals are then measured into one dosing per completed opening, and the dosings are
 * summed up by feeder and day or week. A dosing names its feeder only by index, so the feeder
 * vector must keep its order between measuring and reading the results. Values that cannot be
 * known stay empty instead of becoming zero.
 */
#include "analysis/dosings.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

#include "analysis/health.h"
#include "analysis/health_summary.h"
#include "analysis/measure.h"
#include "koralib/core/error.h"

namespace tracelens::dosings {

namespace {

const koralib::Map* node_of(const koralib::Map& structure, const std::string& key) {
  const koralib::Value* v = structure.find(key);
  return v ? v->map_if() : nullptr;
}

// A missing field, a field that is not text and an empty text all give null, so callers need one
// test. The pointer refers into the node and lasts no longer than it.
const std::string* text_field(const koralib::Map& node, const char* key) {
  const koralib::Value* v = node.find(key);
  const std::string* s = v ? v->text_if() : nullptr;
  return s && !s->empty() ? s : nullptr;
}

std::optional<double> number_field(const koralib::Map& node, const char* key) {
  const koralib::Value* v = node.find(key);
  if (!v || !(v->is_int() || v->is_float())) return std::nullopt;
  return v->as_number();
}

// An empty name gives none, which is how a feeder without a fast signal passes through measure.
std::optional<StepSeries> series(const Series& s, const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto x = s.xdata.find(name);
  auto y = s.data.find(name);
  if (x == s.xdata.end() || y == s.data.end() || x->second.empty()) return std::nullopt;
  return StepSeries{x->second, y->second};
}

// NaN on either side is no edge: a signal that comes back from a break already open has no known
// opening time.
bool is_rise(double before, double after) {
  return !std::isnan(before) && !std::isnan(after) && before == 0 && after != 0;
}

// The first rising edge strictly after t.
double next_rise(const StepSeries& s, double t) {
  // Starting at index 1 or later keeps y[j - 1] in range; a first point that is already nonzero is
  // therefore no rise.
  size_t j = first_after(s.x, t);
  for (j = std::max<size_t>(j, 1); j < s.x.size(); ++j)
    if (s.x[j] > t && is_rise(s.y[j - 1], s.y[j])) return s.x[j];
  return std::numeric_limits<double>::infinity();
}

// The time-weighted mean over [a, b], or none unless the series has a value over all of it.
std::optional<double> mean_over(const StepSeries& s, double a, double b) {
  // The point before i is the one whose value holds at a; i == 0 means that a lies before the
  // first point.
  size_t i = first_after(s.x, a);
  if (i == 0) return std::nullopt;
  --i;
  double cur = s.y[i];
  if (std::isnan(cur)) return std::nullopt;
  // An empty window gives the value held at a and avoids dividing by zero.
  if (!(b > a)) return cur;
  double sum = 0, at = a;
  // Each value counts for as long as it holds: 10 from t=0 and 20 from t=3 over [2, 4] give (10*1
  // + 20*1) / 2 = 15.
  for (size_t j = i + 1; j < s.x.size() && s.x[j] <= b; ++j) {
    sum += cur * (s.x[j] - at);
    at = s.x[j];
    cur = s.y[j];
    if (std::isnan(cur)) return std::nullopt;
  }
  sum += cur * (b - at);
  return sum / (b - a);
}

// Sorts the caller's vector in place, since the maximum is taken from its back. An empty vector
// gives default figures.
Figures figures(std::vector<double>& v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.median = health::percentile(v, 50);
  f.p90 = health::percentile(v, 90);
  f.max = v.back();
  return f;
}

}  // namespace

// Follows silo, sink, scale and weight signal through the structure by key. A silo with any of
// these links missing is left out without an error.
std::vector<Feeder> feeders(const koralib::Map& structure) {
  std::vector<Feeder> out;
  for (const auto& [key, node] : structure) {
    const koralib::Map* m = node.map_if();
    if (!m) continue;
    const std::string* type = text_field(*m, "_type");
    const std::string* open = text_field(*m, "sig_open");
    const std::string* sink = text_field(*m, "sink");
    if (!type || *type != "Silo" || !open || !sink) continue;
    const koralib::Map* hopper = node_of(structure, *sink);
    if (!hopper) continue;
    const std::string* discharge = text_field(*hopper, "sig_open");
    const std::string* scale_key = text_field(*hopper, "scale");
    if (!discharge || !scale_key) continue;
    const koralib::Map* scale = node_of(structure, *scale_key);
    const std::string* weight = scale ? text_field(*scale, "sig") : nullptr;
    if (!weight) continue;
    Feeder f;
    f.name = key;
    f.sig_open = *open;
    if (const std::string* fast = text_field(*m, "sig_fast")) f.sig_fast = *fast;
    f.hopper = *sink;
    f.scale = *scale_key;
    f.weight = *weight;
    f.coefficient = number_field(*scale, "coefficient").value_or(1);
    f.offset = number_field(*scale, "offset").value_or(0);
    // A missing, zero or negative duration leaves the default of Feeder in force.
    if (auto d = number_field(*scale, "steadying_duration"); d && *d > 0) f.settle = *d;
    f.tolerance = number_field(*scale, "tolerance");
    // Collects what can disturb the weight after the cut: the opening of every node that feeds the
    // same hopper, this silo included, and the hopper's own discharge.
    for (const auto& [other_key, other] : structure) {
      const koralib::Map* o = other.map_if();
      const std::string* o_sink = o ? text_field(*o, "sink") : nullptr;
      const std::string* o_open = o ? text_field(*o, "sig_open") : nullptr;
      if (o_sink && o_open && *o_sink == *sink) f.events.push_back(*o_open);
    }
    f.events.push_back(*discharge);
    std::sort(f.events.begin(), f.events.end());
    f.events.erase(std::unique(f.events.begin(), f.events.end()), f.events.end());
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> signals_of(const std::vector<Feeder>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) {
    out.push_back(f.sig_open);
    if (!f.sig_fast.empty()) out.push_back(f.sig_fast);
    out.push_back(f.weight);
    out.insert(out.end(), f.events.begin(), f.events.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Takes the rise and the following fall to zero of each feeder's open signal as one dosing. end is
// the time up to which the data reaches; dosings that settle later get no settled weight.
std::vector<Dosing> measure(const Series& s, const std::vector<Feeder>& fs,
                            std::optional<double> from, std::optional<double> to, double end) {
  std::vector<Dosing> out;
  const double lo = from.value_or(-std::numeric_limits<double>::infinity());
  const double hi = to.value_or(std::numeric_limits<double>::infinity());
  for (size_t fi = 0; fi < fs.size(); ++fi) {
    const Feeder& f = fs[fi];
    auto open = series(s, f.sig_open);
    if (!open) continue;
    auto weight = series(s, f.weight);
    auto fast = series(s, f.sig_fast);
    std::vector<StepSeries> events;
    // An event signal without data is left out and so cannot mark a dosing as interrupted.
    for (const auto& e : f.events)
      if (auto es = series(s, e)) events.push_back(*es);
    auto w = [&](std::optional<double> raw) -> std::optional<double> {
      if (!raw) return std::nullopt;
      return *raw * f.coefficient + f.offset;
    };
    auto weight_at = [&](double t) -> std::optional<double> {
      return weight ? w(value_at(*weight, t)) : std::nullopt;
    };
    // Holds the time of the last rise while the signal is known to be open; the cut and a break
    // both clear it.
    std::optional<double> opened;
    for (size_t i = 1; i < open->x.size(); ++i) {
      double before = open->y[i - 1], after = open->y[i];
      if (std::isnan(after)) {
        opened.reset();  // a break before the cut: how long it was open is unknown
        continue;
      }
      if (is_rise(before, after)) {
        opened = open->x[i];
        continue;
      }
      // Only a fall to exactly zero ends a dosing; a step from 1 to 2 leaves it running.
      if (!opened || std::isnan(before) || before == 0 || after != 0) continue;
      double t_open = *opened, t_cut = open->x[i];
      opened.reset();
      // The opening time alone decides, with from excluded and to included; the cut may lie after
      // to.
      if (!(t_open > lo && t_open <= hi)) continue;
      Dosing d;
      d.feeder = fi;
      d.t = t_open;
      d.duration = t_cut - t_open;
      double t_next = std::numeric_limits<double>::infinity();
      for (const auto& e : events) t_next = std::min(t_next, next_rise(e, t_cut));
      // Settling ends early at the next event. With a cut at 100 and a settle time of 5, an event
      // at 103 gives t_s = 103 and interrupted, while one at exactly 105 does not interrupt.
      double t_s = std::min(t_cut + f.settle, t_next);
      d.interrupted = t_next < t_cut + f.settle;
      d.t_settled = t_s;
      d.start = weight_at(t_open);
      d.cut = weight_at(t_cut);
      // Averages the last half second before t_s to smooth the reading, but never reaches back
      // before the cut, when material was still being fed.
      if (weight && t_s <= end) d.settled = w(mean_over(*weight, std::max(t_cut, t_s - 0.5), t_s));
      if (fast)
        if (auto st = signal_stats(*fast, t_open, t_cut)) d.coarse = st->on;
      // With weights of 10 at opening, 58 at the cut and 60 settled, dosed is 50 and in_flight 2;
      // a duration of 24 gives a flow of 48 / 24 = 2.
      if (d.settled && d.start) d.dosed = *d.settled - *d.start;
      if (d.settled && d.cut) d.in_flight = *d.settled - *d.cut;
      if (d.cut && d.start && d.duration > 0) d.flow = (*d.cut - *d.start) / d.duration;
      out.push_back(d);
    }
  }
  // Dosings were gathered feeder by feeder; the stable sort keeps that order for equal opening
  // times.
  std::stable_sort(out.begin(), out.end(),
                   [](const Dosing& a, const Dosing& b) { return a.t < b.t; });
  return out;
}

Result scan(const std::vector<std::string>& files, const std::vector<Feeder>& fs,
            const Options& options) {
  // The structure's calibration alone: the weights are the scale nodes' own.
  auto r = load_data(files, std::nullopt, std::nullopt, nullptr, nullptr, options.progress,
                     options.cancel, LoadThreads::pipelined, options.strict);
  // Tested before the check on what was read, so a cancelled load is reported as cancelled first.
  if (options.cancel && options.cancel->load()) throw koralib::KoraError("cancelled");
  check_something_read(r, files.size());
  Result out;
  out.dosings = measure({r.xdata, r.data}, fs, options.from, options.to, r.hi.value_or(0));
  out.damages = std::move(r.damages);
  return out;
}

std::string period_of(double t, bool by_week) {
  // Rounds down also for negative times: -0.5 belongs to second -1, not 0.
  auto s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[16];
  // %G is the year that belongs to the ISO week %V, so 2024-12-30 gives 2025-W01.
  std::strftime(buf, sizeof buf, by_week ? "%G-W%V" : "%Y-%m-%d", &tm);
  return buf;
}

std::vector<Row> summarise(const std::vector<Dosing>& ds, size_t feeders, bool by_week) {
  struct Acc {
    Row row;
    std::vector<double> in_flight, flow, duration;
  };
  std::map<std::pair<size_t, std::string>, Acc> acc;
  for (const auto& d : ds) {
    if (d.feeder >= feeders) continue;
    std::string period = period_of(d.t, by_week);
    // The map key orders the rows by feeder and then by period; both period forms sort by time as
    // text.
    Acc& a = acc[{d.feeder, period}];
    a.row.feeder = d.feeder;
    a.row.period = period;
    ++a.row.dosings;
    if (d.interrupted) ++a.row.interrupted;
    // An interrupted dosing had no full settling time, so its weights stay out of the dosed sum
    // and the in-flight figures. It still counts in the number, flow and duration.
    if (!d.interrupted && d.dosed) {
      a.row.dosed += *d.dosed;
      if (d.in_flight) a.in_flight.push_back(*d.in_flight);
    }
    if (d.flow) a.flow.push_back(*d.flow);
    a.duration.push_back(d.duration);
  }
  std::vector<Row> out;
  for (auto& [key, a] : acc) {
    a.row.in_flight = figures(a.in_flight);
    a.row.flow = figures(a.flow);
    a.row.duration = figures(a.duration);
    out.push_back(std::move(a.row));
  }
  return out;
}

}  // namespace tracelens::dosings
