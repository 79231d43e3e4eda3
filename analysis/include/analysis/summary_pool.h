// The worker pool of an archive scan: every file summarised on its own, one file a task on
// every core, through the summary store (so an unchanged file comes from the cache); progress
// for a line or a bar, and a cancel that stops the workers between files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Only declared: the summaries' header names a member "signals", which Qt's keyword macro in
// the window's sources would break, and the window includes this through health.h.
namespace tracelens::health {
struct Summarised;
class SummaryStore;
}  // namespace tracelens::health

namespace tracelens::scan {

// How a run goes, for a progress line or bar: first every file is read (or found in the cache),
// then the summaries are measured in time order.
struct Progress {
  enum class Stage { reading, measuring };
  Stage stage = Stage::reading;
  size_t files_done = 0, files = 0;  // of the stage
  uint64_t bytes_read = 0;  // bytes of recordings read (not those found in the cache)
  double seconds = 0;
};

struct PoolOptions {
  unsigned threads = 0;                           // 0: one per core
  std::function<void(const Progress&)> progress;  // called from the calling thread
  const std::atomic<bool>* cancel = nullptr;      // set: the run stops and fails
};

// Where each file's summary is, in the order of `files`. Fails with the first failure of a
// file (the others stop), or with "cancelled".
std::vector<health::Summarised> summarise_all(const std::vector<std::string>& files,
                                              const health::SummaryStore& store,
                                              const PoolOptions& options);

}  // namespace tracelens::scan
