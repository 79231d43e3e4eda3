/*
 * Decides which configuration files apply and builds from them the map from raw signal names to
 * symbolic ones, plus the calibration coefficients and offsets. A structure file takes precedence
 * over base.ini; paths not given are searched for only where the choice still needs them. The
 * names are filled first, since the analog value names are copied from them, and the result
 * records the paths used.
 */
#include "analysis/context.h"

#include <fmt/format.h>

#include "koralib/constants/constants.h"
#include "koralib/signals/calibration.h"
#include "koralib/structure/signals.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/probes.h"
#include "koralib/utils/signal_maps.h"

namespace tracelens {

Context resolve_context(const std::optional<std::string>& structure_hjson,
                        const std::optional<std::string>& base_ini,
                        const std::optional<std::string>& settings_ini) {
  namespace k = koralib;
  std::optional<std::string> structure = structure_hjson;
  std::optional<std::string> base = base_ini;
  std::optional<std::string> settings = settings_ini;

  // A base.ini given alone suppresses this search, so a structure file found on the machine cannot
  // override it.
  if (!structure && !base) {
    k::log::warning("structure.hjson path not specified, trying autodetection");
    structure = k::utils::try_file({"../set/structure.hjson", "/korasys/set/structure.hjson"});
  }
  if (structure) {
    // The structure names the signals by itself; settings.ini counts only when given.
    k::log::info("using structure.hjson in %s", *structure);
  } else {
    if (!base) {
      k::log::warning("base.ini path not specified, trying autodetection");
      base = k::utils::try_file(k::constants::BASE_INI_LOCATIONS);
    }
    if (!settings) {
      k::log::warning("settings.ini path not specified, trying autodetection");
      settings = k::utils::try_file(k::constants::SETTINGS_INI_LOCATIONS);
    }
    if (base)
      k::log::info("will read base.ini from %s", *base);
    else
      k::log::info("base.ini not specified");
    if (settings)
      k::log::info("will read settings.ini from %s", *settings);
    else
      k::log::info("settings.ini not specified");
  }

  Context ctx;
  if (structure) {
    auto names = k::structure::find_signal_symbolic_names(
        k::structure::structure_from_structure_hjson_pre(*structure));
    for (const auto& [raw, sym] : names) ctx.ior_to_base[raw] = sym.as_text();
  } else if (base) {
    auto maps = k::utils::build_signal_maps(*base);
    for (const auto& [raw, key] : maps.second) ctx.ior_to_base[raw] = key.as_text();
  }
  // Analog values are recorded under a name of their own; they show as their input does.
  for (int i = 0; i < 100; ++i) {
    // With IORSH_AI_07 mapped to a name, IORSH_AI_VAL_07 gets the same one, replacing an entry it
    // already had; an absent or empty input name leaves it alone.
    auto it = ctx.ior_to_base.find(fmt::format("IORSH_AI_{:02d}", i));
    if (it != ctx.ior_to_base.end() && !it->second.empty()) {
      std::string sym = it->second;
      ctx.ior_to_base[fmt::format("IORSH_AI_VAL_{:02d}", i)] = sym;
    }
  }
  auto [coeffs, offs] = k::signals::get_coeffs_and_offs(settings);
  ctx.coeffs = std::move(coeffs);
  ctx.offs = std::move(offs);
  ctx.structure_hjson = structure;
  // With both given, base.ini was not read, so it is left out here.
  ctx.base_ini = structure ? std::nullopt : base;
  ctx.settings_ini = settings;
  return ctx;
}

}  // namespace tracelens
