// simulate_plant: the demo plant at work, sampled every 100 ms and recorded as the plant's
// recorder records it: every cycle's samples go through generate_records (analog inputs
// aggregated into range records, digital channels as value records at a change) and the
// records are written as recordings of every kind. It writes the demo's recordings and the
// plant-like benchmark data.
//
// The plant is the one of demo/korasys/set: four aggregate bins dosing coarse and fine into a
// weigh hopper that empties into a skip, two cement screws into the cement scale, a water
// inlet and two admixture pumps into their scales, the admixture scale emptying (and rinsed)
// into the water scale, the skip tipping and the cement and water scales discharging into a
// twin-shaft mixer whose load shows the consistency, correction water through a flowmeter,
// the mixer discharging through its door down a vibrated chute. Every command output moves
// its device after a delay of its own, and the device's "closed" input follows; the water
// scale's discharge valve answers about 4 s late in every seventh batch.
#include <docopt/docopt.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/core/value.h"
#include "koralib/signals/generate.h"
#include "koralib/signals/legacy.h"
#include "koralib/utils/streams.h"

namespace {

const char USAGE[] =
    R"(simulate_plant: batch cycles of the demo plant, sampled every 100 ms and recorded
as the plant's recorder records them.

Usage:
  simulate_plant [options] <dir>
  simulate_plant --live [options] <dir>
  simulate_plant -h | --help

Writes the recordings of the time from END - SPAN to END into <dir> (created when missing),
one file per FILE-LENGTH, each file in one or more formats. Files are written under temporary
names and renamed when the whole run has succeeded; a failed run leaves no file.

With --live it writes the one file that the recorder is writing now, in place: first the time
from the start of the present FILE-LENGTH (or from SPAN ago) up to now, then every cycle as the
clock reaches it, each cycle's records appended in one write, until SIGINT or SIGTERM (or
--duration) ends the file with its footer. It takes jsons, msgpack or jsons+msgpack, and no
--end: the times are the present.

Options:
  --span=D         the time simulated, ending at --end: a number and a unit s, m, h, d or w
                   (90m, 3h, 2d, 1w); default 3h, and with --live the present file so far
  --end=T          the end: seconds since the epoch, or a local date-time
                   "YYYY-MM-DD HH:MM[:SS]"; default the start of the present hour
  --file-length=D  the time one file covers, as --span, or "all" for one file [default: 1h]
  --formats=F      the formats of the files, newest file first: a comma-separated list whose
                   last entry holds for all older files; an entry is one of jsons, jsons.xz,
                   msgpack, msgpack.xz, dat, several joined by "+", or all (the five)
                   [default: jsons]
  --name=N         the file name before the format's suffix; strftime codes give the local
                   start time of the file [default: signals_%Y%m%d_%H%M%S]
  --seed=N         the seed (0 or more): the same seed and arguments give the same bytes
                   [default: 1]
  --xz-preset=N    the XZ level of ".xz" files, 0 to 9: 6 as the recorder; 0 writes them
                   some twenty times faster, a third larger [default: 6]
  --live           follow the present, appending to the file as the recorder does
  --duration=D     with --live: stop after this long (as --span); default: at a signal
  -h --help        this text

Examples:
  simulate_plant --span=4h --formats=jsons,msgpack,jsons.xz demo/korasys/tracekeeper
      four hourly files up to the present hour: the newest ".jsons", the one before
      ".msgpack", the two oldest ".jsons.xz"
  simulate_plant --span=1w --end=1717452000 --file-length=all --formats=all --name=rec data
      a week of the plant as data/rec.jsons, rec.jsons.xz, rec.msgpack, rec.msgpack.xz, rec.dat
  simulate_plant --live demo/korasys/live
      the present hour so far into demo/korasys/live/signals_<its start>.jsons, then growing
      every 100 ms until Ctrl-C

Recording: analog inputs are aggregated into range records (time-outs from 1 to 60 s), digital
inputs and outputs give value records when they change; a file begins with a header naming
the aggregated signals and a forced record of every signal, and ends with a footer (".dat"
files hold the value and range records only, in local time).
)";

// Bad input on the command line: a message, and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Tick = int64_t;  // 100 ms since the epoch
constexpr double DT = 0.1;
constexpr Tick TICKS_PER_S = 10;
constexpr double INTERVAL_MIN = 1.0, INTERVAL_MAX = 60.0;
// The plant starts this long before a recording, so that it is at work when the file begins.
constexpr Tick WARM_UP = TICKS_PER_S * 15 * 60;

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

// --------------------------------------------------------------------------- the plant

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

// Per cubic metre.
struct Recipe {
  double agg[4];  // dry kg of the four aggregate bins
  double cem;
  int cem_silo;  // 0 or 1
  double water;  // kg in all, moisture of the sands and flush water included
  double adm[2];
  double consistency;  // the mixer's settled load, in the consistency's units
  double mixing;       // seconds of mixing once everything is in
  double weight;       // how often it is ordered
};
const Recipe RECIPES[] = {
    {{820, 0, 380, 640}, 280, 0, 178, {1.6, 0}, 27.0, 40, 3},      // C20/25
    {{740, 130, 360, 650}, 320, 0, 172, {2.6, 0}, 25.5, 45, 4},    // C25/30
    {{690, 150, 350, 680}, 360, 1, 166, {3.4, 0.7}, 23.5, 60, 2},  // C30/37, air entrained
};

struct Batch {
  int number = 0;                    // since the start of the simulation, from 1
  bool first = false, last = false;  // of its order
  double agg[4] = {}, cem = 0, water = 0, adm[2] = {};
  int cem_silo = 0;
  double consistency = 0;
  double mixing = 0;
  double stiffness = 1;  // how much stiffer than expected the materials make it
};

// A weigh hopper on its load cells: what it holds, and what the control reads of it.
struct Scale {
  Ai ai;
  double coef;      // kg per count (settings.ini)
  double zero = 0;  // kg read when empty
  double mass = 0;
  double flow = 0;     // kg/s in or out this cycle, for the vibration it brings
  double reading = 0;  // kg of the last sample less the empty reading: what the control sees
  double net() const { return reading; }
};

// A command output that moves a gate, valve, screw or pump; its "closed" input (if any)
// follows once the device has moved, after a delay of its own.
struct Actuator {
  int out = 0, fb = 0;
  double lag_lo = 0.2, lag_hi = 0.8;
  bool open = false;
  Tick due = -1;
  double late = 0;  // when set, the next opening takes this long instead

  void step(Io& io, Rng& rng, Tick now) {
    bool cmd = io.out[out] != 0;
    if (cmd == open) {
      due = -1;  // the command came back before the device moved
    } else if (due < 0) {
      due = now + (cmd && late > 0 ? rng.ticks(late - 0.3, late + 0.3) : rng.ticks(lag_lo, lag_hi));
      if (cmd) late = 0;
    } else if (now >= due) {
      open = cmd;
      due = -1;
    }
    if (fb) io.di[fb] = open ? 0 : 1;
  }
};

// A silo's gate, screw, pump or inlet valve dosing into a weigh hopper.
struct Feeder {
  Actuator gate;
  int fast = 0;                 // output of the coarse flow; 0: one speed
  int aux = 0;                  // vibrator or aeration output; 0: none
  double aux_after = 0;         // seconds of dosing before it starts
  bool aux_pulsed = false;      // vibrator: 1 s in every 3; aeration: steady
  double coarse = 0, fine = 0;  // kg/s
  double threshold = 0;         // the rest below which the coarse flow ends
  double flow = 0;              // kg/s now
  double factor = 1;            // this dosing's flow against the nominal
};

// Doses a list of (feeder, target) one after the other into one scale, coarse then fine,
// closing early by what is still falling, then waiting for the scale to settle.
struct Doser {
  enum Phase { IDLE, RUN, CLOSE, SETTLE, DONE } phase = IDLE;
  std::vector<std::pair<Feeder*, double>> plan;
  size_t i = 0;
  double m0 = 0;
  Tick t = 0;
  double settle_s = 2.0;

  void start(std::vector<std::pair<Feeder*, double>> p) {
    plan.clear();
    for (auto& e : p)
      if (e.second > 0) plan.push_back(e);
    i = 0;
    phase = plan.empty() ? DONE : IDLE;
  }
  void step(Io& io, Rng& rng, Tick now, const Scale& sc) {
    if (phase == DONE || plan.empty()) return;
    Feeder& f = *plan[i].first;
    double target = plan[i].second;
    switch (phase) {
      case IDLE:
        m0 = sc.net();
        io.out[f.gate.out] = 1;
        if (f.fast) io.out[f.fast] = 1;
        f.factor = rng.uniform(0.88, 1.12);
        t = now;
        phase = RUN;
        break;
      case RUN: {
        double rest = target - (sc.net() - m0);
        if (f.fast && io.out[f.fast] && rest <= f.threshold) io.out[f.fast] = 0;
        if (f.aux) {
          double el = static_cast<double>(now - t) * DT - f.aux_after;
          bool on = el >= 0 && (!f.aux_pulsed || std::fmod(el, 3.0) < 1.0);
          if (f.aux_pulsed && f.fast && io.out[f.fast]) on = false;  // vibrate the fine flow only
          io.out[f.aux] = on;
        }
        // What falls after the command: about the flow times the device's mean delay.
        if (rest <= f.flow * 0.55) {
          io.out[f.gate.out] = 0;
          if (f.fast) io.out[f.fast] = 0;
          if (f.aux) io.out[f.aux] = 0;
          phase = CLOSE;
        }
        break;
      }
      case CLOSE:
        if (!f.gate.open && f.flow == 0) {
          phase = SETTLE;
          t = now;
        }
        break;
      case SETTLE:
        if (static_cast<double>(now - t) * DT >= settle_s) {
          if (++i < plan.size())
            phase = IDLE;
          else
            phase = DONE;
        }
        break;
      case DONE:
        break;
    }
  }
};

