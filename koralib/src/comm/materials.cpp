/*
 * Holds the vocabulary of material names: the numbered prefixes under which INI keys are grouped,
 * and the mapping from names to material types.
 */
#include "koralib/comm/materials.h"

#include <array>

namespace koralib::comm {

namespace {

constexpr std::array<const char*, 5> MATERIAL_NAMES = {"Aggregate", "Addition", "Admixture",
                                                       "Cement", "Water"};
constexpr int PREFIX_INDICES = 100;

// Addition is not in this list, so a name beginning with it gets no type below. No entry is the
// start of another, so their order does not affect the match.
constexpr std::array<const char*, 7> MATERIAL_TYPES = {
    "Aggregate", "Admixture", "Cement", "Lift", "Miscellaneous", "Mixer", "Water"};

}  // namespace

// Gives 500 names, Aggregate0 to Water99, with no zero padding: Cement7, not Cement07.
std::vector<std::string> generate_material_prefixes() {
  std::vector<std::string> out;
  out.reserve(MATERIAL_NAMES.size() * PREFIX_INDICES);
  for (const char* m : MATERIAL_NAMES)
    for (int i = 0; i < PREFIX_INDICES; ++i) out.push_back(m + std::to_string(i));
  return out;
}

Map generate_material_prefixes_with_types() {
  Map out;
  out.reserve(MATERIAL_NAMES.size() * PREFIX_INDICES);
  for (const char* m : MATERIAL_NAMES)
    for (int i = 0; i < PREFIX_INDICES; ++i) out.push_back(m + std::to_string(i), m);
  return out;
}

const Map subtype_to_type = {
    {"Addition", "Cement"}, {"Admixture", "Admixture"}, {"Aggregate", "Aggregate"},
    {"Cement", "Cement"},   {"CleanWater", "Water"},    {"RecycledWater", "Water"},
    {"Water", "Water"},
};

std::optional<std::string> get_material_type(std::string_view name) {
  for (const char* t : MATERIAL_TYPES)
    if (name.starts_with(t)) return std::string(t);
  return std::nullopt;
}

}  // namespace koralib::comm
