// koratool dosings: what every silo put on its scale, per dosing or per day or week, across the
// recordings under the paths.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "analysis/archive_files.h"
#include "analysis/dosings.h"
#include "analysis/health.h"
#include "analysis/time_text.h"
#include "command.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "scan_output.h"

namespace koratool {
namespace {

namespace ds = tracelens::dosings;

// The nested braces take the precision from the second argument: 12.345 with digits 1 prints as
// 12.3. A missing value prints as a dash, so the padded text column still holds something.
std::string text_number(const std::optional<double>& v, int digits) {
  return v ? fmt::format("{:.{}f}", *v, digits) : "-";
}

// Nested under in_flight, flow and duration in a summary record. All three keys go in whether or
// not the figure exists, so a reader of the JSON finds the same shape in each record.
koralib::Value figures_value(const ds::Figures& f) {
  return koralib::Map{
      {"median", opt_value(f.median)}, {"p90", opt_value(f.p90)}, {"max", opt_value(f.max)}};
}

// Yields three fields in one string. That is why the summary row below has nine placeholders under
// a header of fifteen columns: six plain ones and three times three figures. The order here must
// stay median, p90, max to match that header.
std::string csv_figures(const ds::Figures& f) {
  return fmt::format("{},{},{}", csv_number(f.median), csv_number(f.p90), csv_number(f.max));
}

// `, "name": value` as the JSON of the whole record would have it; a missing figure is null.
void json_field(std::string& line, const char* name, std::optional<double> v) {
  // The leading comma means another field must already stand in the line, as feeder and scale do
  // in print. The name is written without escaping, so pass only plain literals.
  line += ", \"";
  line += name;
  line += "\": ";
  if (v)
    koralib::append_json(line, koralib::Value(*v));
  else
    line += "null";
}

int cmd_dosings(const Args& a) {
  // The position of a feeder in fs is its identity from here on: the dosings and the summary rows
  // carry only an index into it. Reordering or filtering fs after the scan would put figures under
  // the wrong silo.
  auto fs = ds::feeders(tracelens::health::plant_structure(
      opt_arg(a, "--structure-hjson"), opt_arg(a, "--base-ini"), opt_arg(a, "--parameters-ini"),
      opt_arg(a, "--settings-ini")));
  if (fs.empty())
    throw koralib::ValueError("the plant structure has no silo that doses onto a scale");
  auto from = opt_time(a, "--from");
  auto to = opt_time(a, "--to");
  // Both choices are checked before any recording is read, so a mistyped option fails at once and
  // not after a long scan.
  std::string by = opt_arg(a, "--by").value_or("dosing");
  if (by != "dosing" && by != "day" && by != "week")
    throw koralib::ValueError("--by must be dosing, day or week, not " + by);
  std::string format = opt_arg(a, "--format").value_or("text");
  if (format != "text" && format != "csv" && format != "json")
    throw koralib::ValueError("--format must be text, csv or json, not " + format);

  auto files = tracelens::scan::recordings_under(arg_list(a, "<path>"));
  if (files.empty()) throw koralib::ValueError("no recording under the paths given");
  ProgressLine progress;
  ds::ArchiveOptions opt;
  opt.from = from;
  opt.to = to;
  opt.use_cache = !flag(a, "--no-cache");
  // The same reading makes health's summaries: kept, a health scan after this reads nothing.
  opt.fill_health_cache = opt.use_cache;
  opt.progress = [&](const tracelens::scan::Progress& p) { progress(p); };
  // Per dosing, each is printed as soon as it is measured: a long span in little memory.
  // With --strict nothing is printed before every file has been found whole.
  bool headed = false;
  // Counts the dosings that went out by either route, the callback during the scan or the loop
  // after it, so the closing note on standard error holds for both.
  size_t printed = 0;
  // Writes the heading at most once, just before the first row. It is called again after the scan,
  // so a run without dosings still gives its csv or text heading. JSON has no heading, and there
  // the call only sets the flag.
  auto head = [&] {
    if (headed) return;
    headed = true;
    if (format == "csv")
      write_stdout(
          "feeder,scale,t,duration,coarse,start,cut,settled,dosed,in_flight,flow,interrupted\n");
    else if (format == "text")
      write_stdout(fmt::format("{:<18} {:<23} {:>8} {:>7} {:>9} {:>9} {:>9}  {}\n", "feeder",
                               "opened", "open s", "coarse", "dosed", "in flight", "flow/s",
                               "interrupted"));
  };
  std::string line;
  // Serves both as the callback of the scan and as the body of the loop over the finished result.
  // It holds references to the locals above, so it must not be used after this function returns.
  auto print = [&](const ds::Dosing& d) {
    head();
    ++printed;
    const auto& f = fs[d.feeder];
    // Written straight into one line: a warm run over months prints hundreds of thousands.
    line.clear();
    // The opening brace and the two strings are written by hand, and json_field then adds each
    // number with its own leading comma. The interrupted field comes last because it also closes
    // the object and ends the line.
    if (format == "json") {
      line += "{\"feeder\": ";
      koralib::append_json_string(line, f.name);
      line += ", \"scale\": ";
      koralib::append_json_string(line, f.scale);
      json_field(line, "t", d.t);
      json_field(line, "duration", d.duration);
      json_field(line, "coarse", d.coarse);
      json_field(line, "start", d.start);
      json_field(line, "cut", d.cut);
      json_field(line, "settled", d.settled);
      json_field(line, "dosed", d.dosed);
      json_field(line, "in_flight", d.in_flight);
      json_field(line, "flow", d.flow);
      line += d.interrupted ? ", \"interrupted\": true}\n" : ", \"interrupted\": false}\n";
      write_stdout(line);
    } else if (format == "csv") {
      line += f.name;
      line += ',';
      line += f.scale;
      // The time and the duration are wrapped as optionals because a braced list needs a single
      // element type. The order must follow the csv header. A missing value leaves its field
      // empty: without coarse, the row has two commas in a row after duration.
      for (auto v : {std::optional<double>(d.t), std::optional<double>(d.duration), d.coarse,
                     d.start, d.cut, d.settled, d.dosed, d.in_flight, d.flow}) {
        line += ',';
        if (v) koralib::append_float_repr(line, *v);
      }
      line += d.interrupted ? ",true\n" : ",false\n";
      write_stdout(line);
    } else {
      write_stdout(fmt::format("{:<18} {:<23} {:>8.1f} {:>7} {:>9} {:>9} {:>9}  {}\n", f.name,
                               tracelens::local_time_text(d.t), d.duration,
                               text_number(d.coarse, 1), text_number(d.dosed, 2),
                               text_number(d.in_flight, 2), text_number(d.flow, 2),
                               d.interrupted ? "yes" : ""));
    }
  };
  const bool strict = flag(a, "--strict");
  // Only the plain per-dosing run streams. Summaries need the dosings together, and a strict run
  // must know about damage before it prints, so both take them from the result instead.
  if (by == "dosing" && !strict) opt.each = print;
  auto res = ds::scan_archive(files, fs, opt);
  // A strict run stops at the first damage, before any row is out. Otherwise the damages go to
  // standard error, which keeps the rows on standard output parseable; in a streamed run they
  // follow the rows already printed.
  for (const auto& d : res.damages) {
    if (strict)
      throw koralib::FormatError(
          fmt::format("{}: damaged at byte {}: {}", d.fn, d.offset, d.message));
    std::fprintf(stderr, "%s\n", koralib::damage_line(d).c_str());
  }
  const auto& dosings = res.dosings;

  if (by == "dosing") {
    // This loop is what prints a strict run: no callback was set for it, and the damage loop above
    // has let it pass.
    for (const auto& d : dosings) print(d);
    head();
    if (printed == 0) std::fprintf(stderr, "no dosing of any feeder in the recordings\n");
    return 0;
  }

  // The feeder count is handed over because the dosings name their feeder only by index. The last
  // argument picks weeks over days; by can only be day or week at this point.
  auto rows = ds::summarise(dosings, fs.size(), by == "week");
  if (format == "json") {
    for (const auto& r : rows) {
      const auto& f = fs[r.feeder];
      emit(koralib::Map{{"feeder", f.name},
                        {"scale", f.scale},
                        {"period", r.period},
                        {"dosings", r.dosings},
                        {"interrupted", r.interrupted},
                        {"dosed", r.dosed},
                        {"in_flight", figures_value(r.in_flight)},
                        {"flow", figures_value(r.flow)},
                        {"duration", figures_value(r.duration)}});
    }
  } else if (format == "csv") {
    write_stdout(
        "feeder,scale,period,dosings,interrupted,dosed,in_flight_median,in_flight_p90,"
        "in_flight_max,flow_median,flow_p90,flow_max,duration_median,duration_p90,duration_max\n");
    for (const auto& r : rows) {
      const auto& f = fs[r.feeder];
      write_stdout(fmt::format("{},{},{},{},{},{},{},{},{}\n", f.name, f.scale, r.period, r.dosings,
                               r.interrupted, koralib::float_repr(r.dosed),
                               csv_figures(r.in_flight), csv_figures(r.flow),
                               csv_figures(r.duration)));
    }
  } else {
    // SIZE_MAX stands for no feeder yet, which no index into fs can equal. It makes the first row
    // open a block, and it suppresses the blank line that separates later blocks.
    size_t last = SIZE_MAX;
    for (const auto& r : rows) {
      // A new heading comes whenever the feeder changes from the row before, so rows of one feeder
      // must be adjacent or its heading would repeat.
      if (r.feeder != last) {
        const auto& f = fs[r.feeder];
        write_stdout(
            fmt::format("{}{} onto {}\n  {:<10}  {:>7} {:>5} {:>11}   {:>9} {:>9}   "
                        "{:>8} {:>8}   {:>7}\n",
                        last == SIZE_MAX ? "" : "\n", f.name, f.scale, "period", "dosings", "intr",
                        "dosed", "flight med", "flight p90", "flow med", "flow p90", "open med"));
        last = r.feeder;
      }
      // The widths repeat those of the block heading above; change them in both places or the
      // columns shift.
      write_stdout(fmt::format(
          "  {:<10}  {:>7} {:>5} {:>11.1f}   {:>9} {:>9}   {:>8} {:>8}   "
          "{:>7}\n",
          r.period, r.dosings, r.interrupted, r.dosed, text_number(r.in_flight.median, 2),
          text_number(r.in_flight.p90, 2), text_number(r.flow.median, 2),
          text_number(r.flow.p90, 2), text_number(r.duration.median, 1)));
    }
  }
  // The note goes to standard error, so a csv output stays a bare header and a json output stays
  // empty.
  if (rows.empty()) std::fprintf(stderr, "no dosing of any feeder in the recordings\n");
  return 0;
}

// The constructor runs during static initialisation and ties the command name to its function.
// Nothing else here refers to cmd_dosings.
const Register reg_dosings("dosings", cmd_dosings);

}  // namespace
}  // namespace koratool