// A weigh hopper's discharge: open, wait until it reads empty, hold close_delay, close.
struct Discharge {
  Actuator gate;
  double rate = 0, tail = 1;  // kg/s at most; seconds of the emptying tail
  double empty = 0, close_delay = 2;
  enum Phase { IDLE, OPEN, CLOSE } phase = IDLE;
  Tick t_empty = -1;
  Tick t_open = 0;
  bool hold = false;  // keeps the gate open past empty (the admixture scale's flushing)

  void start(Io& io, Tick now) {
    io.out[gate.out] = 1;
    phase = OPEN;
    t_empty = -1;
    t_open = now;
  }
  // True once the gate is closed again.
  bool step(Io& io, Tick now, const Scale& sc) {
    if (phase == IDLE) return false;
    if (phase == OPEN) {
      if (hold) {
        t_empty = -1;
      } else if (gate.open && sc.net() < empty) {
        if (t_empty < 0) t_empty = now;
        if (static_cast<double>(now - t_empty) * DT >= close_delay) {
          io.out[gate.out] = 0;
          phase = CLOSE;
        }
      }
    } else if (phase == CLOSE && !gate.open) {
      phase = IDLE;
      return true;
    }
    return false;
  }
  double outflow(const Scale& sc) const {
    return gate.open ? std::min(rate, std::max(0.0, sc.mass) / tail) : 0.0;
  }
};

class Plant {
 public:
  Plant(uint64_t seed, Tick now);
  // One sample cycle, 100 ms after the last one.
  void step();
  const Io& io() const { return io_; }
  Tick now() const { return now_; }
  int batches_discharged() const { return discharged_; }

 private:
  enum UnitState { FREE, DOSING, DOSED, WAIT_ADM, READY, EMPTYING };
  enum LiftState { L_BOTTOM, L_UP, L_TIP, L_DOWN };
  enum MixerState {
    M_EMPTY,
    M_FILLING,
    M_MIXING,
    M_CORRECTING,
    M_HORN,
    M_OPEN_SEMI,
    M_SEMI,
    M_OPEN_FULL,
    M_EMPTYING,
    M_CLOSING
  };

  Batch* batch(int number) {
    for (auto& b : batches_)
      if (b.number == number) return &b;
    return nullptr;
  }
  double seconds_since(Tick t) const { return static_cast<double>(now_ - t) * DT; }
  double air_temperature() const;

  void orders();
  void new_order();
  void aggregates();
  void lift();
  void cement();
  void water();
  void admixture();
  void mixer();
  void mixer_motor();
  void devices();
  void physics();
  void readings();
  int64_t counts(const Scale& sc, double extra_sd);

  Rng rng_;
  Tick now_;
  Io io_;

  Scale agg_sc_{A_AGG_SCALE, 0.5, 1.5}, cem_sc_{A_CEM_SCALE, 0.1, 0.4},
      wtr_sc_{A_WTR_SCALE, 0.05, 0.25}, adm_sc_{A_ADM_SCALE, 0.001, 0.004};
  std::array<Feeder, 4> agg_f_;
  std::array<Feeder, 2> cem_f_, adm_f_;
  Feeder wtr_f_;
  Doser agg_d_, cem_d_, wtr_d_, adm_d_;
  Discharge hopper_, cem_bin_, wtr_bin_, adm_bin_;
  Actuator correction_;

  std::deque<Batch> batches_;  // ordered and not yet discharged from the mixer
  int created_ = 0, discharged_ = 0;
  Tick order_at_;
  int agg_b_ = 0, cem_b_ = 0, wtr_b_ = 0, adm_b_ = 0, skip_b_ = 0, mix_b_ = 0;
  int agg_last_ = 0, cem_last_ = 0, wtr_last_ = 0, adm_last_ = 0;
  UnitState agg_st_ = FREE, cem_st_ = FREE, wtr_st_ = FREE, adm_st_ = FREE;
  double agg_water_ = 0;  // kg of water that the sands of the hopper bring
  double skip_water_ = 0;
  Tick cem_vib_t_ = -1, flush_t_ = -1;

  // Skip.
  LiftState lift_st_ = L_BOTTOM;
  double lift_x_ = 0, skip_load_ = 0;
  int lift_dir_ = 0, lift_req_ = 0;
  Tick lift_lag_ = 0, tip_t_ = 0;

  // Mixer.
  MixerState mix_st_ = M_EMPTY;
  bool running_ = false, agg_in_ = false, cem_in_ = false, wtr_in_ = false, corrected_ = false;
  Tick mix_t_ = 0, idle_since_, motor_due_ = -1, start_pulse_end_ = -1, stop_pulse_end_ = -1;
  Tick chute_off_ = -1, semaphore_off_ = -1, cover_from_ = -1, cover_to_ = -1;
  bool motor_to_ = false;
  double door_ = 0;
  int door_dir_ = 0, door_req_ = 0;
  Tick door_lag_ = 0;
  double m_agg_ = 0, m_cem_ = 0, m_wtr_ = 0;
  double load_ = 0, hump_ = 0, temperature_ = 15;
  int pulses_ = 0, pulses_wanted_ = 0;
  double pulse_acc_ = 0;
  Tick pulse_off_ = -1;

  // Sands.
  std::array<double, 2> moisture_{4.0, 5.0}, moisture_mean_{4.0, 5.0};
};

Plant::Plant(uint64_t seed, Tick now) : rng_(seed), now_(now), order_at_(now), idle_since_(now) {
  auto feeder = [](int out, int fb, double coarse, double fine, double threshold, int fast) {
    Feeder f;
    f.gate.out = out;
    f.gate.fb = fb;
    f.coarse = coarse;
    f.fine = fine;
    f.threshold = threshold;
    f.fast = fast;
    return f;
  };
  const int agg_out[4] = {O_AGG1, O_AGG2, O_AGG3, O_AGG4};
  const int agg_fb[4] = {I_AGG1_CLOSED, I_AGG2_CLOSED, I_AGG3_CLOSED, I_AGG4_CLOSED};
  for (int i = 0; i < 4; ++i) {
    // Sands flow slower than gravel and get a vibrator after 4 s of fine dosing.
    agg_f_[i] = feeder(agg_out[i], agg_fb[i], i < 2 ? 70 : 85, i < 2 ? 13 : 18, i < 2 ? 150 : 100,
                       O_AGG_FAST);
    agg_f_[i].gate.lag_lo = 0.3;
    if (i < 2) {
      agg_f_[i].aux = O_AGG_VIBRATOR;
      agg_f_[i].aux_after = 4;
      agg_f_[i].aux_pulsed = true;
    }
  }
  cem_f_[0] = feeder(O_CEM1, I_CEM1_CLOSED, 24, 24, 20, 0);
  cem_f_[1] = feeder(O_CEM2, I_CEM2_CLOSED, 27, 27, 20, 0);
  for (auto& f : cem_f_) {
    f.aux = O_CEM_AERATION;
    f.aux_after = 3;
  }
  wtr_f_ = feeder(O_WTR1, I_WTR1_CLOSED, 9, 2, 10, O_WTR_FAST);
  adm_f_[0] = feeder(O_ADM1, I_ADM1_CLOSED, 0.22, 0.22, 0.3, 0);
  adm_f_[1] = feeder(O_ADM2, I_ADM2_CLOSED, 0.12, 0.12, 0.3, 0);
  for (auto& f : adm_f_) f.gate.lag_hi = 0.5;

  auto discharge = [](int out, int fb, double rate, double tail, double empty, double delay) {
    Discharge d;
    d.gate.out = out;
    d.gate.fb = fb;
    d.rate = rate;
    d.tail = tail;
    d.empty = empty;
    d.close_delay = delay;
    return d;
  };
  hopper_ = discharge(O_BIN_AGG_OPEN, I_BIN_AGG_CLOSED, 190, 1.2, 20, 2.0);
  cem_bin_ = discharge(O_BIN_CEM_OPEN, I_BIN_CEM_CLOSED, 55, 2.5, 3, 3.0);
  wtr_bin_ = discharge(O_BIN_WTR_OPEN, I_BIN_WTR_CLOSED, 22, 1.5, 2, 2.0);
  adm_bin_ = discharge(O_BIN_ADM_OPEN, I_BIN_ADM_CLOSED, 1.2, 0.8, 0.05, 2.0);
  wtr_bin_.gate.lag_lo = 0.3;
  wtr_bin_.gate.lag_hi = 0.7;
  correction_.out = O_WTR_CORRECTION;
  correction_.lag_lo = 0.2;
  correction_.lag_hi = 0.5;
  agg_d_.settle_s = 2.0;
  cem_d_.settle_s = 2.0;
  wtr_d_.settle_s = 1.5;
  adm_d_.settle_s = 1.5;

  // At rest: gates closed, skip down, mixer door closed, mixer stopped.
  devices();
  temperature_ = air_temperature();
  readings();
  order_at_ = now_ + rng_.ticks(5, 60);
}

double Plant::air_temperature() const {
  double hours = std::fmod(static_cast<double>(now_) * DT / 3600.0, 24.0);
  return 14.0 + 7.0 * std::sin(2 * M_PI * (hours - 9.0) / 24.0);
}

