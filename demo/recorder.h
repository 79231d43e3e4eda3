// The recorder: the plant's cycles turned into records by the library's record generation and
// written as recordings, either the files of a span of time that ends in the past (`run`) or
// the one file that grows as the clock goes on (`run_live`). `Options` say what to record.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "plant_io.h"
#include "recorder_files.h"

namespace demo {

// Bad input on the command line: a message, and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
  bool wear = false;    // a gate that gets slower, an input that now and then does not follow
  Tick wear_from = -1;  // when the ageing began; -1: at the span's start
  int bridging = 0;     // the days on which cement silo 1 bridges for a few hours
  Tick full_last = 0;   // 0: every signal throughout; else the digital channels and the
                        // scales' analog inputs alone before the last full_last of the span
};

struct Summary {
  size_t files = 0;
  long records = 0;
  int batches = 0;
  Tick span = 0;  // the time recorded
};

// The files of END - SPAN to END, written under temporary names and renamed once all are done.
Summary run(const Options& o);

// The recorder at work now: the present file so far at once, then each cycle when the clock
// reaches its time, appended in one write, until a signal or --duration ends the file.
Summary run_live(const Options& o);

}  // namespace demo
