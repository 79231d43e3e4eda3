// The demo plant's time base, its channels as base.ini numbers them, the sample of every
// channel that the control reads each cycle, and the random numbers that drive its variation.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace demo {

using Tick = int64_t;  // 100 ms since the epoch
constexpr double DT = 0.1;
constexpr Tick TICKS_PER_S = 10;

// xoshiro256** seeded through splitmix64: the same numbers on every platform, unlike the
// distributions of the standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    uint64_t r = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return r;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * unit(); }
  bool chance(double p) { return unit() < p; }
  // Mean 0, deviation 1: the sum of four uniform 16-bit parts of one draw, a bell curve close
  // enough for noise (within 3.5 deviations) and without a logarithm or a sine per sample.
  double normal() {
    uint64_t x = next();
    double sum =
        static_cast<double>((x & 0xFFFF) + ((x >> 16) & 0xFFFF) + ((x >> 32) & 0xFFFF) + (x >> 48));
    return (sum / 65535.0 - 2.0) * 1.7320508075688772;  // the sum's variance is 1/3
  }
  Tick ticks(double lo_s, double hi_s) {
    return std::max<Tick>(1, std::llround(uniform(lo_s, hi_s) * TICKS_PER_S));
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// The channels of base.ini.
enum Di {
  I_MXR_ON = 1,
  I_MXR_OPENED = 2,
  I_CEM1_CLOSED = 3,
  I_WTR1_CLOSED = 4,
  I_AGG1_CLOSED = 5,
  I_AGG2_CLOSED = 6,
  I_BIN_AGG_CLOSED = 7,
  I_AGG3_CLOSED = 8,
  I_AGG4_CLOSED = 9,
  I_CEM2_CLOSED = 10,
  I_BIN_CEM_CLOSED = 11,
  I_BIN_WTR_CLOSED = 12,
  I_ADM1_CLOSED = 13,
  I_ADM2_CLOSED = 14,
  I_BIN_ADM_CLOSED = 15,
  I_WTR_PULSE = 16,
  I_MXR_SEMI = 17,
  I_MXR_CLOSED = 18,
  I_MXR_COVER = 19,
  I_LFT_BOTTOM = 20,
  I_LFT_WAIT = 21,
  I_LFT_TOP = 22,
  I_LFT_TOTAL = 23,
  DI_COUNT = 23
};
enum Do {
  O_MXR_ON = 1,
  O_MXR_OPEN = 2,
  O_CEM1 = 3,
  O_WTR1 = 4,
  O_AGG1 = 5,
  O_AGG2 = 6,
  O_LFT_UP = 7,
  O_AGG3 = 8,
  O_AGG4 = 9,
  O_BIN_AGG_OPEN = 10,
  O_AGG_FAST = 11,
  O_AGG_VIBRATOR = 12,
  O_CEM2 = 13,
  O_BIN_CEM_OPEN = 14,
  O_BIN_CEM_VIBRATOR = 15,
  O_CEM_AERATION = 16,
  O_BIN_WTR_OPEN = 17,
  O_WTR_FAST = 18,
  O_ADM1 = 19,
  O_ADM2 = 20,
  O_BIN_ADM_OPEN = 21,
  O_BIN_ADM_FLUSH = 22,
  O_WTR_CORRECTION = 23,
  O_MXR_OFF = 24,
  O_MXR_CLOSE = 25,
  O_LFT_DOWN = 26,
  O_LFT_WAIT = 27,
  O_HORN = 28,
  O_SEMAPHORE = 29,
  O_CHUTE_VIBRATOR = 30,
  DO_COUNT = 30
};
enum Ai {
  A_AGG_SCALE = 0,
  A_CEM_SCALE = 1,
  A_WTR_SCALE = 2,
  A_CONSISTENCY = 3,
  A_TEMPERATURE = 4,
  A_ADM_SCALE = 5,
  A_MOISTURE1 = 6,
  A_MOISTURE2 = 7,
  AI_COUNT = 8
};

struct Io {
  std::array<int, DI_COUNT + 1> di{};  // by channel number; [0] unused
  std::array<int, DO_COUNT + 1> out{};
  std::array<int64_t, AI_COUNT> ai{};
};

}  // namespace demo
