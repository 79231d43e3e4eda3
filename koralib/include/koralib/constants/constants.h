// The installation layout as search-location lists: candidates tried in order, first wins.
#pragma once

#include <string>
#include <vector>

namespace koralib::constants {

using Locations = std::vector<std::string>;

extern const Locations BASE_INI_LOCATIONS;
extern const Locations PARAMETERS_INI_LOCATIONS;
extern const Locations SETTINGS_INI_LOCATIONS;
extern const Locations PLACEMENT_INI_LOCATIONS;
extern const Locations MATERIAL_INI_LOCATIONS;
extern const Locations PARAM_CAPTIONS_LOCATIONS;
extern const Locations CTR_MAN_LOCATIONS;
extern const Locations DIS_MAN_LOCATIONS;
extern const Locations MAN_CTR_LOCATIONS;
extern const Locations MAN_DIS_LOCATIONS;
extern const Locations SIGNALS_DAT_LOCATIONS;

}  // namespace koralib::constants
