// Writes the demo plant's recordings: a few hours of batches of a small concrete plant, as a
// recorder would (header, change records for digital channels, one-second range records for
// analog channels, footer), one file per hour, ending about now.
//
// Usage: gen_demo <dir> [hours] [end_time]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "koralib/core/text.h"
#include "koralib/core/value.h"

using koralib::Map;
using koralib::Value;

namespace {

// One output line in memory: `m` is what gets written, and `t` repeats its "t" so the final sort
// need not look inside the map.
struct Rec {
  double t;
  Map m;
};

class Plant {
 public:
  // The seed is fixed, so the same hours and end time repeat the same random draws, as long as the
  // calls to `noise` and `uniform` keep their order.
  explicit Plant(double t0) : rng_(4711), t0_(t0) {}

  // Digital channels: record a change with its previous value and time.
  void set_digital(const std::string& k, int v, double t) {
    // A key seen for the first time gets an entry with `known` false. Its first call therefore
    // records even a 0, with null previous fields and reason "forced". Calls for one key must come
    // in time order, because "t_prev" is taken from the call before, not from the sorted list.
    auto& s = dig_[k];
    if (s.known && s.v == v) return;
    Map m{{"type", "value_integer"}, {"k", k}, {"v", v},
          {"v_prev", s.known ? Value(s.v) : Value()}, {"t", t},
          {"t_prev", s.known ? Value(s.t) : Value()}, {"reason", s.known ? "change" : "forced"}};
    // Only after the map is built, since it reads the old value and time through the same
    // reference.
    s = {true, v, t};
    recs.push_back({t, std::move(m)});
  }

  // Analog channels: one range record per second over the samples of that second.
  void analog_window(const std::string& k, double t_open, double t_close,
                     const std::vector<double>& samples) {
    // Needs at least one sample; main passes ten.
    double mn = samples[0], mx = samples[0], sum = 0;
    for (double s : samples) {
      mn = std::min(mn, s);
      mx = std::max(mx, s);
      sum += s;
    }
    auto avg = std::lround(sum / static_cast<double>(samples.size()));
    Map m{{"type", "range_integer"}, {"k", k}, {"min", static_cast<long>(std::lround(mn))},
          {"max", static_cast<long>(std::lround(mx))}, {"avg", static_cast<long>(avg)},
          {"t", t_close}, {"t_prev", t_open}, {"reason", "timeout"}};
    recs.push_back({t_close, std::move(m)});
  }

  double noise(double sd) { return std::normal_distribution<double>(0, sd)(rng_); }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  std::vector<Rec> recs;

