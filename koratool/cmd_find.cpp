// koratool find: the intervals in which a condition over signals held, across the recordings
// under the paths.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "analysis/archive_files.h"
#include "analysis/export_csv.h"
#include "analysis/find.h"
#include "analysis/find_scan.h"
#include "analysis/health.h"
#include "analysis/time_text.h"
#include "command.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/signals/calibration.h"
#include "koralib/structure/signals.h"
#include "koralib/utils/probes.h"

namespace koratool {
namespace {

namespace fd = tracelens::find;

// A line now and then on standard error while a long run reads recordings.
class ProgressLine {
 public:
  // Whether standard error is a terminal is settled once here; it decides the pace, the line
  // ending and the final newline.
  ProgressLine() : tty_(isatty(STDERR_FILENO)) {}
  // On a terminal the progress line is left unfinished so that it can be overwritten. The newline
  // here keeps later output off it, and is skipped when nothing was shown.
  ~ProgressLine() {
    if (shown_ && tty_) std::fputc('\n', stderr);
  }
  // Silent for the first two seconds, then at most every half second on a terminal or every ten
  // seconds elsewhere. On a terminal, calls at 1.9, 2.1, 2.4 and 2.6 seconds print at 2.1 and 2.6.
  // The two-second floor also keeps the division by the elapsed time below away from zero.
  void operator()(const tracelens::scan::Progress& p) {
    if (p.seconds < 2 || p.seconds - last_ < (tty_ ? 0.5 : 10)) return;
    last_ = p.seconds;
    shown_ = true;
    // The carriage return rewrites the same line on a terminal; in a log each report ends with a
    // newline and stands as its own line.
    std::fprintf(stderr, "%sread %zu of %zu recordings, %.1f MB/s%s", tty_ ? "\r" : "",
                 p.files_done, p.files, p.bytes_read / 1e6 / p.seconds, tty_ ? "" : "\n");
  }

