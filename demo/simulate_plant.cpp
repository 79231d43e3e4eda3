// simulate_plant: the demo plant at work, sampled every 100 ms and recorded as the plant's
// recorder records it: every cycle's samples go through generate_records (analog inputs
// aggregated into range records, digital channels as value records at a change) and the
// records are written as recordings of every kind. It writes the demo's recordings and the
// plant-like benchmark data.
//
// This file is the program: the command line and its checks. The plant is in plant.h, the
// recorder in recorder.h; demo/README.md says what the plant does in a batch.
#include <docopt/docopt.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/signals/legacy.h"
#include "recorder.h"

namespace demo {
namespace {

// Both the help text and the grammar: docopt derives the accepted options from it, so an edit here
// changes the parsing. A default in square brackets arrives as the option's value; those of --span
// and --end stand in plain prose, which lets parse_options see whether the user gave them.
const char USAGE[] =
    R"(simulate_plant: batch cycles of the demo plant, sampled every 100 ms and recorded
as the plant's recorder records them.

Usage:
  simulate_plant [options] <dir>
  simulate_plant --live [options] <dir>
  simulate_plant -h | --help

Writes the recordings of the time from END - SPAN to END into <dir> (created when missing),
one file per FILE-LENGTH, each file in one or more formats. Files are written under temporary
names and renamed when the whole run has succeeded; a failed run leaves no file.

With --live it writes the one file that the recorder is writing now, in place: first the time
from the start of the present FILE-LENGTH (or from SPAN ago) up to now, then every cycle as the
clock reaches it, each cycle's records appended in one write, until SIGINT or SIGTERM (or
--duration) ends the file with its footer. It takes jsons, msgpack or jsons+msgpack, and no
--end: the times are the present.

Options:
  --span=D         the time simulated, ending at --end: a number and a unit s, m, h, d or w
                   (90m, 3h, 2d, 1w); default 3h, and with --live the present file so far
  --end=T          the end: seconds since the epoch, or a local date-time
                   "YYYY-MM-DD HH:MM[:SS]"; default the start of the present hour
  --file-length=D  the time one file covers, as --span, or "all" for one file [default: 1h]
  --formats=F      the formats of the files, newest file first: a comma-separated list whose
                   last entry holds for all older files; an entry is one of jsons, jsons.xz,
                   msgpack, msgpack.xz, dat, several joined by "+", or all (the five)
                   [default: jsons]
  --name=N         the file name before the format's suffix; strftime codes give the local
                   start time of the file [default: signals_%Y%m%d_%H%M%S]
  --seed=N         the seed (0 or more): the same seed and arguments give the same bytes
                   [default: 1]
  --xz-preset=N    the XZ level of ".xz" files, 0 to 9: 6 as the recorder; 0 writes them
                   some twenty times faster, a third larger [default: 6]
  --wear           the plant ages over the span: the gate of aggregate silo 2 answers 4 % slower
                   each week (and lets more material through after each cut), and the closed
                   input of cement silo 1 does not follow one opening in thirty (for the health
                   of actuators and the dosings across an archive)
  --wear-from=T    with --wear: the ageing began at T (as --end) rather than at the span's
                   start, so a short span can show a plant worn for months
  --bridging=N     cement silo 1 bridges on N days of the span (a span shorter than a day is
                   one): for 2 to 5 hours of each, one of its dosings in four gets only about
                   a third of its flow through
  --full-last=D    record every signal only in the last D of the span (as --span), before it
                   the digital channels and the four scales' analog inputs alone (every
                   dosing, not the mixer's load, temperature and moisture): months of archive
                   for a demo at a small cost
  --live           follow the present, appending to the file as the recorder does
  --duration=D     with --live: stop after this long (as --span); default: at a signal
  -h --help        this text

Examples:
  simulate_plant --span=4h --formats=jsons,msgpack,jsons.xz demo/korasys/tracekeeper
      four hourly files up to the present hour: the newest ".jsons", the one before
      ".msgpack", the two oldest ".jsons.xz"
  simulate_plant --span=1w --end=1717452000 --file-length=all --formats=all --name=rec data
      a week of the plant as data/rec.jsons, rec.jsons.xz, rec.msgpack, rec.msgpack.xz, rec.dat
  simulate_plant --live demo/korasys/live
      the present hour so far into demo/korasys/live/signals_<its start>.jsons, then growing
      every 100 ms until Ctrl-C

Recording: analog inputs are aggregated into range records (time-outs from 1 to 60 s), digital
inputs and outputs give value records when they change; a file begins with a header naming
the aggregated signals and a forced record of every signal, and ends with a footer (".dat"
files hold the value and range records only, in local time).
)";
// "3h", "90m", "2d", "1w", "45s": ticks.
Tick parse_duration(const std::string& opt, const std::string& text) {
  static const std::map<char, double> UNITS = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  auto bad = [&] {
    return UsageError(fmt::format(
        "{}: expected a positive number and a unit s, m, h, d or w (such as 3h), got '{}'", opt,
        text));
  };
  // At least one digit and the unit; the size test comes first because back() needs a text that is
  // not empty.
  if (text.size() < 2 || !UNITS.count(text.back())) throw bad();
  std::string num = text.substr(0, text.size() - 1);
  // With digits and dots alone, stod cannot meet a sign, an exponent, hex, inf or nan, all of
  // which it would accept.
  if (num.find_first_not_of("0123456789.") != std::string::npos || num.front() == '.') throw bad();
  size_t pos = 0;
  double v;
  try {
    v = std::stod(num, &pos);
  } catch (const std::exception&) {
    // A number of digits too long for a double makes stod throw out_of_range.
    throw bad();
  }
  // stod stops at a second dot: of "1.2.3" it reads three characters out of five.
  if (pos != num.size()) throw bad();
  // "90m" is 90 * 60 = 5400 seconds, times TICKS_PER_S.
  double ticks = v * UNITS.at(text.back()) * TICKS_PER_S;
  // One second is the shortest duration, so "0.5s" is refused and a result of 0 stays free to mean
  // "not set" in Options. The upper bound keeps llround well within its range.
  if (!(ticks >= TICKS_PER_S) || ticks > 1e12) throw bad();
  return std::llround(ticks);
}

