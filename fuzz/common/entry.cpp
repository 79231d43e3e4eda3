/*
 * Gathers the fuzz targets that static Register objects add during static initialization, and
 * gives them shared helpers: running a reader with KoraError swallowed, pulling a reading dry, and
 * putting input into a per-process scratch directory.
 */
#include "entry.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "koralib/core/error.h"

namespace kora_fuzz {

namespace {

// A function-local static, so the vector exists when the first Register needs it, whatever order
// the source files initialize in.
std::vector<Entry>& registry() {
  static std::vector<Entry> r;
  return r;
}

struct Scratch {
  std::string path;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kora-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch directory");
    path = tmpl;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::vector<Entry>& entries() { return registry(); }

const Entry* find_entry(std::string_view name) {
  for (const auto& e : registry())
    if (e.name == name) return &e;
  return nullptr;
}

Register::Register(const char* name, EntryFn fn) { registry().push_back({name, fn}); }

void init() {
  setenv("TZ", "Europe/Prague", 1);
  tzset();
  spdlog::set_level(spdlog::level::off);
}

void tolerate(const std::function<void()>& f) {
  try {
    f();
  } catch (const koralib::KoraError&) {
  }
}

void drain(koralib::Reading r) {
  koralib::Value item;
  while (r->next(item)) {
  }
}

const std::string& scratch_dir() {
  static Scratch s;
  return s.path;
}

std::string write_scratch(const std::string& name, std::string_view data) {
  std::string fn = scratch_dir() + "/" + name;
  std::ofstream out(fn, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails only then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + fn);
  return fn;
}

}  // namespace kora_fuzz