 private:
  bool tty_;
  bool shown_ = false;
  double last_ = 0;
};

// The structure that symbolic names resolve in: the one given, else structure.hjson where the
// viewer looks for it, else none (raw names only).
koralib::Map structure_of(const Args& a) {
  auto hjson = opt_arg(a, "--structure-hjson");
  auto base = opt_arg(a, "--base-ini");
  auto params = opt_arg(a, "--parameters-ini");
  // One of the three options is enough to switch off the search for a structure file.
  // --settings-ini alone does not count: it is passed on only together with one of them.
  if (hjson || base || params)
    return tracelens::health::plant_structure(hjson, base, params, opt_arg(a, "--settings-ini"));
  if (auto found =
          koralib::utils::try_file({"../set/structure.hjson", "/korasys/set/structure.hjson"}))
    return koralib::structure::structure_from_structure_hjson_pre(*found);
  return {};
}

// An absent option stays empty, so the caller picks the default; zero is accepted.
std::optional<double> seconds_option(const Args& a, const std::string& name) {
  auto v = opt_time(a, name);
  if (v && *v < 0) throw koralib::ValueError(name + " must not be negative");
  return v;
}

std::string csv_number(double d) {
  std::string s;
  tracelens::append_csv_number(s, d);
  return s;
}

int cmd_find(const Args& a) {
  std::string text = arg(a, "<expr>");
  fd::Condition c;
  // The condition is parsed before any other option is looked at or a recording is read. The
  // column counts from 1, so the caret is padded by one less: an error at column 5 gets four
  // blanks after the two-blank indent that the condition has too.
  try {
    c = fd::parse(text);
  } catch (const fd::SyntaxError& e) {
    // A usage error: where the condition stops, shown under it.
    std::fprintf(stderr, "the condition does not parse: %s\n  %s\n  %*s^\n", e.what(), text.c_str(),
                 static_cast<int>(e.column() - 1), "");
    // Returned, not thrown: status 2 sets a mistyped condition apart from a failed run, which main
    // ends with status 1.
    return 2;
  }
  std::string format = opt_arg(a, "--format").value_or("json");
  if (format != "text" && format != "csv" && format != "json")
    throw koralib::ValueError("--format must be text, csv or json, not " + format);
  fd::ScanOptions opt;
  opt.events.min = seconds_option(a, "--min").value_or(0);
  opt.events.join = seconds_option(a, "--join").value_or(0);
  opt.events.from = opt_time(a, "--from");
  opt.events.to = opt_time(a, "--to");
  opt.strict = flag(a, "--strict");
  ProgressLine progress;
  // The callback refers to the local progress, which is declared before the scan and outlives it.
  opt.progress = [&](const tracelens::scan::Progress& p) { progress(p); };

  koralib::Map structure = structure_of(a);
  // Both maps stay empty without --settings-ini, and the scan then gets no coefficients or
  // offsets.
  tracelens::CoeffMap coeffs;
  tracelens::OffsMap offs;
  if (auto fn = opt_arg(a, "--settings-ini"))
    std::tie(coeffs, offs) = koralib::signals::get_coeffs_and_offs(*fn);
  auto files = tracelens::scan::recordings_under(arg_list(a, "<path>"));
  fd::ScanResult res = fd::scan_resolving(files, c, structure, coeffs, offs, opt);
  for (const auto& d : res.damages) std::fprintf(stderr, "%s\n", koralib::damage_line(d).c_str());

  const auto& events = res.events;
  // Summed and compared for every format, though csv prints neither: its rows must all have the
  // same columns.
  double total = 0, longest = 0;
  for (const auto& e : events) {
    total += e.end - e.start;
    longest = std::max(longest, e.end - e.start);
  }
  if (format == "json") {
    for (const auto& e : events) {
      koralib::Map m{{"start", e.start}, {"end", e.end}, {"duration", e.end - e.start}};
      // These two keys appear only when they are true, so a reader must take a missing key as
      // false.
      if (e.open) m.push_back("open", true);
      if (e.cut) m.push_back("cut", true);
      emit(m);
    }
    // The last line is a summary and not an event; it is told apart by its events key. Without
    // events, longest is an empty value rather than 0, while total is 0.
    emit(koralib::Map{{"events", static_cast<int64_t>(events.size())},
                      {"total", total},
                      {"longest", events.empty() ? koralib::Value() : koralib::Value(longest)}});
  } else if (format == "csv") {
    write_stdout("start,end,duration,open,cut,start_time,end_time\n");
    for (const auto& e : events)
      write_stdout(fmt::format("{},{},{},{},{},{},{}\n", csv_number(e.start), csv_number(e.end),
                               csv_number(e.end - e.start), e.open ? 1 : 0, e.cut ? 1 : 0,
                               tracelens::local_time_text(e.start),
                               tracelens::local_time_text(e.end)));
  } else {
    // Without events the heading is left out, but the closing line still comes and reads 0 events,
    // with a dash for the longest.
    if (!events.empty())
      write_stdout(fmt::format("{:<23}  {:<23}  {:>14}\n", "start", "end", "duration"));
    for (const auto& e : events)
      write_stdout(fmt::format(
          "{:<23}  {:<23}  {:>14}{}{}\n", tracelens::local_time_text(e.start),
          tracelens::local_time_text(e.end), tracelens::interval_text(e.end - e.start),
          e.open ? "  still holding at the end" : "", e.cut ? "  cut to the window" : ""));
    // Only a count of exactly one drops the plural s, so zero reads as events.
    write_stdout(fmt::format("{} event{}, {} in all, longest {}\n", events.size(),
                             events.size() == 1 ? "" : "s", tracelens::interval_text(total),
                             events.empty() ? "-" : tracelens::interval_text(longest)));
  }
  return 0;
}

const Register reg_find("find", cmd_find);

}  // namespace
}  // namespace koratool
