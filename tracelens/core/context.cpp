#include "core/context.h"

namespace tracelens {

// Symbolic names and calibration arrive with the plant-file readers; until then the window
// works with three empty maps.
Context resolve_context(const std::optional<std::string>&, const std::optional<std::string>&,
                        const std::optional<std::string>&) {
  return {};
}

}  // namespace tracelens
