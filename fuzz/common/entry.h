// The fuzz targets' entries. Each fuzz/<target>.cpp defines one with KORA_FUZZ_TARGET; the
// libFuzzer programs and the regression tests (tests/test_fuzz_regressions.cpp) run the same
// functions, so a crashing input keeps being checked by `make test`, without clang.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "koralib/core/stream.h"

namespace kora_fuzz {

using EntryFn = void (*)(std::string_view data);

struct Entry {
  std::string name;
  EntryFn run;
};

// Every target linked into this program.
const std::vector<Entry>& entries();
const Entry* find_entry(std::string_view name);

struct Register {
  Register(const char* name, EntryFn fn);
};

// What every program that runs entries does first: a fixed time zone with daylight saving
// (so the local-time paths are taken), and the library's log switched off.
void init();

// A library failure (KoraError) is what a reader owes bad input; anything else leaving a
// reader (std::bad_alloc, std::out_of_range, ...) is a finding and goes on to the caller.
void tolerate(const std::function<void()>& f);

// Pulls a reading to its end or its failure; nothing else is done with the items.
void drain(koralib::Reading r);

// A directory made once per process for targets that must read files; removed at exit.
const std::string& scratch_dir();
// Writes data to scratch_dir()/name and returns the path.
std::string write_scratch(const std::string& name, std::string_view data);

}  // namespace kora_fuzz

#define KORA_FUZZ_TARGET(name)                                                            \
  static void kora_fuzz_##name(std::string_view data);                                    \
  static const ::kora_fuzz::Register kora_fuzz_register_##name(#name, &kora_fuzz_##name); \
  static void kora_fuzz_##name(std::string_view data)
