/*
 * Turns unit names into the section names of the legacy settings, and takes such names apart
 * again. A name yields a node type, a material and a number at its end; calc_legacy_section joins
 * these and asks the silo-to-bin map for the bin of a silo. In the other direction,
 * split_legacy_section recovers the parts of a silo section, and section_name_ok relies on it to
 * accept only names that survive the round trip. No state is kept between calls.
 */
#include "koralib/comm/units.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "koralib/comm/materials.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"

namespace koralib::comm {

namespace {

constexpr int MAX_INDEX = 20;

// Order matters: get_node_type returns the first entry found anywhere in the name, so a name
// holding both "Bin" and "Silo" is a Bin.
constexpr std::array<const char*, 6> NODE_TYPES = {"Bin",  "Scale",         "Silo",
                                                   "Lift", "Miscellaneous", "Mixer"};

}  // namespace

std::optional<int64_t> get_index(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // Counts down so that the longer number wins: Mixer12 gives 12, not the 2 it also ends with.
  for (int i = MAX_INDEX; i >= 1; --i)
    if (name->ends_with(std::to_string(i))) return i;
  return std::nullopt;
}

std::optional<int64_t> unit_index(const std::string& name) {
  auto i = get_index(name);
  if (!i) return std::nullopt;
  size_t start = name.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  // get_index looks only at the ending, so Silo25 yields 5 there; comparing that with the whole
  // run of digits, 25, refuses it.
  auto trailing = configparser::parse_ini_int(std::string_view(name).substr(start));
  return trailing == i ? i : std::nullopt;
}

std::optional<std::string> get_node_type(std::string_view name) {
  for (const char* t : NODE_TYPES)
    if (name.find(t) != std::string_view::npos) return std::string(t);
  return std::nullopt;
}

std::optional<std::string> get_material(std::string_view name) { return get_material_type(name); }

std::optional<std::string> calc_legacy_section(const std::string& unit,
                                               const utils::SiloToBin& silo_to_bin) {
  auto type = get_node_type(unit);
  if (!type) return std::nullopt;
  // These types return the bare type, so their units share one section whatever number or material
  // the name holds.
  if (*type == "Lift" || *type == "Miscellaneous" || *type == "Mixer") return type;
  auto material = get_material(unit);
  auto index = unit_index(unit);
  // A silo without a number (WaterAdditionalSilo, which the derivation makes) is in no
  // silo-to-bin map, so it has no legacy section: it is written under its own name only. A
  // number that is no unit number (CementSilo30) is still refused.
  if (*type == "Silo" && !std::isdigit(static_cast<unsigned char>(unit.back())))
    return std::nullopt;
  if (!material || !index)
    throw ValueError(fmt::format(
        "unit {}: a {} needs a material and a number from 1 to 20 at the end of its name; "
        "no section can be formed",
        unit, *type));
  if (*type == "Bin") return fmt::format("{}_Bin{}", *material, *index);
  if (*type == "Scale") return fmt::format("{}_Scale{}", *material, *index);
  // A silo that the map does not know gives no section rather than an error.
  if (auto bin = utils::bin_of(silo_to_bin, *material, *index))
    return fmt::format("{}_Bin{}_Silo{}", *material, *bin, *index);
  return std::nullopt;
}

bool is_legacy_section(std::string_view name) {
  size_t bin = name.find("_Bin");
  return bin != std::string_view::npos && name.find("_Silo", bin + 4) != std::string_view::npos;
}

LegacySection split_legacy_section(const std::string& name) {
  std::vector<std::string_view> parts;
  std::string_view rest(name);
  for (size_t at; (at = rest.find('_')) != std::string_view::npos; rest.remove_prefix(at + 1))
    parts.push_back(rest.substr(0, at));
  parts.push_back(rest);
  if (parts.size() != 3)
    throw FormatError(
        fmt::format("section {}: a legacy silo section has three parts joined by '_'", name));
  auto number = [&](std::string_view part, size_t skip) {
    // The first letters of a part are skipped by count and not compared with Bin or Silo.
    auto n = part.size() >= skip ? configparser::parse_ini_int(part.substr(skip)) : std::nullopt;
    if (!n)
      throw FormatError(fmt::format("section {}: no number after '{}' in '{}'", name,
                                    part.substr(0, skip), part));
    return *n;
  };
  return LegacySection{std::string(parts[0]), number(parts[1], 3), number(parts[2], 4)};
}

bool section_name_ok(std::string_view name) {
  if (configparser::section_name_problem(name) || name == "DEFAULT") return false;
  // A name of the legacy silo pattern is split when read: it must split back into itself.
  if (!is_legacy_section(name)) return true;
  try {
    // A_Bin02_Silo7 splits into 2 and 7 and comes back as A_Bin2_Silo7, so it is refused.
    LegacySection ls = split_legacy_section(std::string(name));
    return fmt::format("{}_Bin{}_Silo{}", ls.material, ls.bin, ls.silo) == name;
  } catch (const FormatError&) {
    return false;
  }
}

}  // namespace koralib::comm