void Plant::step() {
  ++now_;
  orders();
  aggregates();
  lift();
  cement();
  admixture();
  water();
  mixer();
  mixer_motor();
  devices();
  physics();
  readings();
}

// A truck comes: an order of 2 to 9 cubic metres of one recipe, in batches of at most one.
void Plant::orders() {
  if (batches_.empty() && now_ >= order_at_ && io_.di[I_MXR_COVER] == 0) new_order();
}

void Plant::new_order() {
  double total_w = 0;
  for (const auto& r : RECIPES) total_w += r.weight;
  double pick = rng_.uniform(0, total_w);
  const Recipe* r = &RECIPES[0];
  for (const auto& x : RECIPES) {
    r = &x;
    if ((pick -= x.weight) < 0) break;
  }
  double volume = 0.5 * static_cast<double>(4 + rng_.next() % 15);
  int n = static_cast<int>(std::ceil(volume));
  for (int j = 0; j < n; ++j) {
    double v = std::min(1.0, volume - j);
    Batch b;
    b.number = ++created_;
    b.first = j == 0;
    b.last = j == n - 1;
    for (int i = 0; i < 4; ++i) b.agg[i] = r->agg[i] * v;
    b.cem = r->cem * v;
    b.cem_silo = r->cem_silo;
    b.water = r->water * v;
    for (int i = 0; i < 2; ++i) b.adm[i] = r->adm[i] * v;
    b.consistency = r->consistency;
    b.mixing = r->mixing;
    b.stiffness = std::exp(0.045 * rng_.normal());
    batches_.push_back(b);
  }
}

// The consistency the mixer's load settles at, for the materials in it: 12 when empty and
// running, rising with the fill and falling with the water-cement ratio; calibrated so that a
// full cubic metre of the recipe with the water of the recipe reads the recipe's consistency.
// stiffness is how much stiffer than that the materials of this batch make it.
double settled_load(const Batch& b, double agg, double cem, double wtr, double stiffness) {
  const double k = 1.31;
  double total = agg + cem + wtr;
  if (total < 30) return 12.0;
  double per_m3 = b.water / std::max(b.cem, 60.0);
  double amp = (b.consistency - 12.0) / std::exp(-k * per_m3);
  return 12.0 + total / 2350.0 * amp * stiffness * std::exp(-k * wtr / std::max(cem, 60.0));
}

void Plant::aggregates() {
  switch (agg_st_) {
    case FREE: {
      if (hopper_.phase != Discharge::IDLE) return;
      agg_last_ = std::max(agg_last_, discharged_);
      Batch* b = batch(agg_last_ + 1);
      if (!b) return;
      agg_b_ = b->number;
      // Sands by their probes, gravels by their theoretical humidity: wet mass to dose.
      double m[4] = {static_cast<double>(io_.ai[A_MOISTURE1]) * 0.01,
                     static_cast<double>(io_.ai[A_MOISTURE2]) * 0.01, 1.0, 0.5};
      std::vector<std::pair<Feeder*, double>> plan;
      agg_water_ = 0;
      for (int i = 0; i < 4; ++i) {
        plan.push_back({&agg_f_[i], b->agg[i] * (1 + m[i] / 100)});
        double phys = i < 2 ? moisture_[i] : m[i];
        agg_water_ += b->agg[i] * phys / 100;
      }
      agg_d_.start(std::move(plan));
      agg_st_ = DOSING;
      break;
    }
    case DOSING:
      agg_d_.step(io_, rng_, now_, agg_sc_);
      if (agg_d_.phase == Doser::DONE) agg_st_ = DOSED;
      break;
    case DOSED:
      if (lift_st_ == L_BOTTOM && skip_b_ == 0 && io_.di[I_LFT_BOTTOM] && skip_load_ < 5) {
        hopper_.start(io_, now_);
        agg_st_ = EMPTYING;
      }
      break;
    case EMPTYING:
      if (hopper_.step(io_, now_, agg_sc_)) {
        skip_b_ = agg_b_;
        skip_water_ = agg_water_;
        agg_last_ = agg_b_;
        agg_b_ = 0;
        agg_st_ = FREE;
      }
      break;
    default:
      break;
  }
}

void Plant::lift() {
  auto mixer_ready = [&] {
    return mix_st_ == M_EMPTY && mix_b_ == 0 && io_.di[I_MXR_ON] && io_.di[I_MXR_CLOSED] &&
           !io_.di[I_MXR_COVER];
  };
  switch (lift_st_) {
    case L_BOTTOM:
      if (skip_b_ != 0) {
        io_.out[O_LFT_UP] = 1;
        io_.out[O_LFT_WAIT] = !mixer_ready();
        lift_st_ = L_UP;
      }
      break;
    case L_UP:
      if (io_.out[O_LFT_WAIT] && mixer_ready()) io_.out[O_LFT_WAIT] = 0;
      if (io_.di[I_LFT_TOP] && mix_b_ == 0) {
        // The skip tips: the mixer takes this batch.
        mix_b_ = skip_b_;
        mix_st_ = M_FILLING;
        mix_t_ = now_;
        agg_in_ = cem_in_ = wtr_in_ = corrected_ = false;
      }
      if (io_.di[I_LFT_TOTAL]) {
        lift_st_ = L_TIP;
        tip_t_ = now_;
      }
      break;
    case L_TIP:
      if (skip_load_ < 5 && seconds_since(tip_t_) >= 5) {
        io_.out[O_LFT_UP] = 0;
        io_.out[O_LFT_DOWN] = 1;
        lift_st_ = L_DOWN;
        agg_in_ = true;
      }
      break;
    case L_DOWN:
      if (io_.di[I_LFT_BOTTOM]) {
        io_.out[O_LFT_DOWN] = 0;
        lift_st_ = L_BOTTOM;
        skip_b_ = 0;
      }
      break;
  }
}

void Plant::cement() {
  switch (cem_st_) {
    case FREE: {
      if (cem_bin_.phase != Discharge::IDLE) return;
      cem_last_ = std::max(cem_last_, discharged_);
      Batch* b = batch(cem_last_ + 1);
      if (!b) return;
      cem_b_ = b->number;
      cem_d_.start({{&cem_f_[b->cem_silo], b->cem}});
      cem_st_ = DOSING;
      break;
    }
    case DOSING:
      cem_d_.step(io_, rng_, now_, cem_sc_);
      if (cem_d_.phase == Doser::DONE) cem_st_ = DOSED;
      break;
    case DOSED:
      // Second in the mixer: a second after the skip has reached the top.
      if (mix_b_ == cem_b_ && mix_st_ == M_FILLING && seconds_since(mix_t_) >= 1) {
        cem_bin_.start(io_, now_);
        cem_vib_t_ = -1;
        cem_st_ = EMPTYING;
      }
      break;
    case EMPTYING: {
      // Two knocks of the vibrator when the flow slows near the end.
      if (cem_vib_t_ < 0 && cem_bin_.gate.open && cem_sc_.reading < 40) cem_vib_t_ = now_;
      if (cem_vib_t_ >= 0) {
        double el = seconds_since(cem_vib_t_);
        io_.out[O_BIN_CEM_VIBRATOR] = el < 1 || (el >= 2 && el < 3);
      }
      if (cem_bin_.step(io_, now_, cem_sc_)) {
        io_.out[O_BIN_CEM_VIBRATOR] = 0;
        cem_in_ = true;
        cem_last_ = cem_b_;
        cem_b_ = 0;
        cem_st_ = FREE;
      }
      break;
    }
    default:
      break;
  }
}

void Plant::admixture() {
  switch (adm_st_) {
    case FREE: {
      if (adm_bin_.phase != Discharge::IDLE) return;
      adm_last_ = std::max(adm_last_, discharged_);
      Batch* b = batch(adm_last_ + 1);
      if (!b) return;
      if (b->adm[0] <= 0 && b->adm[1] <= 0) {
        adm_last_ = b->number;  // nothing to dose for this one
        return;
      }
      adm_b_ = b->number;
      adm_d_.start({{&adm_f_[0], b->adm[0]}, {&adm_f_[1], b->adm[1]}});
      adm_st_ = DOSING;
      break;
    }
    case DOSING:
      adm_d_.step(io_, rng_, now_, adm_sc_);
      if (adm_d_.phase == Doser::DONE) adm_st_ = DOSED;
      break;
    case DOSED:
      // Into the water scale once the water of the same batch is weighed.
      if (wtr_st_ == WAIT_ADM && wtr_b_ == adm_b_) {
        adm_bin_.start(io_, now_);
        adm_bin_.hold = true;
        flush_t_ = -1;
        adm_st_ = EMPTYING;
      }
      break;
    case EMPTYING:
      // Empty: rinse it with water for 8 s through the open gate, then close.
      if (flush_t_ < 0 && adm_bin_.gate.open && adm_sc_.reading < adm_bin_.empty) {
        flush_t_ = now_;
        io_.out[O_BIN_ADM_FLUSH] = 1;
      }
      if (flush_t_ >= 0 && io_.out[O_BIN_ADM_FLUSH] && seconds_since(flush_t_) >= 8) {
        io_.out[O_BIN_ADM_FLUSH] = 0;
        adm_bin_.hold = false;
      }
      if (adm_bin_.step(io_, now_, adm_sc_)) {
        adm_last_ = adm_b_;
        adm_b_ = 0;
        adm_st_ = FREE;
        if (wtr_st_ == WAIT_ADM) wtr_st_ = READY;
      }
      break;
    default:
      break;
  }
}

