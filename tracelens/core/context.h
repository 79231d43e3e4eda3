// The naming and calibration context that start-up resolves before the window opens.
#pragma once

#include <optional>
#include <string>

#include "core/naming.h"

namespace tracelens {

Context resolve_context(const std::optional<std::string>& structure_hjson,
                        const std::optional<std::string>& base_ini,
                        const std::optional<std::string>& settings_ini);

}  // namespace tracelens
