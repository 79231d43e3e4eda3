// The plant's mixer and its motor, the devices' answers to their commands, the flows of
// material between scales, skip and mixer, and the samples the control reads.
#include <algorithm>
#include <array>
#include <cmath>

#include "plant.h"

namespace demo {

namespace {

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

}  // namespace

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
      want = (f.fast ? (io_.out[f.fast] ? f.coarse : f.fine) : f.coarse) * f.factor * f.choke;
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

}  // namespace demo
