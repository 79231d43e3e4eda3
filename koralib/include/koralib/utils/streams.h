// Format-level stream readers, the time-window filter, the progress wrapper and the
// JSON-lines writers. All lazy: they wrap or produce a Reading.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "koralib/stream.h"

namespace koralib::utils {

// Skips records before since; stops at the first record after till (the rest is not read).
// Without either bound every item passes, gap markers included; with a bound, gap markers
// pass through untouched (they carry no time).
Reading filter_since_till(Reading ds, std::optional<double> since, std::optional<double> till);

// Hands records on unchanged and reports (t - since) / (till - since), clamped to [0, 1] and
// truncated to steps of granularity, whenever that value changes; 1 once more at the end.
// Gap markers are handed on without a report. Requires till > since.
Reading progress(Reading ds, double since, double till,
                 std::function<void(double)> progress_callback, double granularity = 0.01);

}  // namespace koralib::utils
