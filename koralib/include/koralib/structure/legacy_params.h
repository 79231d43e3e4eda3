// The control's tuning values of parameters.ini under the node fields of a plant structure.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "koralib/core/value.h"

namespace koralib::structure {

// (node field, legacy key of parameters.ini) in the order found values are added to a node.
using LegacyRow = std::vector<std::pair<std::string, std::string>>;
using LegacyParamsMap = std::vector<std::pair<std::string, LegacyRow>>;

// Node type -> its row: "Mixer", "Lift", "LiftedMixer", "Scale", "Flowmeter", "FlowSilo",
// "Bin", "SBMBin", "Silo".
const LegacyParamsMap& legacy_params_map();
// The row of a node type, or nullptr.
const LegacyRow* legacy_params_row(std::string_view node_type);

// Node key -> the node fields found for it in `params` (unit name -> legacy key -> value, as
// comm::parameters_from_ini_f reads them), nodes in structure order; `_params_from_type` and
// `_params_from_k` of a node choose another row and another unit. Values found (0 included)
// are copied, legacy keys with no value are not; a node none of whose keys has a value gets no
// entry. The entries then pass through _fill_probes.
Map from_legacy_params(const Map& stru, const Map& params);

// A copy of each entry with `moisture_probe` ("MoistureProbe<n>" of a non-zero
// `_moisture_probe_number`, else no value) and `thermometer` (likewise of
// `_thermometer_number`) appended.
Map _fill_probes(const Map& nodes);

}  // namespace koralib::structure
