// The placement file ("placemnt.ini"): which material lies in which silo, read from new-style
// sections (CementSilo3) and legacy ones (Cement_Bin2_Silo3) and written in both.
#pragma once

#include <optional>
#include <string>

#include "koralib/configparser/configparser.h"
#include "koralib/utils/signal_maps.h"
#include "koralib/core/value.h"

namespace koralib::comm {

// The key's text; nullopt when the section or key is missing or the text is empty or blank.
std::optional<std::string> ini_get_empty_to_none(const configparser::KoraConfigParser& cp,
                                                 const std::string& section,
                                                 const std::string& key);

// Unit name -> {type, subtype, name, name_long, silo_minor, substitution}. Every section that is
// not a legacy one gives an entry under its own name; with a silo-to-bin map, every legacy
// section whose bin the map confirms gives "<material>Silo<n>" and wins over the new-style
// entry (among legacy sections of one unit, the last in the file). A missing file gives an
// empty map; a legacy name that cannot be split fails (FormatError) when a map is given.
Map placements_from_ini_f(const std::string& fn, const utils::SiloToBin& silo_to_bin = {});

// Writes a new file holding, per entry, the legacy section (when the map holds the silo) and
// the section "<type>Silo<n>", each with Name, LongName, Type, Silo_Minor and Substitution.
// An entry without "type", "silo_minor" or "substitution", or whose name ends in no silo number
// from 1 to 20, fails before the file is touched. `name_to_subtype` is not consulted.
void placements_to_ini_f(const Map& placements, const std::string& fn,
                         const utils::SiloToBin& silo_to_bin, const Map& name_to_subtype = {});

}  // namespace koralib::comm
