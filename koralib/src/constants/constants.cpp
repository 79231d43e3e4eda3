/*
 * Builds ordered lists of candidate paths for configuration, communication and signal files as
 * namespace constants. Small helpers expand one name into paths relative to the working directory,
 * then into the same places under /korasys. Nothing here touches the disk: the entries are plain
 * strings, and the signal ones still hold a * for the reader to expand.
 */
#include "koralib/constants/constants.h"

namespace koralib::constants {

namespace {

// Each comm list tries the plain directory, then the language subdirectories, first
// beside the working directory and then under the installation root.
Locations comm_files(const std::string& name) {
  Locations out;
  for (const char* root : {"..", "/korasys"}) {
    std::string r(root);
    // For "material" the first root gives ../comm/material.ini, ../comm/material/material.ini,
    // then ../comm/cs/material/material.ini and so on: five entries per root, ten in all.
    out.push_back(r + "/comm/" + name + ".ini");
    out.push_back(r + "/comm/" + name + "/" + name + ".ini");
    for (const char* lang : {"cs", "sk", "en"})
      out.push_back(r + "/comm/" + lang + "/" + name + "/" + name + ".ini");
  }
  return out;
}

// Directories rather than files, so no .ini is added; unlike comm_files there is no "en" entry.
Locations comm_dirs(const std::string& name) {
  Locations out;
  for (const char* root : {"..", "/korasys"}) {
    std::string r(root);
    out.push_back(r + "/comm/" + name);
    out.push_back(r + "/comm/cs/" + name);
    out.push_back(r + "/comm/sk/" + name);
  }
  return out;
}

Locations set_files(const std::string& name) {
  return {"../set/" + name + ".ini", "../set/" + name + "/" + name + ".ini",
          "/korasys/set/" + name + ".ini", "/korasys/set/" + name + "/" + name + ".ini"};
}

Locations signal_patterns() {
  Locations out;
  for (const char* dir : {"../tracekeeper", "/korasys/tracekeeper", "/korasys/history/signals"})
    for (const char* ext : {".dat", ".jsons", ".jsons.xz", ".msgpack", ".msgpack.xz"})
      out.push_back(std::string(dir) + "/signals*" + ext);
  return out;
}

}  // namespace

// These are filled during dynamic initialization, so a static initializer in another source file
// may run before they hold anything.
const Locations BASE_INI_LOCATIONS = set_files("base");
const Locations PARAMETERS_INI_LOCATIONS = set_files("parameters");
const Locations SETTINGS_INI_LOCATIONS = set_files("settings");
const Locations PLACEMENT_INI_LOCATIONS = comm_files("placemnt");
const Locations MATERIAL_INI_LOCATIONS = comm_files("material");
// Written out by hand because the extension follows the language here.
const Locations PARAM_CAPTIONS_LOCATIONS = {
    "../lingual/data/param.ini", "../lingual/data/cs/param.cs",
    "/korasys/lingual/data/cs/param.cs", "../lingual/data/sk/param.sk",
    "/korasys/lingual/data/sk/param.sk"};
const Locations CTR_MAN_LOCATIONS = comm_dirs("ctr_man");
const Locations DIS_MAN_LOCATIONS = comm_dirs("dis_man");
const Locations MAN_CTR_LOCATIONS = comm_dirs("man_ctr");
const Locations MAN_DIS_LOCATIONS = comm_dirs("man_dis");
const Locations SIGNALS_DAT_LOCATIONS = signal_patterns();

}  // namespace koralib::constants
