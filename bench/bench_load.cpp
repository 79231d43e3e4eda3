// The viewer's load against a bare reading of the same recording, and the memory its series
// take per stored point.
//
// Usage: bench_load [<recording>...]   (default: every format of $KORA_BENCH_DATA/large)
//
// Each file is read bare, decompressed by `xz -dc` when it is XZ, and loaded both on one
// thread and pipelined; with several files, all of them together in one load as well.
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
  // With several files, the load of them all together comes last.
  std::vector<std::vector<std::string>> loads;
  for (const auto& fn : fns) loads.push_back({fn});
  if (fns.size() > 1) loads.push_back(fns);
  std::printf("%-16s %9s %8s %8s %8s %8s %8s %8s %8s %10s\n", "file", "records", "read s",
              "xz -dc s", "load1 s", "load s", "x read", "x xz", "x load1", "bytes/pt");
  for (const auto& group : loads) {
    size_t records = 0;
    double read_s = best_of(2, [&] {
      records = 0;
      auto ds = koralib::signals::read(group);
      koralib::Value item;
      while (ds->next(item)) ++records;
    });
    // The limit of an XZ load: decompressing the files one after another with xz itself.
    bool any_xz = false;
    std::string cmd = "true";
    for (const auto& fn : group) {
      if (fn.size() < 3 || fn.compare(fn.size() - 3, 3, ".xz") != 0) continue;
      any_xz = true;
      cmd += "; xz -dc '" + fn + "' >/dev/null";
    }
    double xz_s = any_xz ? best_of(2, [&] {
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "xz failed\n");
    }) : 0;
    tracelens::LoadResult r;
    double load1_s = best_of(2, [&] {
      r = tracelens::load_data(group, std::nullopt, std::nullopt, &coeffs, &offs, {}, nullptr,
                               tracelens::LoadThreads::one);
    });
    double load_s = best_of(2, [&] {
      r = tracelens::load_data(group, std::nullopt, std::nullopt, &coeffs, &offs);
    });
    size_t points = 0, bytes = 0;
    for (const auto& [k, v] : r.xdata) {
      points += v.size();
      bytes += v.capacity() * sizeof(double) + r.data.at(k).capacity() * sizeof(double);
      bytes += 2 * (sizeof(std::vector<double>) + k.size() + 64);  // map nodes and names
    }
    std::string name = group.size() > 1 ? std::to_string(group.size()) + " together"
                                        : group[0].substr(group[0].rfind('/') + 1);
    char xz_col[16] = "-", xz_ratio[16] = "-";
    if (any_xz) {
      std::snprintf(xz_col, sizeof xz_col, "%.3f", xz_s);
      std::snprintf(xz_ratio, sizeof xz_ratio, "%.2f", load_s / xz_s);
    }
    std::printf("%-16s %9zu %8.3f %8s %8.3f %8.3f %8.2f %8s %8.2f %10.1f\n", name.c_str(), records,
                read_s, xz_col, load1_s, load_s, load_s / read_s, xz_ratio, load_s / load1_s,
                points ? double(bytes) / double(points) : 0.0);
  }
  std::printf("load1: the one-thread load; load: the pipelined load (the viewer's)\n");
  return 0;
}
