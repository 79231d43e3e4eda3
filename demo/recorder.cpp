#include "recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "koralib/core/value.h"
#include "koralib/signals/generate.h"
#include "plant.h"

namespace demo {

namespace {

constexpr double INTERVAL_MIN = 1.0, INTERVAL_MAX = 60.0;
// The plant starts this long before a recording, so that it is at work when the file begins.
constexpr Tick WARM_UP = TICKS_PER_S * 15 * 60;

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

// When cement silo 1 bridges: a few hours of each of o.bridging days of the span (counted
// from its start; a span shorter than a day is one), the days drawn at random from numbers of
// their own, apart from the plant's.
std::vector<std::pair<Tick, Tick>> bridging_spans(const Options& o) {
  constexpr Tick DAY = TICKS_PER_S * 86400;
  const Tick start = o.end - o.span;
  Tick days = std::max<Tick>(1, o.span / DAY);
  std::vector<Tick> pick(static_cast<size_t>(days));
  for (Tick d = 0; d < days; ++d) pick[static_cast<size_t>(d)] = d;
  Rng rng(o.seed ^ 0xB81D6EULL);
  size_t n = std::min(pick.size(), static_cast<size_t>(o.bridging));
  std::vector<std::pair<Tick, Tick>> spans;
  for (size_t i = 0; i < n; ++i) {
    std::swap(pick[i], pick[i + rng.next() % (pick.size() - i)]);
    Tick from = start + pick[i] * DAY, to = std::min(o.end, from + DAY);
    Tick len = std::min(to - from, rng.ticks(2 * 3600, 5 * 3600));
    from += static_cast<Tick>(rng.unit() * static_cast<double>(to - from - len));
    spans.emplace_back(from, from + len);
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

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
    for (size_t j = n_digital_; j < names_.size(); ++j)
      if (is_scale(j)) {
        scales_io_.push_back(names_[j], int64_t{0});
        scale_index_.push_back(j);
      }
    for (auto& e : scales_io_) scale_slots_.push_back(&std::get<int64_t>(e.second.variant()));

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

  Plant& plant() { return plant_; }

  // The digital channels and the scales' analog inputs alone (an archive of months that a
  // demo can afford, which still holds every dosing), or every signal again: the other analog
  // inputs then start new windows, the scales' go on.
  void partial(bool on) {
    if (on == partial_) return;
    partial_ = on;
    if (on) return;
    double t = static_cast<double>(plant_.now()) / TICKS_PER_S;
    for (size_t j = n_digital_; j < names_.size(); ++j)
      if (!is_scale(j))
        state_[names_[j]] =
            koralib::signals::first_window(koralib::Value(now_[j]), INTERVAL_MIN, t);
  }

  // Simulates the next cycle and hands its records to `out` when `out` is set; `forced`
  // records every signal (a file's first cycle).
  void cycle(bool forced, const std::function<void(const koralib::Map&)>* out) {
    plant_.step();
    sample(plant_.io());
    double t = static_cast<double>(plant_.now()) / TICKS_PER_S;
    const koralib::Map& io = partial_ ? partial_io(forced || first_) : cycle_io(forced || first_);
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

  // The scales' analog inputs and the digital channels that changed, or all of those; as in
  // cycle_io, a cycle without a change hands on a map whose values alone change.
  const koralib::Map& partial_io(bool every) {
    bool changed = every;
    for (size_t j = 0; j < n_digital_ && !changed; ++j) changed = now_[j] != before_[j];
    const koralib::Map* io = &scales_io_;
    if (changed) {
      changed_io_.clear();
      for (size_t j = 0; j < names_.size(); ++j)
        if (j < n_digital_ ? every || now_[j] != before_[j] : is_scale(j))
          changed_io_.push_back(names_[j], now_[j]);
      io = &changed_io_;
    } else {
      for (size_t i = 0; i < scale_slots_.size(); ++i) *scale_slots_[i] = now_[scale_index_[i]];
    }
    before_ = now_;
    return *io;
  }

  bool is_scale(size_t j) const {
    if (j < n_digital_) return false;
    int ai = static_cast<int>(j - n_digital_);
    return ai == A_AGG_SCALE || ai == A_CEM_SCALE || ai == A_WTR_SCALE || ai == A_ADM_SCALE;
  }

  Plant plant_;
  uint64_t seed_;
  bool first_ = true;
  bool partial_ = false;
  std::vector<std::string> names_;
  size_t n_digital_ = 0;
  std::vector<int64_t> now_, before_;
  koralib::Map every_io_, analog_io_, scales_io_, changed_io_;
  std::vector<int64_t*> every_slots_, analog_slots_, scale_slots_;
  std::vector<size_t> scale_index_;
  koralib::signals::KeySet aggregated_;
  koralib::List aggregated_keys_;
  koralib::Map ids_;
  koralib::signals::State state_;
  koralib::Value rec_;
};

volatile std::sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int) { stop_signal = 1; }

}  // namespace

Summary run(const Options& o) {
  std::vector<FilePlan> plans = plan_files(o);
  std::filesystem::create_directories(o.dir);

  const Tick start = o.end - o.span;
  const Tick warm = start - WARM_UP;
  Recorder recorder(o.seed, warm);
  if (o.wear) recorder.plant().wear(o.wear_from >= 0 ? o.wear_from : start, 0.04, 1.0 / 30);
  if (o.bridging) recorder.plant().bridging(bridging_spans(o), 0.25);
  const Tick full_from = o.full_last ? o.end - o.full_last : warm;
  recorder.partial(full_from > warm);

  Temps temps;
  LocalTimes times;
  Summary sum;
  size_t fi = 0;
  std::unique_ptr<FileSet> file;
  const std::function<void(const koralib::Map&)> to_file = [&](const koralib::Map& rec) {
    file->record(rec);
  };
  for (Tick tick = warm + 1; tick < o.end; ++tick) {
    if (tick == full_from) recorder.partial(false);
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

}  // namespace demo
