// Archive rotation and the small file utilities: glacier, deglacier, copy-safe, ages.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "command.h"
#include "koralib/core/error.h"
#include "koralib/koradir/glacier.h"
#include "koralib/core/text.h"
#include "koralib/utils/files.h"

namespace koratool {
namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A scheduler tells a failed rotation by the exit status: a failure is raised on to main,
// which prints it on standard error and exits with status 1.
int cmd_glacier(const Args& a) {
  double t = opt_time(a, "--t").value_or(now());
  koralib::koradir::koradir_move_to_glacier(arg(a, "<path>"), arg(a, "<cutoff>"),
                                            arg(a, "<prefix_dest>"), t, flag(a, "--verbose"),
                                            flag(a, "--dry-run"));
  return 0;
}

int cmd_deglacier(const Args& a) {
  if (auto dir = opt_arg(a, "<dir>"))
    koralib::koradir::koradir_deglacierize_one(arg(a, "<path>"), *dir, flag(a, "--verbose"));
  else
    koralib::koradir::koradir_deglacierize(arg(a, "<path>"), flag(a, "--verbose"));
  return 0;
}

int cmd_copy_safe(const Args& a) {
  koralib::utils::copy_safe(arg(a, "<src>"), arg(a, "<dst>"));
  return 0;
}

// The recorded map comes from standard input when something is piped in; a terminal or an
// empty input means nothing is recorded yet.
int cmd_ages(const Args& a) {
  double t = opt_time(a, "--t").value_or(now());
  koralib::Map recorded;
  if (!isatty(STDIN_FILENO)) {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
      koralib::Value v = koralib::parse_json(text);
      if (v.kind() != koralib::Value::Kind::Map)
        throw koralib::TypeError("ages: the recorded map on standard input is not a JSON object");
      recorded = v.as_map();
    }
  }
  emit(koralib::utils::find_files_with_age(arg(a, "<path>"), t, recorded));
  return 0;
}

const Register reg_glacier("glacier", cmd_glacier);
const Register reg_deglacier("deglacier", cmd_deglacier);
const Register reg_copy_safe("copy-safe", cmd_copy_safe);
const Register reg_ages("ages", cmd_ages);

}  // namespace
}  // namespace koratool