// Reads --end and --wear-from alike; opt only names the option in the message. Digits and dots
// alone are taken as epoch seconds, so "2024" is the second 2024 and not a year; everything else,
// the empty text included, must match the date-time pattern.
Tick parse_end(const std::string& text, const char* opt = "--end") {
  auto bad = [&] {
    return UsageError(
        fmt::format("{}: expected seconds since the epoch or a local date-time YYYY-MM-DD "
                    "HH:MM[:SS], got '{}'",
                    opt, text));
  };
  if (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos) {
    size_t pos = 0;
    double v;
    try {
      v = std::stod(text, &pos);
    } catch (const std::exception&) {
      throw bad();
    }
    // Zero is refused, and the upper bound keeps the product with TICKS_PER_S far from overflow.
    if (pos != text.size() || !(v > 0) || v > 1e11) throw bad();
    return std::llround(v * TICKS_PER_S);
  }
  koralib::signals::LocalDateTime dt;
  char sep = 0;
  int n = 0, len = 0;
  dt.second = 0;
  // Six conversions are expected, the separator being one of them; %n stores the length read so
  // far but is not counted.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &dt.year, &dt.month, &dt.day, &sep,
                  &dt.hour, &dt.minute, &len) != 6 ||
      (sep != ' ' && sep != 'T'))
    throw bad();
  n = len;
  // Nothing after the minutes leaves the seconds at 0. Otherwise the second scan must reach the
  // very end: "2024-06-03 12:30:15" gives 16 + 3 = 19 characters, while a trailing letter makes
  // the sum fall short.
  if (static_cast<size_t>(n) < text.size()) {
    if (std::sscanf(text.c_str() + n, ":%2d%n", &dt.second, &len) != 1 ||
        static_cast<size_t>(n + len) != text.size())
      throw bad();
  }
  // From 1971 on a local time lies after the epoch in whatever zone, so the result cannot be
  // mistaken for the -1 that wear_from uses for "not given".
  if (dt.year < 1971) throw bad();
  try {
    // The scan lets through numbers that form no date, such as month 13. A KoraError is turned
    // into a UsageError here so that the program ends with status 2 and names the option.
    koralib::signals::check_date_time(dt);
    return std::llround(koralib::signals::local_to_epoch(dt) * TICKS_PER_S);
  } catch (const koralib::KoraError&) {
    throw bad();
  }
}

