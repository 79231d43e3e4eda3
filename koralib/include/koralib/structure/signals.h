// Raw signal names from base.ini, calibration from settings.ini, and the plant structure of
// structure.hjson with the symbolic names it gives to raw signals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "koralib/configparser/configparser.h"
#include "koralib/core/value.h"

namespace koralib::structure {

// The raw name of the signal bound to `key` in `section`, or nullopt when unassigned (missing
// section or key, empty value, "255" or "x"). Other text that is no whole number throws
// ValueError. The number keeps its sign: -5 gives IORSH_DI_-05.
std::optional<std::string> get_di_sig(const configparser::KoraConfigParser& cp,
                                      const std::string& section, const std::string& key);
std::optional<std::string> get_do_sig(const configparser::KoraConfigParser& cp,
                                      const std::string& section, const std::string& key);
std::optional<std::string> get_ai_sig(const configparser::KoraConfigParser& cp,
                                      const std::string& section, const std::string& key);

// (offset, coefficient) of an analog input, indexed by the last two characters of its raw
// name. Missing sections or keys throw KeyError, non-numbers ValueError.
std::pair<int64_t, double> get_ai_offset_coeff(const configparser::KoraConfigParser& cp,
                                               const std::string& sig);

// The pulse coefficient of a digital input: counter number = last two characters mod 8.
double get_counter_coeff(const configparser::KoraConfigParser& cp, const std::string& sig);

// The top-level object of a structure.hjson file (UTF-8), members in the order written.
Map structure_from_structure_hjson_pre(const std::string& fn);

// Raw signal name -> "node.field" or "node.field.position", later finds winning. Top-level
// members that are not maps hold no signals and are passed over.
Map find_signal_symbolic_names(const Map& structure);

}  // namespace koralib::structure
