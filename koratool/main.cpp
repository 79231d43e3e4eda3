/*
 * Turns a command line into one handler call and the outcome into an exit status. docopt parses
 * the arguments against the usage text, command_of reduces the result to command words, and the
 * registry, filled during static initialisation, gives the handler. Handlers fetch their arguments
 * through the helpers here and print through emit, which goes through the buffered standard
 * output. Failures thrown by a handler end up in main as one line on standard error, and main
 * flushes the output last so that a late write failure still changes the status.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <new>
#include <set>
#include <sstream>

#include "command.h"
#include "koralib/core/error.h"
#include "koralib/core/replace.h"
#include "koralib/core/text.h"
#include "koralib/utils/logging.h"

namespace koratool {

namespace {

// This text is also the grammar: docopt derives the accepted arguments from it, so an edit to a
// pattern or an option line changes the parsing. An option with a [default: ...] reaches the
// handler with that value even when the user did not give it. A new command word must also be
// added to USAGE_ORDER.
const char USAGE[] =
    R"(Plant library tool: inspect, convert and check recordings and plant files.

Usage:
  koratool [--verbose] cat [--deaggregated] [--since=T] [--till=T] <fn>...
  koratool [--verbose] header <fn>
  koratool [--verbose] merge <fn>...
  koratool [--verbose] frames <fn>...
  koratool [--verbose] convert <in> <out>
  koratool [--verbose] record [--aggregate=K] [--interval-min=S] [--interval-max=S] <samples>
  koratool [--verbose] check <fn>...
  koratool [--verbose] series [--summary] [--strict] [--since=T] [--till=T] [--settings-ini=FN] <fn>...
  koratool [--verbose] stats [--strict] [--from=T] [--to=T] [--settings-ini=FN] <fn>...
  koratool [--verbose] cycles --trigger=K --signal=K [--edge=E] [--before=S] [--after=S] [--from=T] [--to=T] [--strict] [--settings-ini=FN] <fn>...
  koratool [--verbose] response --command=K --feedback=K [--edge=E] [--feedback-edge=E] [--timeout=S] [--from=T] [--to=T] [--strict] [--settings-ini=FN] <fn>...
  koratool [--verbose] export [--from=T] [--to=T] [--signals=K] [--strict] [--settings-ini=FN] <fn>...
  koratool [--verbose] health [--structure-hjson=FN] [--base-ini=FN] [--parameters-ini=FN] [--settings-ini=FN] [--from=T] [--to=T] [--timeout=S] [--by=P] [--format=F] [--no-cache] [--strict] <path>...
  koratool [--verbose] dosings [--structure-hjson=FN] [--base-ini=FN] [--parameters-ini=FN] [--settings-ini=FN] [--from=T] [--to=T] [--by=P] [--format=F] [--no-cache] [--strict] <path>...
  koratool [--verbose] find [--from=T] [--to=T] [--min=S] [--join=S] [--settings-ini=FN] [--structure-hjson=FN] [--base-ini=FN] [--parameters-ini=FN] [--format=F] [--strict] <expr> <path>...
  koratool [--verbose] signal-maps <base_ini>
  koratool [--verbose] coeffs <settings_ini>
  koratool [--verbose] silo-to-bin <base_ini>
  koratool [--verbose] context [--structure-hjson=FN] [--base-ini=FN] [--settings-ini=FN]
  koratool [--verbose] structure hjson <fn>
  koratool [--verbose] structure base <base_ini> <parameters_ini> [<settings_ini>]
  koratool [--verbose] structure symbolic <fn>
  koratool [--verbose] structure objects hjson <fn>
  koratool [--verbose] structure objects base <base_ini> <parameters_ini> [<settings_ini>]
  koratool [--verbose] ini dump <fn>
  koratool [--verbose] ini get [--int | --float] [--fallback=JSON] <fn> <section> <key>
  koratool [--verbose] ini put [--prefix=P] [--nested] <fn> <section>
  koratool [--verbose] exchange read <fn> [<kind> [<section>]]
  koratool [--verbose] exchange write <fn> <kind> [<section>]
  koratool [--verbose] placements read [--base-ini=FN] <fn>
  koratool [--verbose] placements write [--base-ini=FN] <fn>
  koratool [--verbose] parameters read [--base-ini=FN] <fn>
  koratool [--verbose] parameters write [--base-ini=FN] <fn>
  koratool [--verbose] list [--no-recursive] <path>
  koratool [--verbose] glacier [--dry-run] [--t=T] <path> <cutoff> <prefix_dest>
  koratool [--verbose] deglacier <path> [<dir>]
  koratool [--verbose] copy-safe <src> <dst>
  koratool [--verbose] ages [--t=T] <path>
  koratool (-h | --help)
  koratool --version

Options:
  -h --help               Show this text.
  --version               Show the version.
  --verbose               Log at debug level (and print each step of glacier, deglacier).
  --since=T               Earliest time, seconds since the Unix epoch.
  --till=T                Latest time, seconds since the Unix epoch.
  --deaggregated          Range records at their opening times, failures as error records.
  --strict                Fail on the first damaged recording instead of reading each up to its damage.
  --aggregate=K           Comma-separated signals to aggregate.
  --interval-min=S        Shortest aggregation window in seconds [default: 1].
  --interval-max=S        Longest aggregation window in seconds [default: 60].
  --from=T                Start of the window in seconds since the Unix epoch; else the load's earliest time.
  --to=T                  End of the window in seconds since the Unix epoch; else the load's latest time.
  --signals=K             Comma-separated signals to export, in this order; else every signal sorted by name.
  --command=K             The command signal.
  --feedback=K            The feedback signal that answers the command.
  --edge=E                Edges of the command: rising or falling [default: rising].
  --feedback-edge=E       How the feedback answers: rising (becomes other than 0), falling (becomes 0) or change (leaves its value); the command's edge when not given.
  --timeout=S             Longest delay in seconds that counts as an answer.
  --trigger=K             The signal whose edges start the cycles.
  --signal=K              The signal cut out around each edge.
  --before=S              Seconds before each edge [default: 0].
  --after=S               Seconds after each edge, up to the next edge at most [default: 60].
  --settings-ini=FN       Location of settings.ini file.
  --base-ini=FN           Location of base.ini file.
  --parameters-ini=FN     Location of parameters.ini file.
  --by=P                  Periods of health: day or week (local time, ISO weeks), or span: one row per actuator over the whole window, with the health window's figures (recent, early, ratio); of dosings: dosing (the default), day or week.
  --format=F              Output of health, dosings and find: text, csv or json (find: json when not given).
  --min=S                 Of find: leave out events shorter than this many seconds.
  --join=S                Of find: join events whose gap is shorter than this many seconds.
  --no-cache              Read every recording again, taking nothing from the cache.
  --structure-hjson=FN    Path to structure.hjson file.
  --int                   Read the value as an integer.
  --float                 Read the value as a float.
  --fallback=JSON         Value given when the key cannot be read.
  --prefix=P              Prefix of the written keys.
  --nested                Write material lists as prefixed keys.
  --no-recursive          Do not descend into subdirectories.
  --dry-run               Print what would be done, change nothing.
  --t=T                   The current time, seconds since the Unix epoch.

Rotation: glacier and deglacier hold the lock file _rotation.lock in the glacier (deglacier's
<path>) for the whole run; a run that finds it held changes nothing, names the process that
holds it on standard error and exits with status 1. glacier leaves a file that some process
holds open for writing, or that changed within the last minute, for a later run with a line
saying so; a file it cannot rotate for another reason is named on standard error after the
others are done, with exit status 1.
)";

const char VERSION[] = "7.0";

// Command words in the order they stand in the usage, so nested commands read as written.
const std::vector<std::string> USAGE_ORDER = {
    "cat",         "header",     "merge",       "frames",  "convert",   "record",  "check",
    "series",      "stats",      "response",    "cycles",  "export",    "health",  "dosings",
    "signal-maps", "coeffs",     "silo-to-bin", "context", "structure", "objects", "hjson",
    "base",        "symbolic",   "ini",         "dump",    "get",       "put",     "exchange",
    "placements",  "parameters", "read",        "write",   "list",      "glacier", "deglacier",
    "copy-safe",   "ages",       "find"};

// Example: "ini get --int f s k" sets ini, get and --int to true. The option is skipped for its
// dash and <fn>, <section> and <key> for their bracket, which leaves "ini get".
std::string command_of(const Args& args) {
  // The command is exactly the set of command words given: "structure objects hjson" must not
  // run as "structure hjson" because both of its words are set too.
  std::set<std::string> given;
  // docopt also lists the commands that were not given, with the value false, so the presence of a
  // key proves nothing and the boolean has to be tested.
  for (const auto& [k, v] : args)
    if (!k.empty() && k[0] != '-' && k[0] != '<' && v && v.isBool() && v.asBool()) given.insert(k);
  std::string words;
  // Walks the fixed order and not the set, which sorts by letter and would give "get ini". A given
  // word that is missing from USAGE_ORDER is silently left out of the result.
  for (const auto& w : USAGE_ORDER)
    if (given.count(w)) words += (words.empty() ? "" : " ") + w;
  return words;
}

}  // namespace

std::map<std::string, Handler>& registry() {
  // A local static is built on the first call. The Register objects of different source files are
  // constructed in no fixed relative order, so a plain global map could be used before it exists.
  static std::map<std::string, Handler> r;
  return r;
}

namespace {
// Takes the error number as an argument because main passes EIO when errno says nothing.
koralib::IoError stdout_failed(int err) {
  return koralib::IoError(std::string("cannot write the standard output: ") + std::strerror(err));
}
}  // namespace

// Success means only that stdio accepted the bytes; they may still sit in its buffer, and a full
// disk may show first in main's final flush.
void write_stdout(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    throw stdout_failed(errno);
}

void emit(const koralib::Value& v) {
  std::string line = koralib::to_json(v);
  line += '\n';
  write_stdout(line);
}

// Gives an empty text for a missing argument, so a caller that must tell missing from empty uses
// opt_arg instead. A boolean entry makes asString throw; flags are read through flag.
std::string arg(const Args& a, const std::string& name) {
  auto it = a.find(name);
  if (it == a.end() || !it->second) return {};
  if (it->second.isStringList()) {
    // An argument that repeats in some usage pattern, as <fn> does, may arrive as a list even for
    // a command that takes one; its first entry is then the argument.
    const auto& l = it->second.asStringList();
    return l.empty() ? std::string() : l.front();
  }
  return it->second.asString();
}

std::optional<std::string> opt_arg(const Args& a, const std::string& name) {
  auto it = a.find(name);
  if (it == a.end() || !it->second) return std::nullopt;
  if (it->second.isStringList()) {
    const auto& l = it->second.asStringList();
    // A repeatable argument that was not given can be an empty list, which counts as missing.
    if (l.empty()) return std::nullopt;
    return l.front();
  }
  // An entry of another kind, such as a boolean, counts as missing here, whereas arg would throw.
  if (!it->second.isString()) return std::nullopt;
  return it->second.asString();
}

// A single text is wrapped into a list of one, so callers can loop without knowing which form
// docopt chose; a missing argument gives an empty list.
std::vector<std::string> arg_list(const Args& a, const std::string& name) {
  auto it = a.find(name);
  if (it == a.end() || !it->second) return {};
  if (it->second.isStringList()) return it->second.asStringList();
  return {it->second.asString()};
}

// An unknown name or an entry that is no boolean gives false, so shared code such as
// load_recordings can ask for a flag without knowing which command is running.
bool flag(const Args& a, const std::string& name) {
  auto it = a.find(name);
  return it != a.end() && it->second && it->second.isBool() && it->second.asBool();
}

std::optional<double> opt_time(const Args& a, const std::string& name) {
  auto s = opt_arg(a, name);
  if (!s) return std::nullopt;
  // Decimal seconds only: "nan" as a bound would let every record through unnoticed.
  double d = 0;
  // from_chars ignores the locale and stops at the first character that does not fit, so the end
  // pointer must reach the end of the text. "1700000000.5" and "1e9" pass; "12s" stops at the s,
  // "1e999" is out of range, and "inf" parses but fails the finite test.
  auto r = std::from_chars(s->data(), s->data() + s->size(), d, std::chars_format::general);
  if (s->empty() || r.ec != std::errc() || r.ptr != s->data() + s->size() || !std::isfinite(d))
    throw koralib::ValueError(name + ": not a time in seconds: " + *s);
  return d;
}

koralib::Value read_stdin_json() {
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration. Input is read to its end, so a command waits until the sender closes the pipe.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return koralib::parse_json(text);
}

}  // namespace koratool

int main(int argc, char** argv) {
  using namespace koratool;
  Args args;
  try {
    // docopt_parse throws where the docopt function would end the process itself, which lets the
    // handlers below choose stream and status. The flags enable help and version and allow options
    // after positional arguments.
    args = docopt::docopt_parse(USAGE, {argv + 1, argv + argc}, true, true, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::fputs(USAGE, stdout);
    return 0;
  } catch (const docopt::DocoptExitVersion&) {
    std::puts(VERSION);
    return 0;
  } catch (const docopt::DocoptLanguageError& e) {
    // This concerns the usage text itself, not what the user typed, so the usage is not printed.
    std::fprintf(stderr, "usage text error: %s\n", e.what());
    return 2;
  } catch (const docopt::DocoptArgumentError& e) {
    // Wrong arguments give status 2, which sets them apart from a command that ran and failed with
    // 1.
    std::fputs(USAGE, stderr);
    return 2;
  } catch (const std::bad_alloc&) {
    // Reading the usage takes memory too: under a tight limit no file has been reached yet.
    std::fputs("koratool: out of memory\n", stderr);
    return 1;
  }
  // An interrupted conversion or replacement leaves no temporary file behind.
  koralib::remove_temporary_files_on_signals();
  int rc = 0;
  try {
    koralib::utils::logging_setup(flag(args, "--verbose") ? "DEBUG" : "WARNING");
    std::string cmd = command_of(args);
    // find, not operator[], which would insert an empty handler for an unknown name. The usage can
    // accept a command that nothing registered, and that case ends here with status 1.
    auto it = registry().find(cmd);
    if (it == registry().end()) {
      std::fprintf(stderr, "not available in this build: %s\n", cmd.empty() ? "?" : cmd.c_str());
      return 1;
    }
    // A handler can report failure without throwing: check prints its findings and returns 1.
    rc = it->second(args);
  } catch (const std::exception& e) {
    // Pushes out what the command printed before it failed, so that the message follows it when
    // both streams go to the same place.
    std::fflush(stdout);
    std::string msg = e.what();
    // Keeps the failure on one line even when the message quotes text containing line breaks.
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
  }
  // What is still buffered may fail only now (a full disk, /dev/full).
  errno = 0;
  // ferror also catches an earlier write failure that this flush does not repeat. errno was
  // cleared above, so if it is still 0 the message falls back to EIO instead of reporting a stale
  // or empty reason.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s\n", stdout_failed(errno ? errno : EIO).what());
    return 1;
  }
  return rc;
}