// Commas separate files and "+" joins the formats of one file: "jsons+msgpack,jsons.xz" gives two
// entries, the first with two flags set, the second with one. A format named twice just sets its
// flag again.
std::vector<Formats> parse_formats(const std::string& text) {
  std::vector<Formats> out;
  auto bad = [&](const std::string& why) {
    return UsageError(
        fmt::format("--formats: {} in '{}' (formats: jsons, jsons.xz, msgpack, "
                    "msgpack.xz, dat, all; + joins, , separates files)",
                    why, text));
  };
  size_t i = 0;
  while (true) {
    size_t j = text.find(',', i);
    std::string entry = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    Formats fs{};
    size_t a = 0;
    while (true) {
      size_t b = entry.find('+', a);
      std::string name = entry.substr(a, b == std::string::npos ? std::string::npos : b - a);
      // Both loops run at least once, so an empty text, a trailing comma and a trailing "+" all
      // end up here. The returned list therefore has at least one entry, which parse_options
      // relies on for formats[0].
      if (name.empty()) throw bad("an empty format");
      if (name == "all") {
        fs.fill(true);
      } else {
        auto it = std::find(std::begin(FORMAT_NAMES), std::end(FORMAT_NAMES), name);
        if (it == std::end(FORMAT_NAMES)) throw bad(fmt::format("unknown format '{}'", name));
        // The position in FORMAT_NAMES is the Format value, so the names and the enum must keep
        // the same order.
        fs[it - std::begin(FORMAT_NAMES)] = true;
      }
      if (b == std::string::npos) break;
      a = b + 1;
    }
    out.push_back(fs);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

uint64_t parse_seed(const std::string& text) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot
  // overflow. The digit test also keeps out "-1", which stoull would wrap to a huge number.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(fmt::format("--seed: expected a whole number of 0 or more, got '{}'", text));
  return std::stoull(text);
}

// An option that is missing, has no value or is not a string gives the empty text, so callers
// cannot tell an option left out from one given as empty.
std::string text_arg(const std::map<std::string, docopt::value>& a, const std::string& k) {
  auto it = a.find(k);
  return it != a.end() && it->second && it->second.isString() ? it->second.asString()
                                                              : std::string();
}

Options parse_options(const std::map<std::string, docopt::value>& a) {
  Options o;
  o.dir = text_arg(a, "<dir>");
  if (o.dir.empty()) throw UsageError("<dir>: an output directory is needed");
  std::string span = text_arg(a, "--span");
  // Noted before the default is filled in, because a live run without --span covers the present
  // file rather than 3h.
  o.span_given = !span.empty();
  o.span = parse_duration("--span", o.span_given ? span : "3h");
  auto flag = a.find("--live");
  o.live = flag != a.end() && flag->second && flag->second.isBool() && flag->second.asBool();
  std::string duration = text_arg(a, "--duration");
  if (!duration.empty()) {
    if (!o.live) throw UsageError("--duration: only with --live");
    o.duration = parse_duration("--duration", duration);
  }
  std::string end = text_arg(a, "--end");
  if (o.live && !end.empty())
    throw UsageError("--end: not with --live, which records up to the present");
  if (end.empty()) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Integer division drops the part of the hour: 7500 s becomes 2 * 3600 = 7200 s. A live run
    // gets this end as well, and the checks of --wear-from and --span below use it.
    o.end = (now / 3600 * 3600) * TICKS_PER_S;
  } else {
    o.end = parse_end(end);
  }
  std::string fl = text_arg(a, "--file-length");
  // 0 stands for one file over the whole span; parse_duration cannot return it, so the two cases
  // stay apart.
  o.file_length = fl == "all" ? 0 : parse_duration("--file-length", fl);
  o.formats = parse_formats(text_arg(a, "--formats"));
  o.name = text_arg(a, "--name");
  // A "/" would lead the files out of the directory given as <dir>.
  if (o.name.empty() || o.name.find('/') != std::string::npos)
    throw UsageError(fmt::format("--name: expected a file name without '/', got '{}'", o.name));
  o.seed = parse_seed(text_arg(a, "--seed"));
  std::string preset = text_arg(a, "--xz-preset");
  if (preset.size() != 1 || preset[0] < '0' || preset[0] > '9')
    throw UsageError(fmt::format("--xz-preset: expected a level 0 to 9, got '{}'", preset));
  o.xz_preset = static_cast<uint32_t>(preset[0] - '0');
  auto wear = a.find("--wear");
  o.wear = wear != a.end() && wear->second && wear->second.isBool() && wear->second.asBool();
  std::string wear_from = text_arg(a, "--wear-from");
  if (!wear_from.empty()) {
    if (!o.wear) throw UsageError("--wear-from: only with --wear");
    o.wear_from = parse_end(wear_from, "--wear-from");
    // A start of ageing before the span is allowed, and is the purpose of the option; only one
    // after its end is refused.
    if (o.wear_from > o.end) throw UsageError("--wear-from: after the end of the span");
  }
  std::string bridging = text_arg(a, "--bridging");
  if (!bridging.empty()) {
    if (o.live) throw UsageError("--bridging: not with --live");
    // Six digits at most keep stoi within an int.
    if (bridging.size() > 6 || bridging.find_first_not_of("0123456789") != std::string::npos)
      throw UsageError(
          fmt::format("--bridging: expected a number of days, 0 or more, got '{}'", bridging));
    o.bridging = std::stoi(bridging);
  }
  std::string full_last = text_arg(a, "--full-last");
  if (!full_last.empty()) {
    if (o.live) throw UsageError("--full-last: not with --live");
    o.full_last = parse_duration("--full-last", full_last);
  }
  // The start must lie more than an hour after the epoch: --end=7200 with --span=1h starts at 3600
  // s and is refused, --end=7201 passes.
  if (o.end - o.span <= 3600 * TICKS_PER_S) throw UsageError("--span reaches back before 1970");
  if (o.live) {
    // A file that grows in place: the plain formats only, the one file now being written.
    bool plain = o.formats.size() == 1 && (o.formats[0][JSONS] || o.formats[0][MSGPACK]);
    // Refuses mixtures too: "all" or "jsons+dat" has a plain format set but also one that cannot
    // be written live.
    for (int f : {JSONS_XZ, MSGPACK_XZ, DAT}) plain = plain && !o.formats[0][f];
    if (!plain)
      throw UsageError(
          fmt::format("--formats: --live writes jsons, msgpack or jsons+msgpack, got '{}'",
                      text_arg(a, "--formats")));
    // With "all" there is no file length from which to work out where the present file began, so
    // the span has to say it.
    if (!o.file_length && !o.span_given)
      throw UsageError("--file-length=all: --live then needs --span, the time before now");
  }
  return o;
}

}  // namespace
}  // namespace demo

