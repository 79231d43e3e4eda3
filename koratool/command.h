// koratool's subcommands register themselves here; one file per group of commands.
#pragma once

#include <docopt/docopt.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "koralib/core/value.h"

namespace koratool {

using Args = std::map<std::string, docopt::value>;
// Returns the exit status; a thrown failure becomes one line on stderr and status 1.
using Handler = std::function<int(const Args&)>;

// The command words joined by blanks ("cat", "ini get", "structure objects hjson").
std::map<std::string, Handler>& registry();

struct Register {
  Register(const std::string& words, Handler h) { registry()[words] = std::move(h); }
};

// One value per line, in the line form of the JSON-lines writers.
void emit(const koralib::Value& v);

// Bytes to standard output; a failed write is IoError "cannot write the standard output: ...",
// so that no command ends with status 0 and a cut output.
void write_stdout(std::string_view bytes);

// Argument helpers: docopt gives a text or a list depending on the usage patterns.
std::string arg(const Args& a, const std::string& name);
std::optional<std::string> opt_arg(const Args& a, const std::string& name);
std::vector<std::string> arg_list(const Args& a, const std::string& name);
bool flag(const Args& a, const std::string& name);
// A time option: seconds since the Unix epoch, fractions allowed.
std::optional<double> opt_time(const Args& a, const std::string& name);

// All of standard input as one JSON text.
koralib::Value read_stdin_json();

}  // namespace koratool
