// Properties a target checks beyond "no crash": a violation aborts, which libFuzzer reports
// as a finding and the regression tests as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/core/stream.h"
#include "koralib/core/text.h"

#define KORA_CHECK(cond, what)                                              \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace kora_fuzz {

inline void check_ascii(std::string_view s, const char* what) {
  for (char c : s) KORA_CHECK(static_cast<unsigned char>(c) < 0x80, what);
}

// A reader that meets damage hands on only records it read whole: the data up to the damage,
// read alone, gives the same records and no failure. `read` opens a reading over some bytes.
template <class Open>
void check_damage_prefix(std::string_view data, const Open& read) {
  std::vector<std::string> got;
  try {
    koralib::Reading r = read(std::string(data));
    koralib::Value item;
    while (r->next(item))
      if (item.is_map()) got.push_back(koralib::to_json(item));
  } catch (const koralib::DamageError& e) {
    KORA_CHECK(e.offset() <= data.size(), "a damage lies within the data");
    std::vector<std::string> prefix;
    koralib::Reading r = read(std::string(data.substr(0, e.offset())));
    koralib::Value item;
    try {
      while (r->next(item))
        if (item.is_map()) prefix.push_back(koralib::to_json(item));
    } catch (const koralib::KoraError&) {
      KORA_CHECK(false, "the data before a damage reads without failure");
    }
    KORA_CHECK(prefix == got, "the records before a damage are those of the data before it");
  } catch (const koralib::KoraError&) {
  }
}

}  // namespace kora_fuzz