// The exit status is 0 for success or help, 2 for a wrong command line and 1 for a run that
// failed.
int main(int argc, char** argv) {
  std::map<std::string, docopt::value> args;
  try {
    // docopt_parse reports by exceptions instead of ending the process, which leaves the messages
    // and the status to the handlers below. The program's own name is left out of the arguments.
    args = docopt::docopt_parse(demo::USAGE, {argv + 1, argv + argc}, true, false, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::fputs(demo::USAGE, stdout);
    return 0;
  } catch (const docopt::DocoptLanguageError& e) {
    // Reached when USAGE itself cannot be parsed, which is a mistake in that text and not in the
    // arguments.
    std::fprintf(stderr, "simulate_plant: usage text error: %s\n", e.what());
    return 2;
  } catch (const docopt::DocoptArgumentError& e) {
    std::fprintf(stderr, "simulate_plant: %s\n", e.what());
    std::fprintf(stderr, "usage: simulate_plant [options] <dir>   (simulate_plant --help)\n");
    return 2;
  }
  try {
    demo::Options o = demo::parse_options(args);
    // The steady clock is not moved by corrections of the system time. For a live run the measured
    // time includes the waiting for each cycle.
    auto t0 = std::chrono::steady_clock::now();
    demo::Summary s = o.live ? demo::run_live(o) : demo::run(o);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The span is made a double before the divisions, so that 90 minutes prints as 1.5 h and not
    // as 1.
    std::printf("simulate_plant: %zu file(s) of %.4g h in %s: %d batches, %ld records, %.2f s\n",
                s.files, static_cast<double>(s.span) / demo::TICKS_PER_S / 3600, o.dir.c_str(), s.batches,
                s.records, secs);
    return 0;
  } catch (const demo::UsageError& e) {
    // This handler has to stand before the one for std::exception, from which UsageError derives;
    // the first that matches is taken, and the status would otherwise be 1.
    std::fprintf(stderr, "simulate_plant: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simulate_plant: %s\n", e.what());
    return 1;
  }
}
