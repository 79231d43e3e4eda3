// The naming and calibration context: which plant files name and calibrate the signals. The
// viewer resolves it at start-up; koratool context and the Python module run the same code.
#pragma once

#include <optional>
#include <string>

#include "analysis/naming.h"

namespace tracelens {

Context resolve_context(const std::optional<std::string>& structure_hjson,
                        const std::optional<std::string>& base_ini,
                        const std::optional<std::string>& settings_ini);

}  // namespace tracelens
