/*
 * Runs the viewer's load for a command's arguments and reports on standard error what was damaged.
 * Calibration is read first, then the recordings, then the result is checked.
 */
#include "loading.h"

#include <cmath>
#include <cstdio>
#include <tuple>

#include "koralib/signals/calibration.h"

namespace koratool {

tracelens::LoadResult load_recordings(const Args& a, std::optional<double> since,
                                      std::optional<double> till) {
  // Without --settings-ini both maps stay empty, yet they are still handed to the load.
  tracelens::CoeffMap coeffs;
  tracelens::OffsMap offs;
  if (auto fn = opt_arg(a, "--settings-ini"))
    std::tie(coeffs, offs) = koralib::signals::get_coeffs_and_offs(*fn);
  auto fns = arg_list(a, "<fn>");
  auto r = tracelens::load_data(fns, since, till, &coeffs, &offs, {}, nullptr,
                                tracelens::LoadThreads::pipelined, flag(a, "--strict"));
  for (const auto& d : r.damages)
    std::fprintf(stderr, "%s\n", koralib::damage_line(d).c_str());
  // Comes after the damage lines, so that they are already printed if this check throws.
  tracelens::check_something_read(r, fns.size());
  return r;
}

koralib::Value point_value(double v) { return std::isnan(v) ? koralib::Value() : koralib::Value(v); }

}  // namespace koratool
