// The libFuzzer side of one target: the program links exactly one fuzz/<target>.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kora_fuzz::init();
  if (kora_fuzz::entries().size() != 1) {
    std::fprintf(stderr, "a fuzz program links exactly one target, not %zu\n",
                 kora_fuzz::entries().size());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kora_fuzz::entries().front().run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
