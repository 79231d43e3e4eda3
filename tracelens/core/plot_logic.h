// What the plot decides without touching a widget: colours, lanes, time labels, the readout.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/time_text.h"

namespace tracelens {

// The 59 trace colours in the order the pool is refilled, each readable on the plot's white
// background (see readable_on).
const std::vector<std::string>& color_pool_colors();

// The plot's background, which every trace colour must stand out from.
inline constexpr const char* PLOT_BACKGROUND = "#FFFFFF";
// The contrast every trace colour has against it at least.
inline constexpr double MIN_TRACE_CONTRAST = 2.0;

// The contrast ratio of two colours "#RRGGBB" by the WCAG formula: (L1 + 0.05) / (L2 + 0.05)
// of their relative luminances, the lighter one above; from 1 (the same) to 21.
double contrast_ratio(const std::string& a, const std::string& b);

// `colour` as it is when its contrast against `background` is at least `ratio`; otherwise
// darkened in its own hue (every channel scaled alike) just far enough to reach it.
std::string readable_on(const std::string& colour, const std::string& background, double ratio);

// Digital inputs/outputs and memory flags are drawn in stacked lanes.
bool is_digital(const std::string& var);

// The lowest whole number from 0 to 999 not in lst; none when all are taken.
std::optional<int> find_lowest_unused_number(const std::set<int>& lst);

// Tick times for a time axis over [lo, hi]: whole multiples of one round step of local time
// (milliseconds up to seconds; 1, 2, 5, 10, 15, 30 s and min; 1, 2, 3, 6, 12 h; days), the
// finest step whose neighbouring ticks are all at least `min_spacing` seconds apart, so that
// labels that wide never overlap, also where a daylight-saving change makes an hour or a day
// longer or shorter. Local time is the process's zone (TZ).
std::vector<double> time_ticks(double lo, double hi, double min_spacing);

struct CursorReadout {
  // As the cursors stand, in any order; none for a cursor that is not placed.
  std::optional<double> t1, t2, v1, v2;
  double coeff = 1.0;
  double offs = 0.0;
};

// The lines under the plot: interval, frequency, values, difference and rate, each raw and
// recalculated with the current signal's calibration. A cursor that is not placed takes no
// part: one time cursor gives its time alone, one value cursor its value alone, and the rate
// needs both pairs. Empty when no cursor is placed. A frequency below 0.1 Hz is given in mHz,
// below 0.1 mHz in microhertz, so that a slow period keeps three significant digits.
std::string cursor_text(const CursorReadout& r);

// The time of a step series' next change of value strictly after t (forward), or of its last
// change strictly before t; none when there is no such change. A point that repeats the value
// before it is no change; NaN counts as one value.
std::optional<double> next_change(const std::vector<double>& x, const std::vector<double>& y,
                                  double t, bool forward);

// A local date-time typed by the user: "YYYY-MM-DD HH:MM[:SS[.fff]]" (a "T" may stand for the
// space), or a time of day "HH:MM[:SS[.fff]]" on the local date of `reference`. Seconds since
// the epoch under the process's zone; none when the text is no such date-time.
std::optional<double> parse_local_time(const std::string& text, double reference);

}  // namespace tracelens
