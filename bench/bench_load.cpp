// The viewer's load against a bare reading of the same recording, and the memory its series
// take per stored point.
//
// Usage: bench_load [<recording>...]   (default: every format of $KORA_BENCH_DATA/large)
//
// Each file is read bare, measured against its limit (`xz -dc` for XZ, a bare simdjson pass
// for JSON lines, the bare reading otherwise), and loaded both on one thread and pipelined;
// with several files, all of them together in one load as well.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "analysis/load_data.h"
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
  std::printf("%-16s %9s %-15s %8s %8s %8s %8s %8s %8s %10s\n", "file", "records", "limit",
              "limit s", "read s", "load1 s", "load s", "x limit", "x load1", "bytes/pt");
  for (const auto& group : loads) {
    size_t records = 0;
    double read_s = best_of(2, [&] {
      records = 0;
      auto ds = koralib::signals::read(group);
      koralib::Value item;
      while (ds->next(item)) ++records;
    });
    // The limit a load is measured against: decompressing the files one after another with xz
    // itself for XZ, a bare simdjson pass for JSON lines, the library's own reading otherwise.
    const char* limit = "read";
    double limit_s = read_s;
    if (std::all_of(group.begin(), group.end(), [](auto& f) { return f.ends_with(".xz"); })) {
      std::string cmd = "true";
      for (const auto& fn : group) cmd += "; xz -dc '" + fn + "' >/dev/null";
      limit = group.size() > 1 ? "serial xz -dc" : "xz -dc";
      limit_s = best_of(2, [&] {
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "xz failed\n");
      });
    } else if (std::all_of(group.begin(), group.end(),
                           [](auto& f) { return f.ends_with(".jsons"); })) {
      limit = "simdjson lines";
      limit_s = best_of(2, [&] {
        for (const auto& fn : group)
          if (bench::simdjson_lines(fn) < 0) std::fprintf(stderr, "simdjson failed\n");
      });
    }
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
    std::printf("%-16s %9zu %-15s %8.3f %8.3f %8.3f %8.3f %8.2f %8.2f %10.1f\n", name.c_str(),
                records, limit, limit_s, read_s, load1_s, load_s, load_s / limit_s,
                load_s / load1_s, points ? double(bytes) / double(points) : 0.0);
  }
  std::printf("load1: the one-thread load; load: the pipelined load (the viewer's)\n");
  return 0;
}
