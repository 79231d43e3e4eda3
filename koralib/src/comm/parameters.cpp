/*
 * Reads unit parameters from an INI file into a map of maps and writes them back with a running
 * change counter. Sections in the legacy form, which name a bin and a silo, are brought to the
 * same unit names as the plain ones when read, and written beside them when a legacy name can be
 * formed.
 */
#include "koralib/comm/parameters.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "koralib/comm/units.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/core/replace.h"

namespace koralib::comm {

using configparser::KoraConfigParser;

namespace {

const char GENERAL[] = "General";
const char CHANGES[] = "Changes";

// The dot decides the type: "12" becomes an integer and "12.0" a float. An empty text is None, and
// a text that fails its one parse is an error.
Value parameter_value(const std::string& section, const std::string& key, const std::string& text) {
  if (text.empty()) return None{};
  if (text.find('.') != std::string::npos) {
    if (auto d = configparser::parse_ini_float(text)) return *d;
  } else if (auto i = configparser::parse_ini_int(text)) {
    return *i;
  }
  throw ValueError(fmt::format("section {}, key {}: '{}' is not a number", section, key, text));
}

// Lift and Mixer gain the number 1; any other name only loses its underscores.
std::string unit_of_section(const std::string& s) {
  if (s == "Lift" || s == "Mixer") return s + "1";
  std::string unit;
  std::copy_if(s.begin(), s.end(), std::back_inserter(unit), [](char c) { return c != '_'; });
  return unit;
}

}  // namespace

Map parameters_from_ini_f(const std::string& fn, const utils::SiloToBin& silo_to_bin) {
  KoraConfigParser cp(fn);
  Map out;
  MapFiller units(out);  // a file may hold very many sections, a section very many keys
  try {
    for (const auto& s : cp.section_names()) {
      if (s == GENERAL) continue;
      std::string unit;
      if (is_legacy_section(s)) {
        LegacySection ls = split_legacy_section(s);
        // With a mapping given, a legacy section counts only if its silo is mapped to the very bin
        // it names. With an empty mapping each one is accepted.
        if (!silo_to_bin.empty() && utils::bin_of(silo_to_bin, ls.material, ls.silo) != ls.bin)
          continue;
        unit = fmt::format("{}Silo{}", ls.material, ls.silo);
      } else {
        unit = unit_of_section(s);
      }
      Map params;
      MapFiller fields(params);
      for (const auto& [k, text] : cp.section_items(s)) {
        Value v = parameter_value(s, k, text);
        fields.slot(k) = std::move(v);
      }
      // Replaces the unit's whole map, so if two sections lead to one unit, the later one wins and
      // nothing is merged.
      units.slot(unit) = std::move(params);
    }
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{}: {}", fn, e.what()));
  } catch (const FormatError& e) {
    throw FormatError(fmt::format("{}: {}", fn, e.what()));
  }
  return out;
}

// Everything is checked and the whole document made before the file is replaced.
void parameters_to_ini_f(const Map& parameters, const std::string& fn,
                         const utils::SiloToBin& silo_to_bin) {
  check_readable_if_present(fn);
  // The counter comes from the file about to be replaced; a missing one counts as 0, so the first
  // write stores 1.
  int64_t changes = KoraConfigParser(fn).getint(GENERAL, CHANGES, 0).value_or(0);
  if (changes == std::numeric_limits<int64_t>::max())
    throw ValueError(fmt::format("{}: the change counter {} cannot go higher", fn, changes));
  // Starts empty, so sections of the old file that are not in parameters disappear.
  KoraConfigParser cp;
  cp.create_section(GENERAL);
  cp.set(GENERAL, CHANGES, changes + 1);
  for (const auto& [unit, v] : parameters) {
    if (!v.is_map())
      throw TypeError(
          fmt::format("unit {}: parameters are a map, not {}", unit, kind_name(v.kind())));
    // General is reserved for the counter and cannot be a unit.
    if (!section_name_ok(unit) || unit == GENERAL)
      throw ValueError(fmt::format("unit '{}': no section of this name can be written", unit));
    std::vector<std::string> sections;
    if (auto legacy = calc_legacy_section(unit, silo_to_bin)) sections.push_back(*legacy);
    sections.push_back(unit);
    for (const auto& s : sections) {
      if (!cp.contains_section(s)) cp.create_section(s);
      for (const auto& [k, value] : v.as_map()) cp.set(s, k, value);
    }
  }
  cp.write_file(fn);
}

}  // namespace koralib::comm
