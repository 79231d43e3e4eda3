/*
 * Turns the command line into an Options value and the paths in it into one sorted list of
 * recordings, and reports a failure that ends start-up. parse_command_line keeps the paths as
 * written; assemble_fns looks at the file system and throws for one that does not exist.
 * startup_failed takes such an exception, splits it between log and terminal and returns 1 as exit
 * status. The functions keep no state between calls, but startup_failed changes the levels of the
 * default logger's sinks while it logs.
 */
#include "core/startup.h"

#include <docopt/docopt.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/version.h"
#include "koralib/constants/constants.h"
#include "koralib/core/error.h"
#include "koralib/koradir/list.h"
#include "koralib/core/text.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/probes.h"

namespace tracelens {

// docopt takes the options and their arguments from this text, so its layout counts: at least two
// spaces must part an option from its description. A new option also needs a line in
// parse_command_line to reach Options.
const char* const USAGE = R"(
Recorded signals viewer.

Usage:
  tracelens [options] [<fn_or_dir>...]

Options:
  --autoload              Automatically load all files on startup.
  --structure-hjson <fn>  Path to structure.hjson file.
  --base-ini=<fn>         Location of base.ini file.
  --settings-ini=<fn>     Location of settings.ini file.
  --verbose               Verbose output.
)";

namespace {

// docopt lists an option that was not given with an empty value, so a missing key and an empty
// value both give nullopt.
std::optional<std::string> opt(const std::map<std::string, docopt::value>& a, const char* k) {
  auto it = a.find(k);
  if (it == a.end() || !it->second || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

bool is_regular_file(const std::string& fn) {
  struct stat st {};
  return ::stat(fn.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& args) {
  std::map<std::string, docopt::value> a;
  try {
    // docopt_parse throws where docopt::docopt would exit, which leaves stream and status to the
    // handlers below: 0 for help and version, 2 for a misfit. The last false lets options follow
    // file names.
    a = docopt::docopt_parse(USAGE, args, true, true, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::fputs(USAGE, stdout);
    std::exit(0);
  } catch (const docopt::DocoptExitVersion&) {
    std::printf("%s\n", VERSION);
    std::exit(0);
  } catch (const docopt::DocoptArgumentError& e) {
    // What was wrong, then how it is done, both where errors go.
    std::fprintf(stderr, "%s\n%s", e.what(), USAGE);
    std::exit(2);
  }
  Options o;
  if (a["<fn_or_dir>"]) o.fn_or_dir = a["<fn_or_dir>"].asStringList();
  o.autoload = a["--autoload"] && a["--autoload"].asBool();
  o.verbose = a["--verbose"] && a["--verbose"].asBool();
  o.structure_hjson = opt(a, "--structure-hjson");
  o.base_ini = opt(a, "--base-ini");
  o.settings_ini = opt(a, "--settings-ini");
  return o;
}

int startup_failed(const std::exception_ptr& e) {
  // The log file keeps the whole record, trace included; the terminal gets one line that says
  // what is wrong.
  auto& sinks = spdlog::default_logger_raw()->sinks();
  // Levels are kept by sink index, so the list of sinks must not change before they are put back.
  std::vector<spdlog::level::level_enum> levels;
  for (auto& s : sinks) {
    levels.push_back(s->level());
    if (std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(s)) s->set_level(spdlog::level::off);
  }
  koralib::utils::log_unhandled(e, koralib::utils::current_trace());
  for (size_t i = 0; i < sinks.size(); ++i) sinks[i]->set_level(levels[i]);
  std::string what = "unknown failure";
  // Rethrowing is how the text behind an exception_ptr is reached, so e must not be null. Anything
  // not derived from std::exception stays "unknown failure".
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "tracelens: %s\n", what.c_str());
  return 1;
}

std::string bracketed(const std::vector<std::string>& l) {
  koralib::List v(l.begin(), l.end());
  return koralib::repr(koralib::Value(std::move(v)));
}

std::vector<std::string> assemble_fns(const std::vector<std::string>& fn_or_dir) {
  std::vector<std::string> fns;
  if (!fn_or_dir.empty()) {
    for (const auto& x : fn_or_dir) {
      if (is_regular_file(x)) {
        // An archive named on its own stands for its members, as one met in a directory does.
        if (x.ends_with(".zip")) {
          // a.zip with members m1 and m2 gives a.zip/m1 and a.zip/m2.
          for (const auto& m : koralib::koradir::zip_members(x)) fns.push_back(x + "/" + m);
        } else {
          fns.push_back(x);
        }
        continue;
      }
      // Only a missing path is reported here; any other stat failure goes on to koradir_list.
      struct stat st {};
      if (::stat(x.c_str(), &st) != 0 && errno == ENOENT)
        throw koralib::IoError(fmt::format("{}: no such file or directory", x));
      auto entries = koralib::koradir::koradir_list(x);
      koralib::koradir::ListingEntry e;
      while (entries->next(e)) fns.push_back(e.ffn);
    }
  } else if (auto found = koralib::utils::try_file_glob(koralib::constants::SIGNALS_DAT_LOCATIONS)) {
    fns = std::move(*found);
  } else {
    koralib::log::critical("no recorded signals found");
  }
  // Arguments lose their order here, and a file named twice stays twice. As plain strings,
  // "10.dat" comes before "9.dat".
  std::sort(fns.begin(), fns.end());
  koralib::log::debug("final fns: %s", bracketed(fns));
  return fns;
}

}  // namespace tracelens
