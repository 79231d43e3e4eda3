// The XZ path: the decompressing byte source over any bytes, drained in reads of changing
// size, and the JSON-lines and MessagePack readers on top of it as ".jsons.xz" and
// ".msgpack.xz" recordings are read. Each stops after 2 MiB of unpacked data: a few KB of XZ
// can unpack to tens of MB, and past the first megabytes a reader only does more of the same
// work (its memory is bounded per record), in time that grows with the data as for any large
// file.
#include <cstring>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/entry.h"
#include "koralib/utils/streams.h"

using namespace koralib;

namespace {

constexpr size_t CAP = 2 << 20;

// The first CAP bytes of a source, then its end.
class Capped : public utils::ByteSource {
 public:
  explicit Capped(utils::ByteSourcePtr src) : src_(std::move(src)) {}
  size_t read(char* dst, size_t n) override {
    size_t k = src_->read(dst, std::min(n, CAP - seen_));
    seen_ += k;
    return k;
  }
  const std::string& name() const override { return src_->name(); }

 private:
  utils::ByteSourcePtr src_;
  size_t seen_ = 0;
};

utils::ByteSourcePtr unpacked(std::string_view data, const char* name) {
  return std::make_unique<Capped>(utils::open_xz(utils::memory_source(std::string(data), name)));
}

}  // namespace

KORA_FUZZ_TARGET(xz) {
  kora_fuzz::tolerate([&] {
    auto src = utils::open_xz(utils::memory_source(std::string(data), "fuzz.xz"));
    std::vector<char> buf(64 << 10);
    size_t want = 1, total = 0;
    for (;;) {
      size_t k = src->read(buf.data(), want);
      KORA_CHECK(k <= want, "a read stays within what was asked");
      if (k == 0) break;
      total += k;
      if (total >= CAP) return;
      want = (want + 4093) % buf.size() + 1;  // odd sizes, so outputs split at every place
    }
    KORA_CHECK(src->read(buf.data(), buf.size()) == 0, "the end stays the end");
  });
  kora_fuzz::tolerate(
      [&] { kora_fuzz::drain(utils::read_jsons_raw(unpacked(data, "fuzz.jsons.xz"))); });
  kora_fuzz::tolerate(
      [&] { kora_fuzz::drain(utils::read_msgpacks_raw(unpacked(data, "fuzz.msgpack.xz"))); });
  // Zeros after compressed data are no part of it: they add nothing to what it decodes to.
  kora_fuzz::check_zero_tail(
      data,
      [](std::string bytes) { return utils::read_jsons_raw(unpacked(bytes, "fuzz.jsons.xz")); },
      false);
  kora_fuzz::check_zero_tail(
      data,
      [](std::string bytes) {
        return utils::read_msgpacks_raw(unpacked(bytes, "fuzz.msgpack.xz"));
      },
      false);
}
