// What the window says of a damaged recording, and where on the plot it marks it.
#pragma once

#include <string>

#include "koralib/core/damage.h"

namespace tracelens {

// "rec.jsons.xz: damaged at byte 8,388,608 after 14:23:05.400; the data after it is not shown"
// (the file's own name, the local time of its last good record).
std::string damage_notice(const koralib::Damage& d);

// The short label of the mark at the last good time: "rec.jsons.xz ends: damaged".
std::string damage_mark_label(const koralib::Damage& d);

}  // namespace tracelens
