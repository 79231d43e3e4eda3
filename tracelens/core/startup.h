// Start-up of the viewer without any widget: the command line and the list of recordings.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tracelens {

// The usage text is also the command-line grammar.
extern const char* const USAGE;

struct Options {
  std::vector<std::string> fn_or_dir;
  bool autoload = false;
  std::optional<std::string> structure_hjson;
  std::optional<std::string> base_ini;
  std::optional<std::string> settings_ini;
  bool verbose = false;
};

// Parses argv (without the program name). Help and version requests, and command lines that
// do not fit, print what docopt prints and exit the process as docopt does.
Options parse_command_line(const std::vector<std::string>& args);

// Files as written, ZIP archives member by member, directories listed recursively; without
// arguments the first pattern of the default search locations that matches. Sorted as plain
// strings and logged.
std::vector<std::string> assemble_fns(const std::vector<std::string>& fn_or_dir);

// A failure that stops start-up (a file argument that does not exist, a broken structure
// file): logged as "unhandled exception" with its trace into the log file, and said in one
// line on standard error. Returns the exit status.
int startup_failed(const std::exception_ptr& e);

// The list in bracketed form: ['a', 'b'].
std::string bracketed(const std::vector<std::string>& l);

}  // namespace tracelens
