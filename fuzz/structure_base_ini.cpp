// The plant structure derived from any bytes as base.ini, beside the demo plant's parameters and
// calibration, through to node objects with their sources.
#include <string>

#include "common/entry.h"
#include "koralib/structure/base_ini.h"

using namespace koralib;

KORA_FUZZ_TARGET(structure_base_ini) {
  const std::string base = kora_fuzz::write_scratch("base.ini", data);
  const std::string set = KORA_FUZZ_PLANT_DIR;
  kora_fuzz::tolerate([&] {
    (void)structure::structure_from_base_ini(
        base, set + "/parameters.ini", set + "/settings.ini",
        structure::plain_factory(structure::derived_node_types()));
  });
  // Without a settings.ini, calibration comes from an empty document.
  kora_fuzz::tolerate(
      [&] { (void)structure::structure_from_base_ini_pre(base, set + "/parameters.ini", {}); });
}