 private:
  struct Dig {
    bool known = false;
    int v = 0;
    double t = 0;
  };
  std::map<std::string, Dig> dig_;
  std::mt19937 rng_;
  double t0_;
};

// A pulse on a command output and, after a delay, on its feedback input.
void valve(Plant& p, const std::string& out, const std::string& in, double t_on, double t_off,
           double lag) {
  // The input falls faster than it rises: with a lag of 0.8 s it follows the opening after 0.8 s
  // and the closing after 0.56 s. An empty `in` leaves just the two output changes.
  p.set_digital(out, 1, t_on);
  if (!in.empty()) p.set_digital(in, 1, t_on + lag);
  p.set_digital(out, 0, t_off);
  if (!in.empty()) p.set_digital(in, 0, t_off + lag * 0.7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_demo <dir> [hours] [end_time]\n");
    return 2;
  }
  std::string dir = argv[1];
  int hours = argc > 2 ? std::stoi(argv[2]) : 3;
  // Seconds since the epoch. A given time is used as it is; the current time is cut to the full
  // hour, as 7384 would become 7200.
  double end = argc > 3 ? std::stod(argv[3])
                        : std::floor(std::chrono::duration<double>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() / 3600) * 3600;
  double start = end - hours * 3600.0;
  Plant p(start);

  const double cycle = 300;
  // Targets in raw counts of each scale for one batch.
  struct Batch {
    double t0, agg1, agg2, cem, water, water_lag;
  };
  std::vector<Batch> batches;
  // Starts lie 300 to 340 s apart, and a batch is planned only if its whole cycle ends before
  // `end`.
  for (double t = start + 20; t + cycle < end; t += cycle + p.uniform(0, 40)) {
    // Every seventh batch the water valve answers late: the kind of fault the viewer finds.
    double lag = batches.size() % 7 == 5 ? 4.2 : p.uniform(0.3, 0.6);
    batches.push_back({t, 2400 + p.noise(40), 3900 + p.noise(60), 3000 + p.noise(30),
                       3600 + p.noise(50), lag});
  }

  p.set_digital("IORSH_DI_001", 1, start);  // mixer running
  p.set_digital("IORSH_DO_001", 1, start);  // mixer start command
  for (const char* k : {"IORSH_DI_002", "IORSH_DI_003", "IORSH_DI_004", "IORSH_DI_005",
                        "IORSH_DI_006", "IORSH_DO_002", "IORSH_DO_003", "IORSH_DO_004",
                        "IORSH_DO_005", "IORSH_DO_006", "IORSH_DO_007"})
    p.set_digital(k, 0, start);
  p.set_digital("IORSH_DI_007", 1, start);  // scale empty

  // Analog signals are simulated at 10 Hz and aggregated per second.
  double agg = 0, cem = 0, wtr = 0, cons = 2000, temp = 600;
  size_t bi = 0;
  for (double sec = start; sec < end; sec += 1) {
    std::vector<double> s_agg, s_cem, s_wtr, s_cons, s_temp;
    for (int i = 0; i < 10; ++i) {
      double t = sec + i * 0.1;
      while (bi + 1 < batches.size() && t > batches[bi].t0 + cycle) ++bi;
      // Whenever this loop runs there is at least one hour, which has room for a batch, so the
      // index is valid.
      const Batch& b = batches[bi];
      // Negative before the first batch and in the pause between two, because `bi` moves on once a
      // cycle is over; the r < 0 branches keep the scales at zero there.
      double r = t - b.t0;  // time into the batch
      if (r >= 0 && r < 45) agg = std::min(b.agg1, b.agg1 * r / 40);
      else if (r >= 45 && r < 95) agg = std::min(b.agg1 + b.agg2, b.agg1 + b.agg2 * (r - 45) / 45);
      else if (r >= 100 && r < 112) agg = std::max(0.0, (b.agg1 + b.agg2) * (1 - (r - 100) / 10));
      else if (r >= 112 || r < 0) agg = 0;
      if (r >= 5 && r < 38) cem = std::min(b.cem, b.cem * (r - 5) / 30);
      else if (r >= 120 && r < 135) cem = std::max(0.0, b.cem * (1 - (r - 120) / 12));
      else if (r >= 135 || r < 0) cem = 0;
      // Filling takes 25 s from here and must be done before r = 40. With the late valve's 4.2 s
      // it runs from 14.2 to 39.2 s; a lag above 5 s would leave the scale short of its target.
      double w_start = 10 + b.water_lag;
      if (r >= w_start && r < 40) wtr = std::min(b.water, b.water * (r - w_start) / 25);
      else if (r >= 125 && r < 140) wtr = std::max(0.0, b.water * (1 - (r - 125) / 12));
      else if (r >= 140 || r < 0) wtr = 0;
      // Jumps to 5700 at 110 s and decays towards 1500: about 3045 at 170 s.
      double load = (r >= 110 && r < 260) ? 4200 * std::exp(-(r - 110) / 60) + 1500 : 0;
      // Moves 5 % of the gap per 0.1 s sample, so the signal trails the load by about 2 s instead
      // of jumping.
      cons += (2000 + load - cons) * 0.05;
      temp += (600 + 30 * std::sin((t - start) / 3600) - temp) * 0.001;
      // Noise goes on the sample only; added to the level itself it would build up.
      s_agg.push_back(agg + p.noise(3));
      s_cem.push_back(cem + p.noise(2));
      s_wtr.push_back(wtr + p.noise(2));
      s_cons.push_back(cons + p.noise(40));
      s_temp.push_back(temp + p.noise(1));
    }
    p.analog_window("IORSH_AI_00", sec, sec + 1, s_agg);
    p.analog_window("IORSH_AI_01", sec, sec + 1, s_cem);
    p.analog_window("IORSH_AI_02", sec, sec + 1, s_wtr);
    p.analog_window("IORSH_AI_03", sec, sec + 1, s_cons);
    p.analog_window("IORSH_AI_04", sec, sec + 1, s_temp);
  }
  // The switching times repeat the ramps above by hand, so a change to one needs the same change
  // in the other.
  for (const auto& b : batches) {
    valve(p, "IORSH_DO_005", "IORSH_DI_005", b.t0, b.t0 + 40, 0.8);
    valve(p, "IORSH_DO_006", "IORSH_DI_006", b.t0 + 45, b.t0 + 90, 0.8);
    valve(p, "IORSH_DO_003", "IORSH_DI_003", b.t0 + 5, b.t0 + 35, 0.4);
    // Both ends use the lag: at 4.2 s the command lasts from 10 to 39.2 s, and the input rises at
    // 14.2 s, just when the scale starts to fill.
    valve(p, "IORSH_DO_004", "IORSH_DI_004", b.t0 + 10, b.t0 + 35 + b.water_lag, b.water_lag);
    p.set_digital("IORSH_DI_007", 0, b.t0 + 1);
    valve(p, "IORSH_DO_007", "", b.t0 + 100, b.t0 + 115, 0);
    // The moment the simulated aggregate level is set to zero.
    p.set_digital("IORSH_DI_007", 1, b.t0 + 112);
    valve(p, "IORSH_DO_002", "IORSH_DI_002", b.t0 + 240, b.t0 + 262, 1.2);
  }
  // Digital records were appended after all analog ones, and the hourly split needs time order.
  // Stability keeps records of equal time in the order they were made.
  std::stable_sort(p.recs.begin(), p.recs.end(),
                   [](const Rec& a, const Rec& b) { return a.t < b.t; });

  std::filesystem::create_directories(dir);
  // Must name the same keys as the `analog_window` calls.
  koralib::List aggregated;
  for (const char* k : {"IORSH_AI_00", "IORSH_AI_01", "IORSH_AI_02", "IORSH_AI_03", "IORSH_AI_04"})
    aggregated.push_back(k);
  // Runs on across the hours, so no record is written twice.
  size_t ri = 0;
  for (int h = 0; h < hours; ++h) {
    double h0 = start + h * 3600.0, h1 = h0 + 3600;
    std::time_t tt = static_cast<std::time_t>(h0);
    std::tm tm{};
    // File names carry local time, while the times inside stay in epoch seconds.
    localtime_r(&tt, &tm);
    char name[64];
    std::strftime(name, sizeof name, "signals_%Y%m%d_%H%M%S.jsons", &tm);
    // Replaces a file of the same name from an earlier run.
    std::ofstream f(dir + "/" + name);
    std::string line;
    auto put = [&](const Value& v) {
      // `append_json` adds to the string, so the reused buffer has to be emptied first.
      line.clear();
      koralib::append_json(line, v);
      line += '\n';
      f << line;
    };
    put(Map{{"type", "header"}, {"t", h0}, {"aggregated_keys", aggregated}});
    while (ri < p.recs.size() && p.recs[ri].t < h1) put(p.recs[ri++].m);
    put(Map{{"type", "footer"}, {"t", h1}});
  }
  return 0;
}
