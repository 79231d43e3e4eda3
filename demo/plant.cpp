// The plant's orders and its dosing units: aggregates into the weigh hopper and the skip,
// cement, admixtures and water into their scales, each taking the next batch once it is free.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "plant.h"

namespace demo {

namespace {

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

}  // namespace

Plant::Plant(uint64_t seed, Tick now)
    : rng_(seed), now_(now), order_at_(now), idle_since_(now), bridging_rng_(~seed) {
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

void Plant::wear(Tick from, double per_week, double miss_chance) {
  worn_ = true;
  wear_from_ = from;
  wear_per_week_ = per_week;
  cem_f_[0].gate.miss_chance = miss_chance;
}

void Plant::bridging(std::vector<std::pair<Tick, Tick>> spans, double chance) {
  bridging_ = std::move(spans);
  bridging_chance_ = chance;
}

void Plant::step() {
  ++now_;
  if (worn_)
    agg_f_[1].gate.slow =
        1 + wear_per_week_ * static_cast<double>(std::max<Tick>(0, now_ - wear_from_)) /
                static_cast<double>(TICKS_PER_S * 7 * 86400);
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
      Feeder& f = cem_f_[b->cem_silo];
      f.choke = 1;
      if (&f == &cem_f_[0] && !bridging_.empty()) {
        bool in = std::any_of(bridging_.begin(), bridging_.end(),
                              [&](const auto& s) { return now_ >= s.first && now_ < s.second; });
        if (in && bridging_rng_.chance(bridging_chance_))
          f.choke = bridging_rng_.uniform(0.25, 0.35);
      }
      cem_d_.start({{&f, b->cem}});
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

}  // namespace demo
