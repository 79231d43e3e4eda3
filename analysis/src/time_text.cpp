/*
 * Formats times and intervals given in seconds as text. They are rounded to whole milliseconds
 * first, so a carry reaches the higher fields: an interval of 59.9996 becomes 0:01:00.000.
 */
#include "analysis/time_text.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace tracelens {

namespace {

std::string local_time_text_ms(long long ms_total) {
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // Division truncates towards zero, so a time before the epoch borrows a second: -1500 gives -1 s
  // and -500 ms, then -2 s and 500 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

long long whole_ms(double t) { return std::llround(t * 1000.0); }

// The interval in humanize_dt's form "H:MM:SS.mmm".
std::string interval_text_ms(long long ms) {
  return fmt::format("{}:{:02d}:{:02d}.{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

std::string local_time_text(double t) {
  if (!std::isfinite(t)) return "?";
  return local_time_text_ms(whole_ms(t));
}

std::string interval_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  return interval_text_ms(whole_ms(seconds));
}

}  // namespace tracelens
