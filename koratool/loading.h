// The viewer's load as the analysing commands run it: damaged recordings are read up to their
// damage and named on standard error, unless --strict asks to fail on the first one.
#pragma once

#include <optional>

#include "command.h"
#include "analysis/load_data.h"

namespace koratool {

// The load of the <fn> arguments with the calibration of --settings-ini. One line per damaged
// file goes to standard error; when no file gave anything, the command fails.
tracelens::LoadResult load_recordings(const Args& a, std::optional<double> since,
                                      std::optional<double> till);

// A series value as printed: a break (NaN) has no value.
koralib::Value point_value(double v);

}  // namespace koratool
