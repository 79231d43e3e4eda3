// Dosings: what every silo put on the scale under its weigh hopper, measured from the gate's
// command and the scale's weight. Each dosing: how long the gate was open (and how much of it
// coarse), the weight at the opening, at the cut and once the scale settled, so the amount
// dosed, the material still in flight after the cut and the flow.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/load_data.h"
#include "analysis/summary_pool.h"
#include "koralib/core/value.h"

namespace tracelens::dosings {

// A silo that doses onto a scale: its gate, its weigh hopper and the hopper's scale.
struct Feeder {
  std::string name;                    // the silo's node key
  std::string sig_open;                // the gate's command
  std::string sig_fast;                // the coarse flow's command, or empty
  std::string hopper;                  // the node it empties into
  std::string scale;                   // the hopper's scale node
  std::string weight;                  // the scale's analog input
  double coefficient = 1, offset = 0;  // the scale node's calibration
  double settle = 2;                   // seconds the scale takes to settle after a cut
  std::optional<double> tolerance;     // the scale node's
  // The commands whose rising edges are the scale's next event after a cut: the sig_open of
  // every node emptying into the hopper, and the hopper's own (its discharge).
  std::vector<std::string> events;
};

// The silos of a plant structure with a sig_open whose sink has a sig_open and a scale with a
// sig, in structure order.
std::vector<Feeder> feeders(const koralib::Map& structure);

// Every signal the measurement of `fs` reads.
std::vector<std::string> signals_of(const std::vector<Feeder>& fs);

struct Dosing {
  size_t feeder = 0;                          // index into the feeders
  double t = 0;                               // the gate's opening
  double duration = 0;                        // to the cut
  std::optional<double> coarse;               // seconds with the coarse flow on, within the opening
  std::optional<double> start, cut, settled;  // the weight at the opening, the cut, settled
  std::optional<double> dosed, in_flight, flow;
  bool interrupted = false;  // the scale's next event came before it had settled
  double t_settled = 0;      // when it settled: the cut plus the settle, or the next event
};

// A load's series by name: what the measurement reads.
struct Series {
  const SeriesMap& xdata;
  const SeriesMap& data;
};

// The dosings of every feeder whose opening lies in (from, to] (unbounded where not given),
// ordered by opening; `end`: the latest time of the data, after which nothing is known yet.
std::vector<Dosing> measure(const Series& s, const std::vector<Feeder>& fs,
                            std::optional<double> from, std::optional<double> to, double end);

// A summary of some values: median and 90th percentile as health takes them, and the largest.
struct Figures {
  std::optional<double> median, p90, max;
};

// One feeder in one local day or ISO week.
struct Row {
  size_t feeder = 0;
  std::string period;  // "YYYY-MM-DD" or "YYYY-Www"
  int64_t dosings = 0, interrupted = 0;
  double dosed = 0;        // over the dosings not interrupted that have it
  Figures in_flight;       // over those same dosings
  Figures flow, duration;  // over every dosing that has them
};

// Rows by feeder, then period, for the periods that hold a dosing.
std::vector<Row> summarise(const std::vector<Dosing>& ds, size_t feeders, bool by_week);

struct Options {
  std::optional<double> from, to;  // the openings in (from, to]
  bool strict = false;             // the first damage fails the run
  ProgressCallback progress;       // the share of the bytes read
  const std::atomic<bool>* cancel = nullptr;  // set: the run stops and fails
};

struct Result {
  std::vector<Dosing> dosings;
  std::vector<koralib::Damage> damages;
};

// The dosings in the recordings `files`, loaded as one. Fails as a load does, and when no file
// could be read.
Result scan(const std::vector<std::string>& files, const std::vector<Feeder>& fs,
            const Options& options);

// Over the archive: every file summarised on its own on every core, the summaries (the
// feeders' commands and the weights around each of their changes) kept in a cache keyed by the
// file's identity and by the structure fields the measurement uses, and measured in time order
// as one load.
struct ArchiveOptions {
  std::optional<double> from, to;  // the openings in (from, to]
  bool use_cache = true;
  std::string cache_dir;  // empty: default_cache_dir()
  // The same reading also writes each file's health summary into the health cache (empty:
  // health's default), so that a health scan after this one reads no recording again.
  bool fill_health_cache = false;
  std::string health_cache_dir;
  unsigned threads = 0;                                  // 0: one per core
  std::function<void(const scan::Progress&)> progress;  // called from the calling thread
  const std::atomic<bool>* cancel = nullptr;             // set: the run stops and fails
  // Set: each dosing is handed over, in time order, as soon as it is measured, and the result
  // keeps none (a long span in the memory of a few files).
  std::function<void(const Dosing&)> each;
};

struct ArchiveResult {
  std::vector<Dosing> dosings;
  std::vector<koralib::Damage> damages;
  size_t files = 0, files_read = 0;  // recordings, and those read (not found in the cache)
};

// Fails as health's scan does: when no file could be read, on a file that cannot be opened.
ArchiveResult scan_archive(const std::vector<std::string>& files, const std::vector<Feeder>& fs,
                           const ArchiveOptions& options);

// The dosings' cache: beside health's, $XDG_CACHE_HOME/tracelens/dosings or the like.
std::string default_cache_dir();

// Per feeder over a span of local days: the daily median of in-flight and of flow, and how much
// the in-flight grew (the last 7 days' median less the first 14 days' median, in kg).
struct Trend {
  size_t feeder = 0;
  std::vector<std::string> days;                         // "YYYY-MM-DD", those with a dosing
  std::vector<std::optional<double>> in_flight, flow;    // the day's medians
  std::optional<double> growth;
};

// Every feeder with a dosing in the span of `days` local days counted back from the newest
// day with a dosing (0: all days); in-flight over the dosings not interrupted that have it, as
// the day summary takes it, flow over every dosing that has it; the largest growth first (those
// without one last).
std::vector<Trend> trends(const std::vector<Dosing>& ds, size_t feeders, int days);

// The local day ("YYYY-MM-DD") or ISO week ("YYYY-Www") of a time.
std::string period_of(double t, bool by_week);

}  // namespace tracelens::dosings
