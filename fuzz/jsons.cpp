// The JSON-lines reader over any bytes, alone and as the viewer reads a recording (time window
// and progress around it). Every record read is written back in the line form and read again:
// the line must be pure ASCII and come back the same. Input that is damaged somewhere gives only
// the records of the data before the damage, and zeros after the data add no record.
#include <string>

#include "common/entry.h"
#include "common/check.h"
#include "koralib/utils/streams.h"

using namespace koralib;

KORA_FUZZ_TARGET(jsons) {
  kora_fuzz::tolerate([&] {
    Reading r = utils::read_jsons_raw(utils::memory_source(std::string(data), "fuzz.jsons"));
    Value item;
    // The round trip for the first records only: each opens a reader with its own buffer.
    for (int n = 0; r->next(item); ++n) {
      if (n >= 32 || item.is_gap()) continue;
      std::string line;
      utils::append_jsons_line(line, item);
      kora_fuzz::check_ascii(line, "a written JSON line");
      Reading again = utils::read_jsons_raw(utils::memory_source(line, "again.jsons"));
      Value back;
      KORA_CHECK(again->next(back), "a written line reads back as one record");
      std::string line2;
      utils::append_jsons_line(line2, back);
      KORA_CHECK(line2 == line, "a written line reads back the same");
      KORA_CHECK(!again->next(back), "a written line holds one record");
    }
  });
  kora_fuzz::tolerate([&] {
    Reading r = utils::read_jsons_raw(utils::memory_source(std::string(data), "fuzz.jsons"));
    r = utils::filter_since_till(std::move(r), 1.0e9, 2.0e9);
    r = utils::progress(std::move(r), 1.0e9, 2.0e9, [](double) {});
    kora_fuzz::drain(std::move(r));
  });
  auto read = [](std::string bytes) {
    return utils::read_jsons_raw(utils::memory_source(std::move(bytes), "fuzz.jsons"));
  };
  kora_fuzz::check_damage_prefix(data, read);
  kora_fuzz::check_zero_tail(data, read, false);
}
