/*
 * Produces the legend's rows for one instant: each shown signal that is loaded gets its name, its
 * value from the statistics code and the text made from that value.
 */
#include "core/mouse_values.h"

#include <fmt/format.h>

#include "core/plot_logic.h"

namespace tracelens {

std::string symbolic_name(const NameMap& names, const std::string& var) {
  static const std::string RECALC = "_recalc";
  if (auto s = names.find(var); s != names.end()) return s->second;
  // An exact entry wins; otherwise "P_recalc" takes the name of "P", say "Pressure
  // (recalculated)". The strict comparison leaves a bare "_recalc" alone.
  if (var.size() > RECALC.size() &&
      var.compare(var.size() - RECALC.size(), RECALC.size(), RECALC) == 0) {
    auto s = names.find(var.substr(0, var.size() - RECALC.size()));
    if (s != names.end() && !s->second.empty()) return s->second + " (recalculated)";
  }
  return {};
}

std::string mouse_value_text(const std::string& var, std::optional<double> v) {
  if (!v) return "no value";
  // The cursor readout's precision for values; a digital lane reads as its state.
  return is_digital(var) ? fmt::format("{:g}", *v) : fmt::format("{:.3f}", *v);
}

std::vector<MouseValue> values_at(const LoadedSeries& series, const NameMap& names,
                                  const std::set<std::string>& shown, double t) {
  std::vector<MouseValue> out;
  for (const auto& var : shown) {
    auto x = series.xdata.find(var);
    auto y = series.data.find(var);
    // This also protects the call below: stats_index_of uses at(), which throws for a name absent
    // from either map.
    if (x == series.xdata.end() || y == series.data.end()) continue;
    MouseValue m{var, symbolic_name(names, var), std::nullopt, {}};
    // Outside the series' own span there is no statistic, and so no value.
    if (auto st = signal_stats({x->second, y->second}, series.stats_index_of(var), t, t))
      m.value = st->at_from;
    // A signal without a value keeps its row, reading "no value".
    m.text = mouse_value_text(var, m.value);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tracelens
