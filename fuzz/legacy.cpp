// The legacy binary reader over any bytes, without a time window and with one.
#include <string>

#include "common/entry.h"
#include "koralib/signals/legacy.h"

using namespace koralib;

KORA_FUZZ_TARGET(legacy) {
  auto open = [&] { return utils::memory_source(std::string(data), "fuzz.dat"); };
  kora_fuzz::tolerate([&] { kora_fuzz::drain(signals::read_legacy_opened("fuzz.dat", open)); });
  // 2020-01-01 to 2030-01-01: time codes decide where the window opens and closes.
  kora_fuzz::tolerate([&] {
    kora_fuzz::drain(signals::read_legacy_opened("fuzz.dat", open, 1577836800.0, 1893456000.0));
  });
}
