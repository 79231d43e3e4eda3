// The calibration of analog inputs as the viewer reads it from settings.ini.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace koralib::signals {

using CoeffMap = std::map<std::string, double>;  // IORSH_AI_00..99 -> coefficient
using OffsMap = std::map<std::string, int64_t>;  // IORSH_AI_00..99 -> offset

// (coeffs, offs) read with the plain INI variant (UTF-8, keys without case, "%" references).
// A channel lacking its coefficient or offset is passed over; a value that is no number, or
// a bad "%" reference, throws ValueError. No path or an empty one: two empty maps.
std::pair<CoeffMap, OffsMap> get_coeffs_and_offs(const std::optional<std::string>& settings_ini);

}  // namespace koralib::signals
