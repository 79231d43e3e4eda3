// Properties a target checks beyond "no crash": a violation aborts, which libFuzzer reports
// as a finding and the regression tests as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

}  // namespace kora_fuzz
