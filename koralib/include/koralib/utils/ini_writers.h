// The generic writers that put one string-keyed map into one INI section. Keys beginning with
// "_" are internal and never written.
#pragma once

#include <optional>
#include <string>

#include "koralib/configparser/configparser.h"
#include "koralib/core/value.h"

namespace koralib::utils {

// Creates the section if missing, then sets every key (as "<prefix>_<key>" with a prefix).
void dict_to_ini(const Map& d, configparser::KoraConfigParser& cp, const std::string& section,
                 const std::optional<std::string>& prefix = std::nullopt);

// As dict_to_ini, but a list value is a list of material maps, each written with the prefix
// of its own "_k_orig" entry (KeyError when missing); the list's key itself is not written.
void nested_dict_to_ini(const Map& d, configparser::KoraConfigParser& cp,
                        const std::string& section);

// Read the file (a missing one is empty), apply the writer, write the file back in cp1250.
// The file is replaced whole or not at all.
void dict_to_ini_f(const Map& d, const std::string& fn, const std::string& section,
                   const std::optional<std::string>& prefix = std::nullopt);
void nested_dict_to_ini_f(const Map& d, const std::string& fn, const std::string& section);

}  // namespace koralib::utils
