// The legacy binary reader over any bytes, without a time window and with one. Input that is
// damaged somewhere gives only the records of the data before the damage, and zeros after the
// data add no record beyond one that they complete to the byte.
#include <memory>
#include <string>

#include "common/check.h"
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
  auto read = [](std::string bytes) {
    auto shared = std::make_shared<std::string>(std::move(bytes));
    return signals::read_legacy_opened(
        "fuzz.dat", [shared] { return utils::memory_source(*shared, "fuzz.dat"); });
  };
  kora_fuzz::check_damage_prefix(data, read);
  kora_fuzz::check_zero_tail(data, read, true);
}
