// What the archive scans (health, dosings) print alike: figures that may be missing, and a
// progress line on standard error while a long run reads and measures recordings.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "analysis/summary_pool.h"
#include "koralib/core/text.h"
#include "koralib/core/value.h"

namespace koratool {

inline koralib::Value opt_value(const std::optional<double>& v) {
  return v ? koralib::Value(*v) : koralib::Value();
}

inline std::string csv_number(const std::optional<double>& v) {
  return v ? koralib::float_repr(*v) : "";
}

// A line now and then: in place on a terminal, every ten seconds into a log.
class ProgressLine {
 public:
  ProgressLine() : tty_(isatty(STDERR_FILENO)) {}
  ~ProgressLine() {
    if (shown_ && tty_) std::fputc('\n', stderr);
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void operator()(const tracelens::scan::Progress& p) {
    double every = tty_ ? 0.5 : 10;
    if (p.seconds < 2 || p.seconds - last_ < every) return;
    last_ = p.seconds;
    shown_ = true;
    if (p.stage == tracelens::scan::Progress::Stage::measuring)
      std::fprintf(stderr, "%smeasured %zu of %zu recordings%s", tty_ ? "\r" : "", p.files_done,
                   p.files, tty_ ? "        " : "\n");
    else
      std::fprintf(stderr, "%sread %zu of %zu recordings, %.1f MB/s%s", tty_ ? "\r" : "",
                   p.files_done, p.files, p.bytes_read / 1e6 / p.seconds, tty_ ? "" : "\n");
  }

 private:
  bool tty_;
  bool shown_ = false;
  double last_ = 0;
};

}  // namespace koratool
