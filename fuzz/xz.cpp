// The XZ path: the decompressing byte source over any bytes, drained in chunks of varying
// size, and the JSON-lines and MessagePack readers on top of it as ".jsons.xz" and
// ".msgpack.xz" recordings are read.
#include <string>
#include <vector>

#include "common/check.h"
#include "common/entry.h"
#include "koralib/utils/streams.h"

using namespace koralib;

KORA_FUZZ_TARGET(xz) {
  kora_fuzz::tolerate([&] {
    auto src = utils::open_xz(utils::memory_source(std::string(data), "fuzz.xz"));
    std::vector<char> buf(64 << 10);
    size_t want = 1;
    for (;;) {
      size_t k = src->read(buf.data(), want);
      KORA_CHECK(k <= want, "a read stays within what was asked");
      if (k == 0) break;
      want = (want + 4093) % buf.size() + 1;  // odd sizes, so outputs split at every place
    }
    KORA_CHECK(src->read(buf.data(), buf.size()) == 0, "the end stays the end");
  });
  kora_fuzz::tolerate([&] {
    kora_fuzz::drain(utils::read_jsons_raw(
        utils::open_xz(utils::memory_source(std::string(data), "fuzz.jsons.xz"))));
  });
  kora_fuzz::tolerate([&] {
    kora_fuzz::drain(utils::read_msgpacks_raw(
        utils::open_xz(utils::memory_source(std::string(data), "fuzz.msgpack.xz"))));
  });
}