void Plant::water() {
  switch (wtr_st_) {
    case FREE: {
      if (wtr_bin_.phase != Discharge::IDLE) return;
      wtr_last_ = std::max(wtr_last_, discharged_);
      Batch* b = batch(wtr_last_ + 1);
      if (!b) return;
      wtr_b_ = b->number;
      // Less what the sands bring (by the probes) and what rinses the admixture scale.
      double m1 = static_cast<double>(io_.ai[A_MOISTURE1]) * 0.01;
      double m2 = static_cast<double>(io_.ai[A_MOISTURE2]) * 0.01;
      bool adm = b->adm[0] > 0 || b->adm[1] > 0;
      double target = b->water - b->agg[0] * m1 / 100 - b->agg[1] * m2 / 100 - b->agg[2] * 0.01 -
                      b->agg[3] * 0.005 - (adm ? 5.0 : 0.0) - (adm ? b->adm[0] + b->adm[1] : 0.0);
      wtr_d_.start({{&wtr_f_, std::max(10.0, target)}});
      wtr_st_ = DOSING;
      break;
    }
    case DOSING:
      wtr_d_.step(io_, rng_, now_, wtr_sc_);
      if (wtr_d_.phase == Doser::DONE) {
        Batch* b = batch(wtr_b_);
        wtr_st_ = b && (b->adm[0] > 0 || b->adm[1] > 0) ? WAIT_ADM : READY;
      }
      break;
    case READY:
      // Third in the mixer: 3 s after the cement scale opened.
      if (mix_b_ == wtr_b_ && mix_st_ == M_FILLING &&
          (cem_in_ ||
           (cem_b_ == mix_b_ && cem_st_ == EMPTYING && seconds_since(cem_bin_.t_open) >= 3))) {
        // The fault the demo shows: every seventh batch the valve answers about 4 s late.
        if (wtr_b_ % 7 == 0) wtr_bin_.gate.late = 4.0;
        wtr_bin_.start(io_, now_);
        wtr_st_ = EMPTYING;
      }
      break;
    case EMPTYING:
      if (wtr_bin_.step(io_, now_, wtr_sc_)) {
        wtr_in_ = true;
        wtr_last_ = wtr_b_;
        wtr_b_ = 0;
        wtr_st_ = FREE;
      }
      break;
    default:
      break;
  }
}

void Plant::mixer() {
  Batch* b = mix_b_ ? batch(mix_b_) : nullptr;
  switch (mix_st_) {
    case M_EMPTY:
      break;
    case M_FILLING:
      if (agg_in_ && cem_in_ && wtr_in_) {
        mix_st_ = M_MIXING;
        mix_t_ = now_;
      }
      break;
    case M_MIXING: {
      double el = seconds_since(mix_t_);
      if (!corrected_ && el >= 20 && b) {
        // Too stiff: correction water, a litre for every 0.057 of consistency too much.
        double target = settled_load(*b, m_agg_, m_cem_, b->water, 1.0);
        double over = load_ - target;
        corrected_ = true;
        if (over > 0.6) {
          pulses_wanted_ = std::max(2, static_cast<int>(std::lround(over / 0.057)));
          pulses_ = 0;
          io_.out[O_WTR_CORRECTION] = 1;
          mix_st_ = M_CORRECTING;
          break;
        }
      }
      if (el >= (b ? b->mixing : 30)) {
        if (b && b->first) {
          io_.out[O_HORN] = 1;
          mix_st_ = M_HORN;
        } else {
          io_.out[O_MXR_OPEN] = 1;
          mix_st_ = M_OPEN_SEMI;
        }
        mix_t_ = now_;
      }
      break;
    }
    case M_CORRECTING:
      if (pulses_ >= pulses_wanted_) {
        io_.out[O_WTR_CORRECTION] = 0;
        mix_st_ = M_MIXING;
        // 15 s more mixing.
        mix_t_ = now_ - static_cast<Tick>(((b ? b->mixing : 30) - 15) * TICKS_PER_S);
      }
      break;
    case M_HORN:
      if (seconds_since(mix_t_) >= 2) io_.out[O_HORN] = 0;
      if (seconds_since(mix_t_) >= 5) {
        io_.out[O_MXR_OPEN] = 1;
        mix_st_ = M_OPEN_SEMI;
      }
      break;
    case M_OPEN_SEMI:
      if (io_.di[I_MXR_SEMI]) {
        io_.out[O_MXR_OPEN] = 0;
        io_.out[O_CHUTE_VIBRATOR] = 1;
        chute_off_ = -1;
        mix_st_ = M_SEMI;
        mix_t_ = now_;
      }
      break;
    case M_SEMI:  // the first pour, then open fully
      if (seconds_since(mix_t_) >= 3) {
        io_.out[O_MXR_OPEN] = 1;
        mix_st_ = M_OPEN_FULL;
      }
      break;
    case M_OPEN_FULL:
      if (io_.di[I_MXR_OPENED]) {
        io_.out[O_MXR_OPEN] = 0;
        mix_st_ = M_EMPTYING;
        mix_t_ = -1;
      }
      break;
    case M_EMPTYING:
      if (m_agg_ + m_cem_ + m_wtr_ < 25) {
        if (mix_t_ < 0) mix_t_ = now_;
        if (seconds_since(mix_t_) >= 2) {
          io_.out[O_MXR_CLOSE] = 1;
          mix_st_ = M_CLOSING;
        }
      }
      break;
    case M_CLOSING:
      if (io_.di[I_MXR_CLOSED]) {
        io_.out[O_MXR_CLOSE] = 0;
        chute_off_ = now_ + 3 * TICKS_PER_S;
        bool last = b && b->last;
        if (b) batches_.pop_front();  // the oldest: batches leave the mixer in order
        ++discharged_;
        mix_b_ = 0;
        mix_st_ = M_EMPTY;
        idle_since_ = now_;
        if (last) {
          // The truck may go; the next one comes after a pause: mostly a few minutes, now
          // and then long enough for the mixer to stop (and its cover to be opened).
          io_.out[O_SEMAPHORE] = 1;
          semaphore_off_ = now_ + 15 * TICKS_PER_S;
          double u = rng_.unit();
          double pause = u < 0.6   ? rng_.uniform(60, 300)
                         : u < 0.9 ? rng_.uniform(360, 1200)
                                   : rng_.uniform(1500, 5400);
          order_at_ = now_ + static_cast<Tick>(pause * TICKS_PER_S);
          if (pause > 1500 && rng_.chance(0.5)) {
            cover_from_ = now_ + static_cast<Tick>(rng_.uniform(960, 1100) * TICKS_PER_S);
            cover_to_ = cover_from_ + static_cast<Tick>(rng_.uniform(180, 480) * TICKS_PER_S);
          }
        }
      }
      break;
  }
  if (chute_off_ >= 0 && now_ >= chute_off_) {
    io_.out[O_CHUTE_VIBRATOR] = 0;
    chute_off_ = -1;
  }
  if (semaphore_off_ >= 0 && now_ >= semaphore_off_) {
    io_.out[O_SEMAPHORE] = 0;
    semaphore_off_ = -1;
  }
}

// Start and stop impulses of 1 s; the mixer stops itself after 900 s without work.
void Plant::mixer_motor() {
  if (start_pulse_end_ >= 0 && now_ >= start_pulse_end_) {
    io_.out[O_MXR_ON] = 0;
    start_pulse_end_ = -1;
  }
  if (stop_pulse_end_ >= 0 && now_ >= stop_pulse_end_) {
    io_.out[O_MXR_OFF] = 0;
    stop_pulse_end_ = -1;
  }
  bool cover = io_.di[I_MXR_COVER] != 0;
  if (!batches_.empty() && !io_.di[I_MXR_ON] && !cover && start_pulse_end_ < 0 && motor_due_ < 0) {
    io_.out[O_MXR_ON] = 1;
    start_pulse_end_ = now_ + TICKS_PER_S;
    motor_due_ = now_ + rng_.ticks(0.4, 0.9);
    motor_to_ = true;
  }
  if (batches_.empty() && io_.di[I_MXR_ON] && seconds_since(idle_since_) >= 900 &&
      stop_pulse_end_ < 0 && motor_due_ < 0) {
    io_.out[O_MXR_OFF] = 1;
    stop_pulse_end_ = now_ + TICKS_PER_S;
    motor_due_ = now_ + rng_.ticks(0.2, 0.5);
    motor_to_ = false;
  }
}

