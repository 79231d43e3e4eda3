// koratool health: opening and closing delays of every actuator of the plant, per day or week,
// across an archive of recordings.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/archive_files.h"
#include "analysis/health.h"
#include "command.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "scan_output.h"

namespace koratool {
namespace {

namespace h = tracelens::health;

// Used for the open and the close side alike, so both objects have the same keys. The two counts
// are plain numbers, while the three delay figures may be missing.
koralib::Value stats_value(const h::DelayStats& s) {
  return koralib::Map{{"edges", s.edges},          {"missing", s.missing},
                      {"median", opt_value(s.median)}, {"p90", opt_value(s.p90)},
                      {"max", opt_value(s.max)}};
}

// Yields five fields in one string, in the order of the open_ and close_ columns of both csv
// headers. A field added here has to be added to both headers, twice each.
std::string csv_stats(const h::DelayStats& s) {
  return fmt::format("{},{},{},{},{}", s.edges, s.missing, csv_number(s.median), csv_number(s.p90),
                     csv_number(s.max));
}

// Two decimals, or a dash for a missing delay: 0.456 prints as 0.46.
std::string seconds(const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : "-"; }

// The widths 6, 5, 7, 7 and 7 must match the headings of both text tables, which spell them out
// for the open and the close half.
std::string text_stats(const h::DelayStats& s) {
  return fmt::format("{:>6} {:>5} {:>7} {:>7} {:>7}", s.edges, s.missing, seconds(s.median),
                     seconds(s.p90), seconds(s.max));
}

// One row per actuator over the whole window, with the health window's figures beside the
// delays.
int print_span(const std::vector<h::Actuator>& acts, const h::Result& res, const h::Options& opt,
               const std::string& format) {
  // Starting from the infinities lets the first recording set both ends. Two recordings covering
  // 10 to 20 and 15 to 40 give 10 and 40.
  double first = INFINITY, last = -INFINITY;
  for (const auto& s : res.spans) {
    first = std::min(first, s.first_t);
    last = std::max(last, s.last_t);
  }
  // Each end is replaced on its own: with only --from given, the window still runs to the last
  // time found in the recordings.
  auto rows = h::span_rows(res, opt.from.value_or(first), opt.to.value_or(last));
  if (format == "json") {
    for (const auto& r : rows) {
      const auto& act = acts[r.actuator];
      emit(koralib::Map{{"actuator", act.name},
                        {"command", act.command},
                        {"feedback", act.feedback},
                        {"period", r.period},
                        {"open", stats_value(r.open)},
                        {"close", stats_value(r.close)},
                        {"recent", opt_value(r.recent)},
                        {"early", opt_value(r.early)},
                        {"ratio", opt_value(r.ratio)}});
    }
  } else if (format == "csv") {
    write_stdout(
        "actuator,command,feedback,period,open_edges,open_missing,open_median,open_p90,open_max,"
        "close_edges,close_missing,close_median,close_p90,close_max,recent,early,ratio\n");
    for (const auto& r : rows) {
      const auto& act = acts[r.actuator];
      // Nine placeholders fill seventeen columns: four names, five fields each for open and close,
      // and the last three figures.
      write_stdout(fmt::format("{},{},{},{},{},{},{},{},{}\n", act.name, act.command, act.feedback,
                               r.period, csv_stats(r.open), csv_stats(r.close),
                               csv_number(r.recent), csv_number(r.early), csv_number(r.ratio)));
    }
  } else {
    // Each row gets its own heading, as there is one per actuator. The period column is 22 wide
    // here against 10 in the table by day or week.
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      const auto& act = acts[r.actuator];
      write_stdout(fmt::format(
          "{}{} ({} -> {}), delays in seconds\n"
          "  {:<22}  {:>6} {:>5} {:>7} {:>7} {:>7}   {:>6} {:>5} {:>7} {:>7} {:>7}   {:>7} {:>7} "
          "{:>6}\n"
          "  {:<22}  {}   {}   {:>7} {:>7} {:>6}\n",
          i ? "\n" : "", act.name, act.command, act.feedback, "period", "opens", "miss", "median",
          "p90", "max", "closes", "miss", "median", "p90", "max", "recent", "early", "ratio",
          r.period, text_stats(r.open), text_stats(r.close), seconds(r.recent), seconds(r.early),
          r.ratio ? fmt::format("{:.2f}", *r.ratio) : "-"));
    }
  }
  // Said for all three formats, on standard error so that the output itself stays parseable.
  if (rows.empty()) std::fprintf(stderr, "no command edge of any actuator in the recordings\n");
  return 0;
}

int cmd_health(const Args& a) {
  // Rows refer to an actuator by its index in this list, so its order must not change between the
  // scan and the printing.
  auto acts = h::actuators(h::plant_structure(opt_arg(a, "--structure-hjson"),
                                              opt_arg(a, "--base-ini"),
                                              opt_arg(a, "--parameters-ini"),
                                              opt_arg(a, "--settings-ini")));
  if (acts.empty()) throw koralib::ValueError("the plant structure has no actuator");
  h::Options opt;
  opt.from = opt_time(a, "--from");
  opt.to = opt_time(a, "--to");
  // Ten seconds unless the option says otherwise.
  opt.timeout = opt_time(a, "--timeout").value_or(10);
  std::string by = opt_arg(a, "--by").value_or("day");
  if (by != "day" && by != "week" && by != "span")
    throw koralib::ValueError("--by must be day, week or span, not " + by);
  // For day both flags stay false; the check above has made sure that by is one of the three
  // words.
  opt.by_week = by == "week";
  opt.by_span = by == "span";
  std::string format = opt_arg(a, "--format").value_or("text");
  if (format != "text" && format != "csv" && format != "json")
    throw koralib::ValueError("--format must be text, csv or json, not " + format);
  opt.use_cache = !flag(a, "--no-cache");
  ProgressLine progress;
  opt.progress = [&](const tracelens::scan::Progress& p) { progress(p); };

  auto files = tracelens::scan::recordings_under(arg_list(a, "<path>"));
  auto res = h::health(files, acts, opt);
  // Nothing has been printed yet, so a strict run that meets damage leaves standard output empty.
  // Without --strict, each damage is reported on standard error and the results are still printed.
  for (const auto& d : res.damages) {
    if (flag(a, "--strict"))
      throw koralib::FormatError(fmt::format("{}: damaged at byte {}: {}", d.fn, d.offset, d.message));
    std::fprintf(stderr, "%s\n", koralib::damage_line(d).c_str());
  }

  // The span view builds its rows from the spans of the result and not from its rows, so it has to
  // branch off before the loops below.
  if (opt.by_span) return print_span(acts, res, opt, format);
  if (format == "json") {
    for (const auto& r : res.rows) {
      const auto& act = acts[r.actuator];
      emit(koralib::Map{{"actuator", act.name},
                        {"command", act.command},
                        {"feedback", act.feedback},
                        {"period", r.period},
                        {"open", stats_value(r.open)},
                        {"close", stats_value(r.close)}});
    }
    // JSON and csv return early, so here the closing note about missing edges belongs to the text
    // form alone; print_span gives it for all formats.
    return 0;
  }
  if (format == "csv") {
    write_stdout(
        "actuator,command,feedback,period,open_edges,open_missing,open_median,open_p90,open_max,"
        "close_edges,close_missing,close_median,close_p90,close_max\n");
    for (const auto& r : res.rows) {
      const auto& act = acts[r.actuator];
      // Six placeholders fill fourteen columns, as each csv_stats call brings five.
      write_stdout(fmt::format("{},{},{},{},{},{}\n", act.name, act.command, act.feedback, r.period,
                               csv_stats(r.open), csv_stats(r.close)));
    }
    return 0;
  }
  // No actuator has this index, so the first row opens a block, and without a blank line before
  // it.
  size_t last = SIZE_MAX;
  for (const auto& r : res.rows) {
    // The heading is printed when the actuator changes from the row before, which needs the rows
    // of one actuator to be adjacent.
    if (r.actuator != last) {
      const auto& act = acts[r.actuator];
      write_stdout(fmt::format("{}{} ({} -> {}), delays in seconds\n"
                               "  {:<10}  {:>6} {:>5} {:>7} {:>7} {:>7}   {:>6} {:>5} {:>7} {:>7} {:>7}\n",
                               last == SIZE_MAX ? "" : "\n", act.name, act.command, act.feedback,
                               "period", "opens", "miss", "median", "p90", "max", "closes",
                               "miss", "median", "p90", "max"));
      last = r.actuator;
    }
    write_stdout(fmt::format("  {:<10}  {}   {}\n", r.period, text_stats(r.open), text_stats(r.close)));
  }
  if (res.rows.empty()) std::fprintf(stderr, "no command edge of any actuator in the recordings\n");
  return 0;
}

const Register reg_health("health", cmd_health);

}  // namespace
}  // namespace koratool
