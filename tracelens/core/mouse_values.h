// What the legend at the mouse lists: each shown signal's value at one time, read as the
// statistics read it (`koratool stats --from=T --to=T` gives it as "at_from").
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/naming.h"
#include "core/loaded_series.h"

namespace tracelens {

struct MouseValue {
  std::string var;
  std::string symbolic;         // empty when the names know none
  std::optional<double> value;  // none before the series' first point, after its last, in a break
  std::string text;             // 0/1 for a digital signal, three decimals otherwise
};

// The symbolic name of a signal; a recalculated series is named after its raw signal.
std::string symbolic_name(const NameMap& names, const std::string& var);

// "no value", or the value as the legend shows it.
std::string mouse_value_text(const std::string& var, std::optional<double> v);

// The shown signals that are loaded, in the order given, with their values at t.
std::vector<MouseValue> values_at(const LoadedSeries& series, const NameMap& names,
                                  const std::set<std::string>& shown, double t);

}  // namespace tracelens
