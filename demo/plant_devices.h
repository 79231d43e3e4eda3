// The plant's devices: weigh hoppers on their load cells, command outputs moving gates and
// valves with their "closed" inputs following, feeders dosing into a scale, the doser that
// runs a list of feeders coarse then fine, and a hopper's discharge.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "plant_io.h"

namespace demo {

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
  // Wear: the device moves this much slower than new (1: as new).
  double slow = 1;
  // A worn limit switch: each opening, by this chance, its input does not follow at all.
  double miss_chance = 0;
  bool missing = false;  // the last opening's input does not follow (decided at each opening)

  void step(Io& io, Rng& rng, Tick now) {
    bool cmd = io.out[out] != 0;
    if (cmd == open) {
      due = -1;  // the command came back before the device moved
    } else if (due < 0) {
      due = now + (cmd && late > 0 ? rng.ticks(late - 0.3, late + 0.3)
                                   : rng.ticks(lag_lo * slow, lag_hi * slow));
      if (cmd) late = 0;
      if (cmd && miss_chance > 0) missing = rng.unit() < miss_chance;
    } else if (now >= due) {
      open = cmd;
      due = -1;
    }
    if (fb) io.di[fb] = open && !missing ? 0 : 1;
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
  double choke = 1;             // the share of it that gets through (1: all; a bridge: less)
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

}  // namespace demo
