// The placement reader over any bytes written to a file, without a silo-to-bin map and with
// one that confirms a few legacy sections.
#include <string>

#include "common/entry.h"
#include "koralib/comm/placements.h"

using namespace koralib;

KORA_FUZZ_TARGET(placements) {
  const std::string fn = kora_fuzz::write_scratch("placemnt.ini", data);
  kora_fuzz::tolerate([&] { (void)comm::placements_from_ini_f(fn); });
  const utils::SiloToBin map = {{"Aggregate", 1, 1}, {"Cement", 3, 2}, {"Water", 1, 1}};
  kora_fuzz::tolerate([&] { (void)comm::placements_from_ini_f(fn, map); });
}
