// Record generation: sample cycles of a plant of 304 signals every 100 ms (192 digital inputs,
// 64 digital outputs, 32 aggregated analog inputs half integer half float, 16 float analog
// outputs) through generate_records. Reports cycles, samples and records per second against a
// loop that only changes the samples, and the heap allocations per record in steady state:
// when the consumer reuses its item, and when it keeps every record. Times are the process's
// CPU time (the loops do no I/O), which a machine shared with other work disturbs less than
// wall time.
//
//   bench_generate [<cycles>]      (default 200000 cycles, 5.6 hours of a plant)
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "koralib/signals/generate.h"

namespace {

long g_allocs = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace koralib;
using namespace koralib::signals;

namespace {

// A small, fast generator; the samples must cost little beside what is measured.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

enum class Kind { Digital, AnalogInt, AnalogFloat, Output };

struct Plant {
  Map io;
  std::vector<Kind> kinds;  // by position in io
  KeySet aggregated;
  Rng rng;
  double phase = 0;

  Plant() {
    char buf[32];
    auto add = [&](const char* fmt, int i, Kind k, Value v) {
      std::snprintf(buf, sizeof buf, fmt, i);
      io.push_back(buf, std::move(v));
      kinds.push_back(k);
      if (k == Kind::AnalogInt || k == Kind::AnalogFloat) aggregated.insert(buf);
    };
    for (int i = 1; i <= 192; ++i) add("IORSH_DI_%03d", i, Kind::Digital, 0);
    for (int i = 1; i <= 64; ++i) add("IORSH_DO_%03d", i, Kind::Digital, 0);
    for (int i = 0; i < 32; ++i)
      add("IORSH_AI_%02d", i, i % 2 ? Kind::AnalogFloat : Kind::AnalogInt,
          i % 2 ? Value(0.0) : Value(0));
    for (int i = 0; i < 16; ++i) add("IORSH_AO_%02d", i, Kind::Output, 0.0);
  }

  // One cycle's samples: digital signals switch now and then, analog inputs follow a slow wave
  // with a little noise (a scale that fills and empties), outputs move in steps.
  void step(double t) {
    size_t i = 0;
    for (auto& [k, v] : io) {
      switch (kinds[i]) {
        case Kind::Digital:
          if (rng.unit() < 0.002) v = 1 - v.as_int();
          break;
        case Kind::AnalogInt:
          v = static_cast<int64_t>(2000 + 1800 * std::sin(t / 120 + static_cast<double>(i)) +
                                   static_cast<double>(rng.next() % 3));
          break;
        case Kind::AnalogFloat:
          v = std::round((50 + 45 * std::sin(t / 300 + static_cast<double>(i)) + rng.unit() * 0.2) *
                         10) /
              10;
          break;
        case Kind::Output:
          if (rng.unit() < 0.01) v = std::round(rng.unit() * 1000) / 10;
          break;
      }
      ++i;
    }
  }
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Run {
  double seconds = 0;
  long records = 0;
  long allocs = 0;  // during the measured cycles
};

// warm cycles first (states filled, buffers grown), then `cycles` measured ones.
Run run(long warm, long cycles, bool generate, bool keep) {
  Plant p;
  State state;
  double t = 1717230000.0;
  // Value signals start empty; an aggregated signal's first sample opens its first window.
  p.step(t);
  for (const auto& [k, v] : p.io) {
    if (!p.aggregated.count(k))
      state[k];
    else
      state[k] = koralib::signals::first_window(v, 1.0, t);
  }
  std::vector<Value> kept;
  if (keep) kept.reserve(static_cast<size_t>(cycles) * 8);
  Value rec;
  Run r;
  double t0 = cpu_seconds();
  for (long c = -warm; c < cycles; ++c) {
    if (c == 0) {
      t0 = cpu_seconds();
      r.allocs = g_allocs;
      r.records = 0;
    }
    t += 0.1;
    p.step(t);
    if (!generate) continue;
    CycleRecords gen(t, p.io, state, p.aggregated, 1, 60, false);
    while (gen.next(rec)) {
      ++r.records;
      if (keep && c >= 0) kept.push_back(std::move(rec));
    }
  }
  r.seconds = cpu_seconds() - t0;
  r.allocs = g_allocs - r.allocs;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::atol(argv[1]) : 200000;
  const long warm = 2000;
  const int reps =
      std::getenv("BENCH_REPS") ? std::max(1, std::atoi(std::getenv("BENCH_REPS"))) : 3;
  auto best = [&](bool generate, bool keep) {
    Run b;
    for (int i = 0; i < reps; ++i) {
      Run r = run(warm, cycles, generate, keep);
      if (i == 0 || r.seconds < b.seconds) b = r;
    }
    return b;
  };
  Run base = best(false, false), reuse = best(true, false), keep = best(true, true);
  const double samples = static_cast<double>(cycles) * 304;
  const double gen_s = reuse.seconds - base.seconds;
  std::printf(
      "| loop                          | cycles | CPU s   | records | Mcycles/s | Msamples/s | "
      "Mrecords/s | allocs/record |\n");
  std::printf(
      "|-------------------------------|--------|---------|---------|-----------|------------|-----"
      "-------|---------------|\n");
  auto row = [&](const char* name, const Run& r, double s) {
    std::printf("| %-29s | %6ld | %7.3f | %7ld | %9.3f | %10.2f | %10.2f | %13s |\n", name, cycles,
                s, r.records, cycles / s / 1e6, samples / s / 1e6, r.records / s / 1e6,
                r.records
                    ? std::to_string(static_cast<double>(r.allocs) / static_cast<double>(r.records))
                          .substr(0, 5)
                          .c_str()
                    : "-");
  };
  row("samples only (baseline)", base, base.seconds);
  row("generate, item reused", reuse, reuse.seconds);
  row("generate, minus baseline", reuse, gen_s);
  row("generate, every record kept", keep, keep.seconds);
  std::printf("\n%.2f records per cycle; %.1f ns per sample for the generation alone\n",
              static_cast<double>(reuse.records) / static_cast<double>(cycles),
              gen_s / samples * 1e9);
  return 0;
}
