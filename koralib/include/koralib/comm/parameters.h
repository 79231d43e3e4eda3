// The parameter file ("parameters.ini"): the numeric parameters of every unit, read from either
// generation of section names and written in both, with a change counter in "General".
#pragma once

#include <string>

#include "koralib/utils/signal_maps.h"
#include "koralib/core/value.h"

namespace koralib::comm {

// Unit name -> parameter name -> value (no value for "", a float for text with ".", else an
// integer), units in the order they first appear. "General" is skipped; "Lift" and "Mixer"
// become Lift1 and Mixer1; a legacy silo section becomes "<material>Silo<n>" (skipped when a
// map is given and does not confirm its bin); other names lose their "_". A later section of
// the same unit replaces the earlier one's parameters. A missing file gives an empty map; a
// value that is no such number (ValueError) or a legacy name that cannot be split
// (FormatError) fails the whole read.
Map parameters_from_ini_f(const std::string& fn, const utils::SiloToBin& silo_to_bin = {});

// Writes a new file: "General" with Changes one above the old file's, then for every unit its
// legacy section (when it has one) and its own section, each with all of its parameters. A unit
// whose sections cannot be formed fails before the file is touched, as does an old file that
// cannot be read.
void parameters_to_ini_f(const Map& parameters, const std::string& fn,
                         const utils::SiloToBin& silo_to_bin);

}  // namespace koralib::comm
