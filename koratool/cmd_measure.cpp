// koratool stats, response, cycles and export: the viewer's measuring panels, cycle overlay
// and CSV export on the command line.
#include <cstdio>
#include <tuple>

#include "command.h"
#include "analysis/cycles.h"
#include "analysis/export_csv.h"
#include "analysis/frames.h"
#include "analysis/load_data.h"
#include "analysis/measure.h"
#include "koralib/core/error.h"
#include "koralib/signals/calibration.h"
#include "loading.h"

namespace koratool {
namespace {

// The load as koratool series makes it, without time limits.
tracelens::LoadResult load(const Args& a) { return load_recordings(a, std::nullopt, std::nullopt); }

// [A, B]: the options, else the load's own span; none when neither tells.
std::optional<std::pair<double, double>> window(const Args& a, const tracelens::LoadResult& r) {
  // The ends fall back separately: --from 100 on a load that ends at 250 gives 100 to 250. With
  // nothing loaded, both options are needed to get a window.
  auto from = opt_time(a, "--from");
  auto to = opt_time(a, "--to");
  if (!from) from = r.lo;
  if (!to) to = r.hi;
  if (!from || !to) return std::nullopt;
  return std::make_pair(*from, *to);
}

using tracelens::series_of;

// A missing figure becomes an empty value, so its key stays in the record.
koralib::Value opt_value(const std::optional<double>& v) {
  return v ? koralib::Value(*v) : koralib::Value();
}

int cmd_stats(const Args& a) {
  auto r = load(a);
  auto w = window(a, r);
  if (!w) return 0;  // nothing loaded and no window given: nothing to tell
  // The times and the values of a signal lie in two maps under the same name. The lookup with at
  // throws should a name have times but no values.
  for (const auto& [k, x] : r.xdata) {
    auto st = tracelens::signal_stats({x, r.data.at(k)}, w->first, w->second);
    // A signal without statistics in the window is left out, so the output can have fewer lines
    // than the load has signals.
    if (!st) continue;
    koralib::Map m;
    m.push_back("k", k);
    m.push_back("from", st->from);
    m.push_back("to", st->to);
    m.push_back("at_from", opt_value(st->at_from));
    m.push_back("at_to", opt_value(st->at_to));
    m.push_back("min", st->min);
    m.push_back("max", st->max);
    m.push_back("mean", st->mean);
    m.push_back("changes", st->changes);
    m.push_back("rising", st->rising);
    m.push_back("falling", st->falling);
    m.push_back("on", st->on);
    m.push_back("duty", opt_value(st->duty));
    emit(m);
  }
  return 0;
}

int cmd_response(const Args& a) {
  auto r = load(a);
  // Both signals are looked up before the options are parsed and before any output.
  auto command = series_of(r, arg(a, "--command"));
  auto feedback = series_of(r, arg(a, "--feedback"));
  auto edge = tracelens::parse_edge(opt_arg(a, "--edge").value_or("rising"));
  // Left empty without --feedback-edge and handed on that way, so the choice of the answering edge
  // is then up to responses.
  std::optional<tracelens::Answer> answer;
  if (auto e = opt_arg(a, "--feedback-edge")) answer = tracelens::parse_answer(*e);
  std::optional<double> timeout = opt_time(a, "--timeout");
  if (timeout && *timeout < 0) throw koralib::ValueError("the time-out must not be negative");
  auto w = window(a, r);
  std::vector<tracelens::Response> rs;
  // Without a window the list stays empty; the summary below is still printed, unlike in stats and
  // cycles, which then print nothing.
  if (w) rs = tracelens::responses(command, feedback, edge, w->first, w->second, timeout, answer);
  for (const auto& x : rs) {
    koralib::Map m;
    m.push_back("t", x.t);
    m.push_back("delay", opt_value(x.delay));
    emit(m);
  }
  auto s = tracelens::summarize(rs);
  // The last line is the summary over the responses printed above; it is recognised by its edges
  // key and has no t.
  koralib::Map m;
  m.push_back("edges", s.edges);
  m.push_back("missing", s.missing);
  m.push_back("min", opt_value(s.min));
  m.push_back("median", opt_value(s.median));
  m.push_back("max", opt_value(s.max));
  m.push_back("mean", opt_value(s.mean));
  emit(m);
  return 0;
}

int cmd_cycles(const Args& a) {
  auto r = load(a);
  auto trigger = series_of(r, arg(a, "--trigger"));
  auto signal = series_of(r, arg(a, "--signal"));
  auto edge = tracelens::parse_edge(opt_arg(a, "--edge").value_or("rising"));
  // By default the window runs from the trigger edge to 60 seconds after it.
  double before = opt_time(a, "--before").value_or(0);
  double after = opt_time(a, "--after").value_or(60);
  if (before < 0 || after < 0) throw koralib::ValueError("--before and --after must not be negative");
  // Neither value is negative at this point, so this catches only the case where both are zero.
  if (before + after <= 0) throw koralib::ValueError("the window has no length: give --before or --after");
  auto w = window(a, r);
  if (!w) return 0;
  auto cs = tracelens::cycles(trigger, signal, edge, before, after, w->first, w->second);
  // An empty output is the answer, but one that a typo in the trigger's name also gives.
  if (cs.empty())
    std::fprintf(stderr, "no %s edge of %s in the load\n", opt_arg(a, "--edge").value_or("rising").c_str(),
                 arg(a, "--trigger").c_str());
  for (const auto& c : cs) {
    koralib::Map m;
    m.push_back("t", c.t);
    m.push_back("x", koralib::List(c.x.begin(), c.x.end()));
    // The values pass through point_value one at a time, whereas the times are copied into their
    // list directly.
    koralib::List y;
    for (double v : c.y) y.push_back(point_value(v));
    m.push_back("y", std::move(y));
    emit(m);
  }
  return 0;
}

int cmd_export(const Args& a) {
  auto r = load(a);
  std::vector<std::string> names;
  // Empty pieces are kept here: "a,,b" asks for a signal with an empty name between the two, and
  // that name goes through the lookup below like the others.
  if (auto list = opt_arg(a, "--signals")) {
    size_t start = 0;
    for (;;) {
      size_t comma = list->find(',', start);
      // After the last comma the count is far larger than the text, and substr cuts it at the end.
      // For "a,b" the first round takes one character from 0, the second takes the rest from 2.
      names.push_back(list->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    // Without --signals the columns are all loaded signals, in the order of the map.
    for (const auto& [k, x] : r.xdata) names.push_back(k);
  }
  // Every name is checked before the first byte goes out.
  std::vector<tracelens::ExportColumn> columns;
  for (const auto& k : names) columns.push_back({k, series_of(r, k)});
  auto w = window(a, r);
  if (!w) {
    // Nothing loaded and no window given: the header alone.
    std::string header = "t,time";
    // Names go through the csv field writer rather than being appended as they are, since a signal
    // name may hold characters that csv must quote.
    for (const auto& k : names) {
      header += ',';
      tracelens::append_csv_field(header, k);
    }
    header += '\n';
    write_stdout(header);
    return 0;
  }
  // The rows are handed to write_stdout as they are made, so this function does not build up the
  // whole text itself.
  tracelens::write_csv(columns, w->first, w->second, write_stdout);
  return 0;
}

// Each constructor ties a command name to its function during static initialisation; the order of
// these lines carries no meaning for the commands.
const Register reg_stats("stats", cmd_stats);
const Register reg_export("export", cmd_export);
const Register reg_cycles("cycles", cmd_cycles);
const Register reg_response("response", cmd_response);

}  // namespace
}  // namespace koratool
