/*
 * Reads signal assignments from an INI file and turns them into lookup tables. One function pairs
 * signal names with channel names in both directions; another collects which bin each silo of a
 * material feeds, as a flat list that bin_of searches. The file is parsed anew on each call, and
 * no state is kept between calls.
 */
#include "koralib/utils/signal_maps.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"

namespace koralib::utils {

std::pair<Map, Map> build_signal_maps(const std::string& base_ini) {
  configparser::KoraConfigParser cp(base_ini);
  Map base_to_ior, ior_to_base;
  const std::pair<const char*, const char*> kinds[] = {{"BinaryInput_Signals", "DI"},
                                                       {"BinaryOutput_Signals", "DO"},
                                                       {"AnalogInput_Signals", "AI"},
                                                       {"AnalogOutput_Signals", "AO"}};
  for (const auto& [section, kind] : kinds) {
    // A kind of signal that the file lacks is skipped, unlike in load_silo_to_bin_mapping, which
    // throws without its section.
    if (!cp.contains_section(section)) continue;
    bool analog = kind[0] == 'A';
    bool ai = std::string_view(kind) == "AI";
    for (const auto& [key, value] : cp.section_items(section)) {
      // An empty value is as unassigned here as in the single-signal lookups.
      if (value == "x" || value == "255" || value.empty()) continue;
      auto n = configparser::parse_ini_int(value);
      if (!n)
        throw ValueError(fmt::format("{}: [{}] {}: '{}' is no channel number", base_ini, section,
                                     key, value));
      // Unsigned: the magnitude of the most negative number has no signed form.
      uint64_t ch = *n < 0 ? 0 - static_cast<uint64_t>(*n) : static_cast<uint64_t>(*n);
      // Analog channels are padded to two digits, binary ones to three: channel 5 gives
      // IORSH_AI_05 but IORSH_DI_005. The sign is already gone, so -5 gives the same names.
      std::string raw = analog ? fmt::format("IORSH_{}_{:02d}", kind, ch) : fmt::format("IORSH_{}_{:03d}", kind, ch);
      // An analog input gets a second pair of names: key T on channel 4 also maps T_val to
      // IORSH_AI_04_VAL and back.
      if (ai) {
        base_to_ior.set(key + "_val", raw + "_VAL");
        ior_to_base.set(raw + "_VAL", key + "_val");
      }
      base_to_ior.set(key, raw);
      ior_to_base.set(raw, key);
    }
  }
  return {std::move(base_to_ior), std::move(ior_to_base)};
}

// The material is the full word stored by the loader, such as Aggregate, not the abbreviation used
// in the INI keys.
std::optional<int64_t> bin_of(const SiloToBin& m, std::string_view material, int64_t silo) {
  for (const auto& e : m)
    if (e.material == material && e.silo == silo) return e.bin;
  return std::nullopt;
}

SiloToBin load_silo_to_bin_mapping(const std::string& base_ini) {
  configparser::KoraConfigParser cp(base_ini);
  const std::string section = "BinaryOutput_Signals";
  if (!cp.contains_section(section))
    throw KeyError(fmt::format("No section: '{}' in {}", section, base_ini));
  const std::pair<const char*, const char*> classes[] = {
      {"Aggregate", "AGG"}, {"Cement", "CEM"}, {"Water", "WTR"}, {"Admixture", "ADM"}};
  SiloToBin out;
  for (const auto& cls : classes) {
    // Named copies: clang before 16 cannot capture structured bindings in a lambda.
    const char* material = cls.first;
    const char* abbr = cls.second;
    for (int silo = 1; silo < 10; ++silo) {
      for (int bin = 1; bin < 10; ++bin) {
        // Keys look like O_AGG1intoBin3; silos and bins are tried from 1 to 9 only.
        auto v = cp.get(section, fmt::format("O_{}{}intoBin{}", abbr, silo, bin), std::nullopt);
        if (!v || *v == "x" || *v == "255") continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const SiloBin& e) {
          return e.material == material && e.silo == silo;
        });
        if (it == out.end())
          out.push_back({material, silo, bin});
        else
          it->bin = bin;
      }
    }
  }
  return out;
}

}  // namespace koralib::utils
