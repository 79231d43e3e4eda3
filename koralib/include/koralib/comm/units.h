// Names of the plant's units and the sections that hold them: the new-style name (CementSilo3,
// AggregateBin1, Lift1) and the legacy section of the same unit (Cement_Bin2_Silo3,
// Aggregate_Bin1, Lift).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "koralib/utils/signal_maps.h"

namespace koralib::comm {

// The first of 20, 19, ..., 1 whose decimal text ends the name; nullopt for none or no name.
// CementSilo12 -> 12, CementSilo21 -> 1, CementSilo30 -> nullopt.
std::optional<int64_t> get_index(const std::optional<std::string>& name);
// get_index, but only when the number that ends the name is that index: CementSilo21 and
// CementSilo30 give nullopt, CementSilo03 gives 3. The writers form sections with this one.
std::optional<int64_t> unit_index(const std::string& name);

// The first of "Bin", "Scale", "Silo", "Lift", "Miscellaneous", "Mixer" found in the name.
std::optional<std::string> get_node_type(std::string_view name);
// The first of "Aggregate", "Admixture", "Cement", "Lift", "Miscellaneous", "Mixer", "Water"
// that begins the name (the same answer as get_material_type).
std::optional<std::string> get_material(std::string_view name);

// The legacy section of a unit: "<material>_Bin<n>", "<material>_Scale<n>",
// "<material>_Bin<bin>_Silo<n>" (only when the map holds the silo), "Lift", "Miscellaneous",
// "Mixer"; nullopt for other units. A bin, scale or silo without a material or a unit_index
// has no section that could be formed: ValueError naming the unit.
std::optional<std::string> calc_legacy_section(const std::string& unit,
                                               const utils::SiloToBin& silo_to_bin);

// "_Bin" and, after it, "_Silo" in the name.
bool is_legacy_section(std::string_view name);

struct LegacySection {
  std::string material;
  int64_t bin = 0;
  int64_t silo = 0;
};
// "<material>_Bin<bin>_Silo<silo>"; FormatError when the name is not three parts joined by "_"
// or a number is missing.
LegacySection split_legacy_section(const std::string& name);

// Whether a section of this name is written so that it reads back as itself: not empty, no
// surrounding blanks, no "]" or line break, not "DEFAULT", and, where it has the legacy silo
// pattern, one that splits back into itself.
bool section_name_ok(std::string_view name);

}  // namespace koralib::comm