// Devices answer their commands; their inputs follow.
void Plant::devices() {
  for (auto& f : agg_f_) f.gate.step(io_, rng_, now_);
  for (auto& f : cem_f_) f.gate.step(io_, rng_, now_);
  for (auto& f : adm_f_) f.gate.step(io_, rng_, now_);
  wtr_f_.gate.step(io_, rng_, now_);
  for (Discharge* d : {&hopper_, &cem_bin_, &wtr_bin_, &adm_bin_}) d->gate.step(io_, rng_, now_);
  correction_.step(io_, rng_, now_);

  if (motor_due_ >= 0 && now_ >= motor_due_) {
    running_ = motor_to_;
    motor_due_ = -1;
  }
  io_.di[I_MXR_ON] = running_;

  // The door's hydraulics start a few tenths after the command and stop with it.
  int want = io_.out[O_MXR_OPEN] ? 1 : io_.out[O_MXR_CLOSE] ? -1 : 0;
  if (want != door_req_) {
    door_req_ = want;
    door_dir_ = 0;
    door_lag_ = now_ + rng_.ticks(0.2, 0.4);
  } else if (want != 0 && now_ >= door_lag_) {
    door_dir_ = want;
  }
  if (door_dir_ > 0) door_ = std::min(1.0, door_ + 0.3 * DT);
  if (door_dir_ < 0) door_ = std::max(0.0, door_ - 0.25 * DT);
  if (want == 0) door_dir_ = 0;
  io_.di[I_MXR_CLOSED] = door_ <= 0.02;
  io_.di[I_MXR_SEMI] = door_ >= 0.45;
  io_.di[I_MXR_OPENED] = door_ >= 0.97;
  io_.di[I_MXR_COVER] = cover_from_ >= 0 && now_ >= cover_from_ && now_ < cover_to_;

  // The skip: up to the waiting point (where it stops while "wait" is commanded), on to the
  // top and over into the tipped end position; down to the bottom.
  bool at_wait = lift_x_ >= 0.55 && lift_x_ <= 0.62;
  int lwant = io_.out[O_LFT_UP] && !(io_.out[O_LFT_WAIT] && at_wait) ? 1
              : io_.out[O_LFT_DOWN]                                  ? -1
                                                                     : 0;
  if (lwant != lift_req_) {
    lift_req_ = lwant;
    lift_dir_ = 0;
    lift_lag_ = now_ + rng_.ticks(0.2, 0.5);
  } else if (lwant != 0 && now_ >= lift_lag_) {
    lift_dir_ = lwant;
  }
  if (lift_dir_ > 0) lift_x_ = std::min(1.05, lift_x_ + DT / 13.0);
  if (lift_dir_ < 0) lift_x_ = std::max(0.0, lift_x_ - DT / 15.0);
  io_.di[I_LFT_BOTTOM] = lift_x_ <= 0.005;
  io_.di[I_LFT_WAIT] = lift_x_ >= 0.55 && lift_x_ <= 0.62;
  io_.di[I_LFT_TOP] = lift_x_ >= 0.95;
  io_.di[I_LFT_TOTAL] = lift_x_ >= 1.04;

  // Correction water: 1 litre a pulse, each pulse 0.2 s long.
  if (pulse_off_ >= 0 && now_ >= pulse_off_) {
    io_.di[I_WTR_PULSE] = 0;
    pulse_off_ = -1;
  }
}

void Plant::physics() {
  // Feeders into their scales: the flow follows the device with a lag of a few tenths.
  auto feed = [&](Feeder& f, Scale& sc, bool active_aux) {
    double want = 0;
    if (f.gate.open) {
      want = (f.fast ? (io_.out[f.fast] ? f.coarse : f.fine) : f.coarse) * f.factor;
      if (active_aux && f.aux && io_.out[f.aux]) want *= f.aux_pulsed ? 1.4 : 1.05;
    }
    f.flow += (want - f.flow) * (want > 0 ? 0.3 : 0.5);
    if (want == 0 && f.flow < 0.01 * f.fine) f.flow = 0;
    sc.mass += f.flow * DT;
    sc.flow += f.flow;
  };
  for (Scale* sc : {&agg_sc_, &cem_sc_, &wtr_sc_, &adm_sc_}) sc->flow = 0;
  for (size_t i = 0; i < agg_f_.size(); ++i)
    feed(agg_f_[i], agg_sc_,
         agg_d_.phase != Doser::DONE && agg_d_.i < agg_d_.plan.size() &&
             agg_d_.plan[agg_d_.i].first == &agg_f_[i]);
  for (auto& f : cem_f_) feed(f, cem_sc_, true);
  for (auto& f : adm_f_) feed(f, adm_sc_, false);
  feed(wtr_f_, wtr_sc_, false);

  // Scales out.
  double out = hopper_.outflow(agg_sc_) * DT;
  agg_sc_.mass -= out;
  agg_sc_.flow += out / DT;
  skip_load_ += out;

  double cem_tail = io_.out[O_BIN_CEM_VIBRATOR] ? 1.2 : cem_bin_.tail;
  double cem_out =
      cem_bin_.gate.open ? std::min(cem_bin_.rate, std::max(0.0, cem_sc_.mass) / cem_tail) * DT : 0;
  cem_sc_.mass -= cem_out;
  cem_sc_.flow += cem_out / DT;
  m_cem_ += cem_out;

  if (io_.out[O_BIN_ADM_FLUSH]) {
    adm_sc_.mass += 0.625 * DT;  // 5 kg of rinsing water in 8 s
    adm_sc_.flow += 0.625;
  }
  double adm_out = adm_bin_.outflow(adm_sc_) * DT;
  adm_sc_.mass -= adm_out;
  adm_sc_.flow += adm_out / DT;
  wtr_sc_.mass += adm_out;

  double wtr_out = wtr_bin_.outflow(wtr_sc_) * DT;
  wtr_sc_.mass -= wtr_out;
  wtr_sc_.flow += wtr_out / DT;
  m_wtr_ += wtr_out;
  hump_ = std::min(7.0, hump_ + 0.05 * wtr_out * (m_cem_ > 50 ? 1 : 0));

  // The skip pours once it is over the top.
  if (lift_x_ >= 0.95 && skip_load_ > 0) {
    double pour = std::min(skip_load_, std::max(150.0, 0.8 * skip_load_) * DT);
    skip_load_ -= pour;
    double w = skip_water_ > 0 ? pour / (pour + skip_load_) * skip_water_ : 0;
    skip_water_ -= w;
    m_agg_ += pour - w;
    m_wtr_ += w;
    if (skip_load_ < 0.01) skip_load_ = 0;
  }

  // Correction water through the flowmeter.
  if (correction_.open) {
    double l = 2.0 * DT;
    m_wtr_ += l;
    pulse_acc_ += l;
    if (pulse_acc_ >= 1.0) {
      pulse_acc_ -= 1.0;
      ++pulses_;
      io_.di[I_WTR_PULSE] = 1;
      pulse_off_ = now_ + 2;
    }
  }

  // Out through the door into the chute.
  if (door_ > 0.1) {
    double k = door_ * 0.5 * DT;
    m_agg_ -= m_agg_ * k;
    m_cem_ -= m_cem_ * k;
    m_wtr_ -= m_wtr_ * k;
  }

  // The mixer's load: it follows the materials, with a hump where water meets the dry mix.
  Batch* b = mix_b_ ? batch(mix_b_) : nullptr;
  double target = 0;
  if (running_) {
    target = b ? settled_load(*b, m_agg_, m_cem_, m_wtr_, b->stiffness) : 12.0;
    if (!b && m_agg_ + m_cem_ + m_wtr_ >= 30)
      target = 12.0 + (m_agg_ + m_cem_ + m_wtr_) / 2350 * 14;
  }
  load_ += (target - load_) * (running_ ? DT / 2.5 : DT / 1.0);
  hump_ -= hump_ * DT / 6.0;

  // Temperature: the concrete's when there is some, the drum's drift to the air otherwise.
  double total = m_agg_ + m_cem_ + m_wtr_;
  double air = air_temperature();
  if (total > 200) {
    double hc_dry = 0.84 * (m_agg_ + m_cem_), hc_w = 4.18 * m_wtr_;
    double tc = (0.84 * (m_agg_ * (air + 1.0) + m_cem_ * 38.0) + hc_w * 12.0) / (hc_dry + hc_w);
    temperature_ += (tc - temperature_) * DT / 20.0;
  } else {
    temperature_ += (air - temperature_) * DT / 400.0;
  }

  // Sands: their moisture wanders over hours; a delivery now and then brings another level.
  for (int i = 0; i < 2; ++i) {
    const double tau = 4 * 3600.0, sd = 0.35;
    moisture_[i] += (moisture_mean_[i] - moisture_[i]) * DT / tau +
                    sd * std::sqrt(2 * DT / tau) * rng_.normal();
    if (rng_.chance(DT / (9 * 3600.0)))
      moisture_mean_[i] = (i == 0 ? 4.0 : 5.0) + rng_.uniform(-0.9, 0.9);
  }
}

int64_t Plant::counts(const Scale& sc, double extra_sd) {
  double sd = 0.6 + 0.03 * sc.flow / sc.coef + extra_sd;
  double c = (sc.mass + sc.zero) / sc.coef + sd * rng_.normal();
  return std::max<int64_t>(0, std::llround(c));
}

void Plant::readings() {
  for (Scale* sc : {&agg_sc_, &cem_sc_, &wtr_sc_, &adm_sc_}) {
    io_.ai[sc->ai] = counts(*sc, 0);
    sc->reading = static_cast<double>(io_.ai[sc->ai]) * sc->coef - sc->zero;
  }
  double total = m_agg_ + m_cem_ + m_wtr_;
  double fill = std::min(1.2, total / 2350);
  double sd = running_ ? 10 + 30 * fill : 2;
  // The shafts' turn, 1.6 s, shows in the load.
  static const std::array<double, 16> SHAFT = [] {
    std::array<double, 16> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = std::sin(2 * M_PI * static_cast<double>(i) / 16);
    return a;
  }();
  double pulsation = running_ ? 25 * fill * SHAFT[static_cast<size_t>(now_ % 16)] : 0;
  io_.ai[A_CONSISTENCY] =
      std::max<int64_t>(0, std::llround((load_ + hump_) / 0.01 + pulsation + sd * rng_.normal()));
  io_.ai[A_TEMPERATURE] = std::llround((temperature_ + 40) / 0.1 + 0.4 * rng_.normal());
  for (int i = 0; i < 2; ++i) {
    bool flowing = agg_f_[i].flow > 1;
    io_.ai[A_MOISTURE1 + i] =
        std::llround(moisture_[i] / 0.01 + (flowing ? 6.0 : 1.5) * rng_.normal());
  }
}

