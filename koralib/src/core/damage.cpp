/*
 * Formats a Damage as one line of text, leaving out the line number when none is set.
 */
#include "koralib/core/damage.h"

#include <fmt/format.h>

namespace koralib {

std::string damage_line(const Damage& d) {
  return fmt::format("{}: damaged at byte {}{}: {}; the data after it is not used", d.fn,
                     d.offset, d.line ? fmt::format(", line {}", *d.line) : std::string(),
                     d.message);
}

}  // namespace koralib
