// The demo plant at work, one 100 ms cycle at a time, and what its control reads of it. The
// plant is the one of demo/korasys/set: four aggregate bins dosing coarse and fine into a
// weigh hopper that empties into a skip, two cement screws into the cement scale, a water
// inlet and two admixture pumps into their scales, the admixture scale emptying (and rinsed)
// into the water scale, the skip tipping and the cement and water scales discharging into a
// twin-shaft mixer whose load shows the consistency, correction water through a flowmeter,
// the mixer discharging through its door down a vibrated chute. Every command output moves
// its device after a delay of its own, and the device's "closed" input follows; the water
// scale's discharge valve answers about 4 s late in every seventh batch. plant.cpp holds the
// orders and the dosing units, plant_physics.cpp the mixer, the devices' answers, the flows
// of material and the readings.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "plant_devices.h"
#include "plant_io.h"

namespace demo {

struct Batch {
  int number = 0;                    // since the start of the simulation, from 1
  bool first = false, last = false;  // of its order
  double agg[4] = {}, cem = 0, water = 0, adm[2] = {};
  int cem_silo = 0;
  double consistency = 0;
  double mixing = 0;
  double stiffness = 1;  // how much stiffer than expected the materials make it
};

class Plant {
 public:
  Plant(uint64_t seed, Tick now);
  // One sample cycle, 100 ms after the last one.
  void step();
  // Wear from `from` on: the gate of aggregate silo 2 answers `per_week` slower each week (0.04:
  // 4 % a week), and the closed input of cement silo 1 now and then does not follow an opening
  // at all (`miss_chance` of them).
  void wear(Tick from, double per_week, double miss_chance);
  // Within each of `spans` (from, to), cement silo 1 bridges now and then: the cement arches
  // over its outlet, and by `chance` a dosing gets only about a third of its flow through.
  void bridging(std::vector<std::pair<Tick, Tick>> spans, double chance);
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

  // Wear.
  bool worn_ = false;
  Tick wear_from_ = 0;
  double wear_per_week_ = 0;

  // Bridging, drawn from numbers of its own so that a plant without it stays the same.
  std::vector<std::pair<Tick, Tick>> bridging_;
  double bridging_chance_ = 0;
  Rng bridging_rng_;

  // Sands.
  std::array<double, 2> moisture_{4.0, 5.0}, moisture_mean_{4.0, 5.0};
};

}  // namespace demo
