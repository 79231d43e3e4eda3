// Maps derived from the signal sections of base.ini.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "koralib/core/value.h"

namespace koralib::utils {

// (base_to_ior, ior_to_base): base.ini key <-> raw signal name, both as ordered maps of
// texts; analog inputs also as "<key>_val" <-> "<raw>_VAL". Entries "x" and "255" and empty
// values are unassigned; other text that is no whole number throws ValueError naming the
// file, section and key. A file that cannot be opened gives two empty maps.
std::pair<Map, Map> build_signal_maps(const std::string& base_ini);

// One entry of the silo-to-bin map: (material class, silo) -> bin.
struct SiloBin {
  std::string material;  // "Aggregate", "Cement", "Water", "Admixture"
  int64_t silo = 0;
  int64_t bin = 0;
  bool operator==(const SiloBin&) const = default;
};
// In the order the entries were first made: material class, then silo.
using SiloToBin = std::vector<SiloBin>;

std::optional<int64_t> bin_of(const SiloToBin& m, std::string_view material, int64_t silo);

// From the keys "O_<ABBR><silo>intoBin<bin>" of section "BinaryOutput_Signals" (silos and
// bins 1 to 9; the highest assigned bin wins). KeyError when the section is missing.
SiloToBin load_silo_to_bin_mapping(const std::string& base_ini);

}  // namespace koralib::utils
