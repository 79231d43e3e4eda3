// Finding a condition across an archive: every recording read on its own on the workers,
// keeping only the signals the condition names, taken in time order as one load, and the
// condition evaluated up to each file's horizon, so that memory does not grow with the number
// of files.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/find.h"
#include "analysis/health.h"
#include "analysis/naming.h"
#include "analysis/summary_pool.h"
#include "koralib/core/damage.h"
#include "koralib/core/value.h"

namespace tracelens::find {

// Where a name of a condition takes its points from: a raw signal's, or its calibrated
// ("_recalc") values, raw * coeff + off.
struct Source {
  std::string raw;
  bool calibrated = false;
  double coeff = 1, off = 0;
  bool operator==(const Source&) const = default;
};

// The source of each name of `c` as far as it can be told before the recordings are read: a
// symbolic name that the structure resolves gives its raw name; a "_recalc" name whose raw
// name has a coefficient and an offset, the raw name calibrated; any other name itself.
std::vector<Source> sources_of(const Condition& c, const koralib::Map& structure,
                               const CoeffMap& coeffs, const OffsMap& offs);

// The sources once the recordings' series names are known: each name resolved through
// resolve() (which throws for an unknown name, naming the closest ones).
std::vector<Source> resolved_sources(const Condition& c, const koralib::Map& structure,
                                     const std::set<std::string>& series_names,
                                     const CoeffMap& coeffs, const OffsMap& offs);

// Every name a condition can use over recordings that hold `raw`: the raw names, with the
// "_recalc" names of those that have a coefficient and an offset.
std::set<std::string> series_names(const std::set<std::string>& raw, const CoeffMap& coeffs,
                                   const OffsMap& offs);

struct ScanOptions {
  Options events;        // min, join, and the cut to [from, to] when given
  unsigned threads = 0;  // 0: one per core
  bool strict = false;   // fail on the first damaged recording (in time order)
  std::function<void(const scan::Progress&)> progress;  // from the calling thread
  const std::atomic<bool>* cancel = nullptr;            // set: the scan fails "cancelled"
};

struct ScanResult {
  std::vector<Event> events;
  std::vector<koralib::Damage> damages;  // in time order of the files
  std::set<std::string> raw_names;       // every signal the recordings hold
  std::optional<double> first, end;      // the earliest and latest time of a data record
  std::vector<health::FileSpan> spans;   // of the files that hold records, in time order
  size_t files = 0;
};

// The events of `c` over the recordings `files` loaded as one, the i-th name of c.names()
// taking its points from sources[i]. The end of the data is the load's latest time: that of
// its latest data record (a footer's later time is not the data's). Fails as a load does: on
// a file that cannot be opened or is of unknown kind, and when every file is damaged at its
// start.
ScanResult scan_archive(const std::vector<std::string>& files, const Condition& c,
                        const std::vector<Source>& sources, const ScanOptions& options);

// The events of `c` over `files` with its names resolved through the structure and the
// calibration: which names the recordings hold is known only after a scan, so an unknown name
// fails then (naming the closest), and one the recordings resolve otherwise than guessed (a raw
// name that looks symbolic) is scanned again.
ScanResult scan_resolving(const std::vector<std::string>& files, const Condition& c,
                          const koralib::Map& structure, const CoeffMap& coeffs,
                          const OffsMap& offs, const ScanOptions& options);

}  // namespace tracelens::find
