// The MessagePack-stream reader over any bytes. Every object read is encoded again and read
// back: the second encoding must equal the first. Input that is damaged somewhere gives only the
// records of the data before the damage, and zeros after the data add no record beyond one
// that they complete to the byte.
#include <string>

#include "common/check.h"
#include "common/entry.h"
#include "koralib/utils/streams.h"

using namespace koralib;

KORA_FUZZ_TARGET(msgpack) {
  kora_fuzz::tolerate([&] {
    Reading r = utils::read_msgpacks_raw(utils::memory_source(std::string(data), "fuzz.msgpack"));
    Value item;
    // The round trip for the first records only: each opens a reader with its own buffer.
    for (int n = 0; r->next(item); ++n) {
      if (n >= 32) continue;
      std::string bytes;
      utils::append_msgpack(bytes, item);
      Reading again = utils::read_msgpacks_raw(utils::memory_source(bytes, "again.msgpack"));
      Value back;
      KORA_CHECK(again->next(back), "an encoded object reads back");
      std::string bytes2;
      utils::append_msgpack(bytes2, back);
      KORA_CHECK(bytes2 == bytes, "an encoded object reads back the same");
      KORA_CHECK(!again->next(back), "an encoded object is one object");
    }
  });
  kora_fuzz::tolerate([&] {
    Reading r = utils::read_msgpacks_raw(utils::memory_source(std::string(data), "fuzz.msgpack"));
    r = utils::filter_since_till(std::move(r), 1.0e9, 2.0e9);
    r = utils::progress(std::move(r), 1.0e9, 2.0e9, [](double) {});
    kora_fuzz::drain(std::move(r));
  });
  auto read = [](std::string bytes) {
    return utils::read_msgpacks_raw(utils::memory_source(std::move(bytes), "fuzz.msgpack"));
  };
  kora_fuzz::check_damage_prefix(data, read);
  kora_fuzz::check_zero_tail(data, read, true);
}
