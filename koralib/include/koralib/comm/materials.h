// The material words of the exchange files: the key prefixes under which materials stand,
// and the material type of a subtype or of a unit name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "koralib/core/value.h"

namespace koralib::comm {

// Aggregate0 ... Aggregate99, Addition0 ... Addition99, Admixture0 ..., Cement0 ..., Water0 ...
// Water99: 500 prefixes, materials in this order, indices rising.
std::vector<std::string> generate_material_prefixes();
// The same prefixes, each mapped to its material name (Cement1 -> "Cement").
Map generate_material_prefixes_with_types();

// Material subtype -> material type ("Addition" -> "Cement", "CleanWater" -> "Water", ...).
extern const Map subtype_to_type;

// The first of "Aggregate", "Admixture", "Cement", "Lift", "Miscellaneous", "Mixer", "Water"
// that begins the name; nullopt for none ("Addition" is not among them).
std::optional<std::string> get_material_type(std::string_view name);

}  // namespace koralib::comm
