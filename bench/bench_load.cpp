// The viewer's load against a bare reading of the same recording, and the memory its series
// take per stored point.
//
// Usage: bench_load [<recording>...]   (default: every format of $KORA_BENCH_DATA/large)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/load_data.h"
#include "koralib/signals/read.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of a few rounds: other work on the machine only ever adds time.
template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  tracelens::keep_series_memory();  // as the viewer does
  std::vector<std::string> fns(argv + 1, argv + argc);
  if (fns.empty()) {
    const char* dir = std::getenv("KORA_BENCH_DATA");
    std::string base = std::string(dir ? dir : "build/bench-data") + "/large/rec";
    for (const char* ext : {".jsons", ".jsons.xz", ".msgpack", ".msgpack.xz", ".dat"})
      fns.push_back(base + ext);
  }
  tracelens::CoeffMap coeffs;
  tracelens::OffsMap offs;
  for (int i = 0; i < 100; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "IORSH_AI_%02d", i);
    coeffs[k] = 0.01 * (i + 1);
    offs[k] = i;
  }
  std::printf("%-12s %10s %10s %10s %8s %12s %10s\n", "file", "records", "read s", "load s",
              "ratio", "points", "bytes/pt");
  for (const auto& fn : fns) {
    size_t records = 0;
    double read_s = best_of(2, [&] {
      records = 0;
      auto ds = koralib::signals::read(fn);
      koralib::Value item;
      while (ds->next(item)) ++records;
    });
    tracelens::LoadResult r;
    double load_s = best_of(2, [&] {
      r = tracelens::load_data({fn}, std::nullopt, std::nullopt, &coeffs, &offs);
    });
    size_t points = 0, bytes = 0;
    for (const auto& [k, v] : r.xdata) {
      points += v.size();
      bytes += v.capacity() * sizeof(double) + r.data.at(k).capacity() * sizeof(double);
      bytes += 2 * (sizeof(std::vector<double>) + k.size() + 64);  // map nodes and names
    }
    std::string name = fn.substr(fn.rfind('/') + 1);
    std::printf("%-12s %10zu %10.3f %10.3f %8.2f %12zu %10.1f\n", name.c_str(), records, read_s,
                load_s, load_s / read_s, points, points ? double(bytes) / double(points) : 0.0);
  }
  std::printf("goals: load at most 1.3 x read; at most 40 bytes per stored point\n");
  return 0;
}