// --------------------------------------------------------------------------- recordings

enum Format { JSONS, JSONS_XZ, MSGPACK, MSGPACK_XZ, DAT, FORMAT_COUNT };
const char* const FORMAT_NAMES[FORMAT_COUNT] = {"jsons", "jsons.xz", "msgpack", "msgpack.xz",
                                                "dat"};
using Formats = std::array<bool, FORMAT_COUNT>;

struct FilePlan {
  Tick from = 0, to = 0;  // the cycles from <= tick < to
  std::string stem;       // the path before the format's suffix
  Formats formats{};
};

// The temporary files of the run: renamed to their names when the whole run has succeeded,
// removed otherwise.
class Temps {
 public:
  ~Temps() {
    for (const auto& [tmp, fn] : files_) std::remove(tmp.c_str());
  }
  std::string create(const std::string& fn) {
    std::string tmpl = fn + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
      throw koralib::IoError(
          fmt::format("cannot create a file beside {}: {}", fn, std::strerror(errno)));
    mode_t um = ::umask(0);
    ::umask(um);
    ::fchmod(fd, 0666 & ~um);
    ::close(fd);
    files_.emplace_back(tmpl, fn);
    return tmpl;
  }
  void commit() {
    // A directory in the place of a file would stop the renaming halfway.
    for (const auto& [tmp, fn] : files_)
      if (std::filesystem::is_directory(fn))
        throw koralib::IoError(
            fmt::format("cannot write {}: a directory of that name is in the way", fn));
    for (const auto& [tmp, fn] : files_)
      if (std::rename(tmp.c_str(), fn.c_str()) != 0)
        throw koralib::IoError(
            fmt::format("cannot rename {} to {}: {}", tmp, fn, std::strerror(errno)));
    files_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
};

// The local date-time of a cycle. The zone is looked up once per quarter of an hour (the
// lookup reads the system's zone setting each time): offsets change only at such a boundary.
class LocalTimes {
 public:
  koralib::signals::LocalDateTime of(double t) {
    double whole = std::floor(t);
    auto s = static_cast<int64_t>(whole);
    int64_t q = s - ((s % 900) + 900) % 900;
    if (q != quarter_) {
      quarter_ = q;
      base_ = koralib::signals::epoch_to_local(static_cast<double>(q));
    }
    koralib::signals::LocalDateTime out = base_;
    int64_t in = s - q;  // under 900 s from a quarter whose seconds are 0
    out.minute += static_cast<int>(in / 60);
    out.second = static_cast<int>(in % 60);
    out.microsecond = static_cast<int>(std::llround((t - whole) * 1e6));
    return out;
  }

 private:
  int64_t quarter_ = INT64_MIN;
  koralib::signals::LocalDateTime base_;
};

// One file's worth of records in each of its formats. Records are encoded once per encoding
// and written in large pieces.
class FileSet {
 public:
  FileSet(const FilePlan& plan, uint32_t xz_preset, Temps& temps, const koralib::Map& ids,
          LocalTimes& times)
      : formats_(plan.formats), ids_(ids), times_(times) {
    for (int f = 0; f < FORMAT_COUNT; ++f) {
      if (!plan.formats[f]) continue;
      std::string fn = plan.stem + "." + FORMAT_NAMES[f];
      std::string tmp = temps.create(fn);
      if (f == JSONS_XZ || f == MSGPACK_XZ) {
        xz_[f] = std::make_unique<koralib::utils::XzFileWriter>(tmp, xz_preset);
      } else {
        plain_[f] = std::fopen(tmp.c_str(), "wb");
        if (!plain_[f])
          throw koralib::IoError(fmt::format("cannot open {}: {}", tmp, std::strerror(errno)));
        names_[f] = tmp;
      }
    }
    json_ = formats_[JSONS] || formats_[JSONS_XZ];
    msgpack_ = formats_[MSGPACK] || formats_[MSGPACK_XZ];
    if (formats_[DAT]) dat_buf_ = koralib::signals::encode_variables(ids_);
  }
  ~FileSet() {
    for (FILE* f : plain_)
      if (f) std::fclose(f);
  }

  void record(const koralib::Map& rec) {
    if (json_) koralib::utils::append_jsons_line(json_buf_, rec);
    if (msgpack_) koralib::utils::append_msgpack(msgpack_buf_, rec);
    if (formats_[DAT]) dat(rec);
    ++records_;
    if (json_buf_.size() + msgpack_buf_.size() + dat_buf_.size() >= (4u << 20)) flush();
  }

