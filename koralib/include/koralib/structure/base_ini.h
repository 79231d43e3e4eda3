// The plant structure derived from the control's own files: base.ini (machines, signals,
// material flow), settings.ini (calibration) and parameters.ini (tuning values).
#pragma once

#include <optional>
#include <string>

#include "koralib/core/value.h"
#include "koralib/structure/objects.h"

namespace koralib::structure {

// Node key -> node map, every node beginning with `_name` and `_type`. Logs its decisions at
// debug level (warnings where the control's files look old). Fails with the first problem,
// naming the file and what is missing in it (section, key, node key or field), and returns
// nothing partial. Without a settings path, calibration is looked for in an empty document.
//
// Choices beyond the control's own rules, so that no node names a missing node:
// - a node other than a silo whose sink is a bin replaced by a flowmeter is re-pointed to the
//   flowmeter, as silos are;
// - a counted moisture probe with neither Moisture_Probe<n> nor Humidity_Probe<n> assigned
//   fails, naming both keys;
// - a bin numbered above 10 fails, naming its section: its signals cannot be bound.
Map structure_from_base_ini_pre(const std::string& base_ini_fn,
                                const std::string& parameters_ini_fn,
                                const std::optional<std::string>& settings_ini_fn);

// structure_from_base_ini_pre, instances_from_dicts and add_sources: node objects with their
// `_sources`. `cls_factory` needs a constructor for every node type that occurs.
Objects structure_from_base_ini(const std::string& base_ini_fn,
                                const std::string& parameters_ini_fn,
                                const std::optional<std::string>& settings_ini_fn,
                                const ClsFactory& cls_factory);

}  // namespace koralib::structure