  void finish() {
    flush();
    for (auto& x : xz_)
      if (x) x->finish();
    for (int f = 0; f < FORMAT_COUNT; ++f) {
      if (!plain_[f]) continue;
      int rc = std::fclose(plain_[f]);
      plain_[f] = nullptr;
      if (rc != 0)
        throw koralib::IoError(fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
    }
  }
  long records() const { return records_; }

 private:
  // Value and range records only: the legacy format has no header or footer.
  void dat(const koralib::Map& rec) {
    using namespace koralib::signals;
    const std::string& type = rec.at("type").as_text();
    bool value = type == "value_integer" || type == "value_float";
    bool range = type == "range_integer" || type == "range_float";
    if (!value && !range) return;
    int64_t id = ids_.at(rec.at("k").as_text()).as_int();
    LocalDateTime dt = times_.of(rec.at("t").as_number());
    dat_buf_ += encode_time(dt, prev_dt_);
    prev_dt_ = dt;
    if (type == "value_integer") {
      dat_buf_ += encode_value(id, rec.at("v").as_int());
    } else if (type == "value_float") {
      dat_buf_ += encode_value_float(id, rec.at("v").as_number());
    } else if (type == "range_integer") {
      // The format keeps a whole-number average.
      dat_buf_ += encode_range(id, rec.at("min").as_int(), std::llround(rec.at("avg").as_number()),
                               rec.at("max").as_int());
    } else {
      dat_buf_ += encode_range_float(id, rec.at("min").as_number(), rec.at("avg").as_number(),
                                     rec.at("max").as_number());
    }
  }

  void put(int f, const std::string& buf) {
    if (buf.empty()) return;
    if (xz_[f]) xz_[f]->write(buf);
    if (plain_[f] && std::fwrite(buf.data(), 1, buf.size(), plain_[f]) != buf.size())
      throw koralib::IoError(fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
  }
  void flush() {
    if (formats_[JSONS]) put(JSONS, json_buf_);
    if (formats_[JSONS_XZ]) put(JSONS_XZ, json_buf_);
    if (formats_[MSGPACK]) put(MSGPACK, msgpack_buf_);
    if (formats_[MSGPACK_XZ]) put(MSGPACK_XZ, msgpack_buf_);
    if (formats_[DAT]) put(DAT, dat_buf_);
    json_buf_.clear();
    msgpack_buf_.clear();
    dat_buf_.clear();
  }

  Formats formats_;
  const koralib::Map& ids_;
  LocalTimes& times_;
  std::array<FILE*, FORMAT_COUNT> plain_{};
  std::array<std::string, FORMAT_COUNT> names_;
  std::array<std::unique_ptr<koralib::utils::XzFileWriter>, FORMAT_COUNT> xz_;
  bool json_ = false, msgpack_ = false;
  std::string json_buf_, msgpack_buf_, dat_buf_;
  std::optional<koralib::signals::LocalDateTime> prev_dt_;
  long records_ = 0;
};

// The file of a live run in each of its plain formats, growing in place as the recorder's does.
// Records collect until flush, which hands each format's complete records to the system in one
// write: a reader following the file finds whole records and at most one incomplete one at its
// end.
class LiveFile {
 public:
  LiveFile(const std::string& stem, const Formats& formats) {
    for (int f : {JSONS, MSGPACK}) {
      if (!formats[f]) continue;
      names_[f] = stem + "." + FORMAT_NAMES[f];
      fds_[f] = ::open(names_[f].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fds_[f] < 0)
        throw koralib::IoError(fmt::format("cannot open {}: {}", names_[f], std::strerror(errno)));
    }
  }
  ~LiveFile() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  LiveFile(const LiveFile&) = delete;
  LiveFile& operator=(const LiveFile&) = delete;

  void record(const koralib::Map& rec) {
    if (fds_[JSONS] >= 0) koralib::utils::append_jsons_line(bufs_[JSONS], rec);
    if (fds_[MSGPACK] >= 0) koralib::utils::append_msgpack(bufs_[MSGPACK], rec);
    ++records_;
  }
  size_t pending() const { return bufs_[JSONS].size() + bufs_[MSGPACK].size(); }
  void flush() {
    for (int f : {JSONS, MSGPACK}) {
      std::string& buf = bufs_[f];
      size_t done = 0;
      while (done < buf.size()) {
        ssize_t n = ::write(fds_[f], buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          throw koralib::IoError(
              fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
        done += static_cast<size_t>(n);
      }
      buf.clear();
    }
  }
  void close() {
    flush();
    for (int f : {JSONS, MSGPACK}) {
      if (fds_[f] < 0) continue;
      int rc = ::close(fds_[f]);
      fds_[f] = -1;
      if (rc != 0)
        throw koralib::IoError(fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
    }
  }
  long records() const { return records_; }
  // The names of the files, for messages.
  std::string names() const {
    std::string out;
    for (int f : {JSONS, MSGPACK})
      if (!names_[f].empty()) out += (out.empty() ? "" : " and ") + names_[f];
    return out;
  }

 private:
  std::array<int, FORMAT_COUNT> fds_{-1, -1, -1, -1, -1};
  std::array<std::string, FORMAT_COUNT> names_, bufs_;
  long records_ = 0;
};

// --------------------------------------------------------------------------- arguments

struct Options {
  std::string dir;
  Tick span = 0, end = 0, file_length = 0;  // 0: one file
  bool span_given = false;
  bool live = false;
  Tick duration = 0;             // with live: 0 until a signal
  std::vector<Formats> formats;  // newest file first; the last holds for the rest
  std::string name;
  uint64_t seed = 1;
  uint32_t xz_preset = 6;
};

// "3h", "90m", "2d", "1w", "45s": ticks.
Tick parse_duration(const std::string& opt, const std::string& text) {
  static const std::map<char, double> UNITS = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  auto bad = [&] {
    return UsageError(fmt::format(
        "{}: expected a positive number and a unit s, m, h, d or w (such as 3h), got '{}'", opt,
        text));
  };
  if (text.size() < 2 || !UNITS.count(text.back())) throw bad();
  std::string num = text.substr(0, text.size() - 1);
  if (num.find_first_not_of("0123456789.") != std::string::npos || num.front() == '.') throw bad();
  size_t pos = 0;
  double v;
  try {
    v = std::stod(num, &pos);
  } catch (const std::exception&) {
    throw bad();
  }
  if (pos != num.size()) throw bad();
  double ticks = v * UNITS.at(text.back()) * TICKS_PER_S;
  if (!(ticks >= TICKS_PER_S) || ticks > 1e12) throw bad();
  return std::llround(ticks);
}

Tick parse_end(const std::string& text) {
  auto bad = [&] {
    return UsageError(
        fmt::format("--end: expected seconds since the epoch or a local date-time YYYY-MM-DD "
                    "HH:MM[:SS], got '{}'",
                    text));
  };
  if (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos) {
    size_t pos = 0;
    double v;
    try {
      v = std::stod(text, &pos);
    } catch (const std::exception&) {
      throw bad();
    }
    if (pos != text.size() || !(v > 0) || v > 1e11) throw bad();
    return std::llround(v * TICKS_PER_S);
  }
  koralib::signals::LocalDateTime dt;
  char sep = 0;
  int n = 0, len = 0;
  dt.second = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &dt.year, &dt.month, &dt.day, &sep,
                  &dt.hour, &dt.minute, &len) != 6 ||
      (sep != ' ' && sep != 'T'))
    throw bad();
  n = len;
  if (static_cast<size_t>(n) < text.size()) {
    if (std::sscanf(text.c_str() + n, ":%2d%n", &dt.second, &len) != 1 ||
        static_cast<size_t>(n + len) != text.size())
      throw bad();
  }
  if (dt.year < 1971) throw bad();
  try {
    koralib::signals::check_date_time(dt);
    return std::llround(koralib::signals::local_to_epoch(dt) * TICKS_PER_S);
  } catch (const koralib::KoraError&) {
    throw bad();
  }
}

std::vector<Formats> parse_formats(const std::string& text) {
  std::vector<Formats> out;
  auto bad = [&](const std::string& why) {
    return UsageError(
        fmt::format("--formats: {} in '{}' (formats: jsons, jsons.xz, msgpack, "
                    "msgpack.xz, dat, all; + joins, , separates files)",
                    why, text));
  };
  size_t i = 0;
  while (true) {
    size_t j = text.find(',', i);
    std::string entry = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    Formats fs{};
    size_t a = 0;
    while (true) {
      size_t b = entry.find('+', a);
      std::string name = entry.substr(a, b == std::string::npos ? std::string::npos : b - a);
      if (name.empty()) throw bad("an empty format");
      if (name == "all") {
        fs.fill(true);
      } else {
        auto it = std::find(std::begin(FORMAT_NAMES), std::end(FORMAT_NAMES), name);
        if (it == std::end(FORMAT_NAMES)) throw bad(fmt::format("unknown format '{}'", name));
        fs[it - std::begin(FORMAT_NAMES)] = true;
      }
      if (b == std::string::npos) break;
      a = b + 1;
    }
    out.push_back(fs);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

uint64_t parse_seed(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(fmt::format("--seed: expected a whole number of 0 or more, got '{}'", text));
  return std::stoull(text);
}

std::string text_arg(const std::map<std::string, docopt::value>& a, const std::string& k) {
  auto it = a.find(k);
  return it != a.end() && it->second && it->second.isString() ? it->second.asString()
                                                              : std::string();
}

Options parse_options(const std::map<std::string, docopt::value>& a) {
  Options o;
  o.dir = text_arg(a, "<dir>");
  if (o.dir.empty()) throw UsageError("<dir>: an output directory is needed");
  std::string span = text_arg(a, "--span");
  o.span_given = !span.empty();
  o.span = parse_duration("--span", o.span_given ? span : "3h");
  auto flag = a.find("--live");
  o.live = flag != a.end() && flag->second && flag->second.isBool() && flag->second.asBool();
  std::string duration = text_arg(a, "--duration");
  if (!duration.empty()) {
    if (!o.live) throw UsageError("--duration: only with --live");
    o.duration = parse_duration("--duration", duration);
  }
  std::string end = text_arg(a, "--end");
  if (o.live && !end.empty())
    throw UsageError("--end: not with --live, which records up to the present");
  if (end.empty()) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    o.end = (now / 3600 * 3600) * TICKS_PER_S;
  } else {
    o.end = parse_end(end);
  }
  std::string fl = text_arg(a, "--file-length");
  o.file_length = fl == "all" ? 0 : parse_duration("--file-length", fl);
  o.formats = parse_formats(text_arg(a, "--formats"));
  o.name = text_arg(a, "--name");
  if (o.name.empty() || o.name.find('/') != std::string::npos)
    throw UsageError(fmt::format("--name: expected a file name without '/', got '{}'", o.name));
  o.seed = parse_seed(text_arg(a, "--seed"));
  std::string preset = text_arg(a, "--xz-preset");
  if (preset.size() != 1 || preset[0] < '0' || preset[0] > '9')
    throw UsageError(fmt::format("--xz-preset: expected a level 0 to 9, got '{}'", preset));
  o.xz_preset = static_cast<uint32_t>(preset[0] - '0');
  if (o.end - o.span <= 3600 * TICKS_PER_S) throw UsageError("--span reaches back before 1970");
  if (o.live) {
    // A file that grows in place: the plain formats only, the one file now being written.
    bool plain = o.formats.size() == 1 && (o.formats[0][JSONS] || o.formats[0][MSGPACK]);
    for (int f : {JSONS_XZ, MSGPACK_XZ, DAT}) plain = plain && !o.formats[0][f];
    if (!plain)
      throw UsageError(
          fmt::format("--formats: --live writes jsons, msgpack or jsons+msgpack, got '{}'",
                      text_arg(a, "--formats")));
    if (!o.file_length && !o.span_given)
      throw UsageError("--file-length=all: --live then needs --span, the time before now");
  }
  return o;
}

// The name of the file that begins at `from` (--name's codes filled in), without its suffix.
std::string file_name(const Options& o, Tick from) {
  std::time_t tt = static_cast<std::time_t>(from / TICKS_PER_S);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[512];
  size_t k = std::strftime(buf, sizeof buf, o.name.c_str(), &tm);
  if (k == 0) throw UsageError(fmt::format("--name: '{}' gives an empty file name", o.name));
  std::string name(buf, k);
  if (name.find('/') != std::string::npos)
    throw UsageError(fmt::format("--name: '{}' gives a name with '/'", o.name));
  return name;
}

// The files of the run, oldest first, each with its formats and its name.
std::vector<FilePlan> plan_files(const Options& o) {
  Tick start = o.end - o.span;
  Tick len = o.file_length ? o.file_length : o.span;
  Tick n = (o.span + len - 1) / len;
  if (n > 100000)
    throw UsageError(fmt::format("--file-length: {} files would be written; at most 100000", n));
  std::vector<FilePlan> plans;
  std::set<std::string> names;
  for (Tick i = 0; i < n; ++i) {
    FilePlan p;
    p.from = start + i * len;
    p.to = std::min(o.end, p.from + len);
    size_t from_newest = static_cast<size_t>(n - 1 - i);
    p.formats = o.formats[std::min(from_newest, o.formats.size() - 1)];
    std::string name = file_name(o, p.from);
    if (!names.insert(name).second)
      throw UsageError(fmt::format(
          "--name: '{}' gives two files the same name {}; add time codes or use --file-length=all",
          o.name, name));
    p.stem = (std::filesystem::path(o.dir) / name).string();
    plans.push_back(std::move(p));
  }
  return plans;
}

// --------------------------------------------------------------------------- the run

struct Summary {
  size_t files = 0;
  long records = 0;
  int batches = 0;
  Tick span = 0;  // the time recorded
};

// The plant and its recorder: every cycle's samples turned into records by the library's
// record generation, with the recorder's per-signal state kept between cycles.
class Recorder {
 public:
  // The plant starts at `warm`; its first cycle is the one after.
  Recorder(uint64_t seed, Tick warm) : plant_(seed, warm), seed_(seed) {
    using namespace koralib;
    // The names in the order of the cycle's records: inputs, outputs, analog inputs.
    char buf[32];
    for (int i = 1; i <= DI_COUNT; ++i)
      names_.push_back((std::snprintf(buf, sizeof buf, "IORSH_DI_%03d", i), buf));
    for (int i = 1; i <= DO_COUNT; ++i)
      names_.push_back((std::snprintf(buf, sizeof buf, "IORSH_DO_%03d", i), buf));
    for (int i = 0; i < AI_COUNT; ++i)
      names_.push_back((std::snprintf(buf, sizeof buf, "IORSH_AI_%02d", i), buf));
    n_digital_ = names_.size() - AI_COUNT;
    now_.resize(names_.size());
    before_.resize(names_.size());
    for (size_t j = 0; j < names_.size(); ++j) {
      every_io_.push_back(names_[j], int64_t{0});
      if (j >= n_digital_) analog_io_.push_back(names_[j], int64_t{0});
    }
    for (auto& e : every_io_) every_slots_.push_back(&std::get<int64_t>(e.second.variant()));
    for (auto& e : analog_io_) analog_slots_.push_back(&std::get<int64_t>(e.second.variant()));

    sample(plant_.io());
    double t0 = static_cast<double>(warm) / TICKS_PER_S;
    for (size_t j = 0; j < names_.size(); ++j) {
      const std::string& k = names_[j];
      Value v = now_[j];
      ids_.push_back(k, static_cast<int64_t>(j + 1));
      if (signals::is_analog(k)) {
        aggregated_.insert(k);
        aggregated_keys_.push_back(k);
        // The window of the first sample alone; from the next cycle on, the rules take over.
        state_[k] = signals::first_window(v, INTERVAL_MIN, t0);
      } else {
        state_[k];
      }
    }
  }

  // Simulates the next cycle and hands its records to `out` when `out` is set; `forced`
  // records every signal (a file's first cycle).
  void cycle(bool forced, const std::function<void(const koralib::Map&)>* out) {
    plant_.step();
    sample(plant_.io());
    double t = static_cast<double>(plant_.now()) / TICKS_PER_S;
    const koralib::Map& io = cycle_io(forced || first_);
    first_ = false;
    koralib::signals::CycleRecords cycle(t, io, state_, aggregated_, INTERVAL_MIN, INTERVAL_MAX,
                                         forced);
    while (cycle.next(rec_))
      if (out) (*out)(*rec_.map_if());
  }

  // The header of a file that begins at the cycle `tick`.
  koralib::Map header(Tick tick) const {
    return koralib::Map{{"type", "header"},
                        {"t", static_cast<double>(tick) / TICKS_PER_S},
                        {"aggregated_keys", aggregated_keys_},
                        {"source", "simulate_plant"},
                        {"seed", static_cast<int64_t>(seed_)}};
  }
  static koralib::Map footer(Tick tick) {
    return koralib::Map{{"type", "footer"}, {"t", static_cast<double>(tick) / TICKS_PER_S}};
  }

  Tick tick() const { return plant_.now(); }  // of the last cycle
  const koralib::Map& ids() const { return ids_; }
  int batches() const { return plant_.batches_discharged(); }

 private:
  void sample(const Io& x) {
    size_t j = 0;
    for (int i = 1; i <= DI_COUNT; ++i) now_[j++] = x.di[i];
    for (int i = 1; i <= DO_COUNT; ++i) now_[j++] = x.out[i];
    for (int i = 0; i < AI_COUNT; ++i) now_[j++] = x.ai[i];
  }
  // The samples of a cycle. A digital sample equal to the one before gives no record and
  // leaves its state as it was, so an ordinary cycle hands generate_records the analog inputs
  // and the digital channels that changed: the same records for a seventh of the work. The
  // first cycle and a file's forced cycle hand it every signal. The maps of every signal and
  // of the analog inputs alone keep their entries; only their values change.
  const koralib::Map& cycle_io(bool every) {
    bool changed = false;
    if (every)
      for (size_t j = 0; j < names_.size(); ++j) *every_slots_[j] = now_[j];
    for (size_t j = 0; j < AI_COUNT; ++j) *analog_slots_[j] = now_[n_digital_ + j];
    for (size_t j = 0; j < n_digital_ && !changed; ++j) changed = now_[j] != before_[j];
    const koralib::Map* io = &analog_io_;
    if (every) {
      io = &every_io_;
    } else if (changed) {
      changed_io_.clear();
      for (size_t j = 0; j < names_.size(); ++j)
        if (j >= n_digital_ || now_[j] != before_[j]) changed_io_.push_back(names_[j], now_[j]);
      io = &changed_io_;
    }
    before_ = now_;
    return *io;
  }

  Plant plant_;
  uint64_t seed_;
  bool first_ = true;
  std::vector<std::string> names_;
  size_t n_digital_ = 0;
  std::vector<int64_t> now_, before_;
  koralib::Map every_io_, analog_io_, changed_io_;
  std::vector<int64_t*> every_slots_, analog_slots_;
  koralib::signals::KeySet aggregated_;
  koralib::List aggregated_keys_;
  koralib::Map ids_;
  koralib::signals::State state_;
  koralib::Value rec_;
};

Summary run(const Options& o) {
  std::vector<FilePlan> plans = plan_files(o);
  std::filesystem::create_directories(o.dir);

  const Tick start = o.end - o.span;
  const Tick warm = start - WARM_UP;
  Recorder recorder(o.seed, warm);

  Temps temps;
  LocalTimes times;
  Summary sum;
  size_t fi = 0;
  std::unique_ptr<FileSet> file;
  const std::function<void(const koralib::Map&)> to_file = [&](const koralib::Map& rec) {
    file->record(rec);
  };
  for (Tick tick = warm + 1; tick < o.end; ++tick) {
    bool begins = fi < plans.size() && tick == plans[fi].from;
    if (begins) {
      file = std::make_unique<FileSet>(plans[fi], o.xz_preset, temps, recorder.ids(), times);
      file->record(recorder.header(tick));
    }
    // A file begins with a record of every signal.
    recorder.cycle(begins, file ? &to_file : nullptr);
    if (file && tick + 1 == plans[fi].to) {
      file->record(Recorder::footer(plans[fi].to));
      file->finish();
      sum.records += file->records();
      file.reset();
      ++fi;
    }
  }
  temps.commit();
  sum.files = plans.size();
  sum.batches = recorder.batches();
  sum.span = o.span;
  return sum;
}

volatile std::sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int) { stop_signal = 1; }

// The recorder at work now: the present file so far at once, then each cycle when the clock
// reaches its time, appended in one write, until a signal or --duration ends the file.
Summary run_live(const Options& o) {
  using namespace std::chrono;
  constexpr int64_t NS_PER_TICK = 1'000'000'000 / TICKS_PER_S;
  // The present on both clocks at once. Cycles are due on the steady clock, each counted from
  // this origin rather than from the one before, so that waiting never adds up to a drift, and
  // a cycle late through a busy machine is caught up at once.
  const int64_t ns0 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const auto steady0 = steady_clock::now();
  auto due = [&](Tick tick) { return steady0 + nanoseconds(tick * NS_PER_TICK - ns0); };
  const Tick now = ns0 / NS_PER_TICK;
  const Tick start = o.span_given ? now - o.span : now - now % o.file_length;
  const Tick stop = o.duration ? now + o.duration : INT64_MAX;
  const Tick warm = start - WARM_UP;

  std::string stem = (std::filesystem::path(o.dir) / file_name(o, start)).string();
  std::filesystem::create_directories(o.dir);
  LiveFile file(stem, o.formats[0]);
  Recorder recorder(o.seed, warm);
  const std::function<void(const koralib::Map&)> to_file = [&](const koralib::Map& rec) {
    file.record(rec);
  };

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  bool live = false;
  Tick tick = warm + 1;
  // A signal ends the file once it has begun, so that it always has its header.
  auto stopped = [&] { return stop_signal && tick > start; };
  for (; tick < stop && !stopped(); ++tick) {
    if (steady_clock::now() < due(tick)) {
      file.flush();
      if (!live) {
        live = true;
        std::printf(
            "simulate_plant: %s: written up to now, live from here (SIGINT or SIGTERM ends it)\n",
            file.names().c_str());
        std::fflush(stdout);
      }
      std::this_thread::sleep_until(due(tick));
      if (stopped()) break;
    }
    // The file's first cycle records every signal.
    bool begins = tick == start;
    if (begins) file.record(recorder.header(tick));
    recorder.cycle(begins, tick >= start ? &to_file : nullptr);
    if (file.pending() >= (4u << 20)) file.flush();
  }
  // The footer at the end of the last cycle's 100 ms, once the clock has got there.
  file.flush();
  std::this_thread::sleep_until(due(tick));
  file.record(Recorder::footer(tick));
  file.close();

  Summary sum;
  sum.files = 1;
  sum.records = file.records();
  sum.batches = recorder.batches();
  sum.span = tick - start;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, docopt::value> args;
  try {
    args = docopt::docopt_parse(USAGE, {argv + 1, argv + argc}, true, false, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::fputs(USAGE, stdout);
    return 0;
  } catch (const docopt::DocoptLanguageError& e) {
    std::fprintf(stderr, "simulate_plant: usage text error: %s\n", e.what());
    return 2;
  } catch (const docopt::DocoptArgumentError& e) {
    std::fprintf(stderr, "simulate_plant: %s\n", e.what());
    std::fprintf(stderr, "usage: simulate_plant [options] <dir>   (simulate_plant --help)\n");
    return 2;
  }
  try {
    Options o = parse_options(args);
    auto t0 = std::chrono::steady_clock::now();
    Summary s = o.live ? run_live(o) : run(o);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("simulate_plant: %zu file(s) of %.4g h in %s: %d batches, %ld records, %.2f s\n",
                s.files, static_cast<double>(s.span) / TICKS_PER_S / 3600, o.dir.c_str(), s.batches,
                s.records, secs);
    return 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "simulate_plant: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simulate_plant: %s\n", e.what());
    return 1;
  }
}
