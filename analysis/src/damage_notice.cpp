/*
 * Words the texts that tell where a damaged recording stops, naming it without its folders.
 */
#include "analysis/damage_notice.h"

#include <fmt/format.h>

#include "analysis/time_text.h"

namespace tracelens {

namespace {

std::string base_name(const std::string& fn) {
  auto slash = fn.rfind('/');
  return slash == std::string::npos ? fn : fn.substr(slash + 1);
}

// 8388608 -> "8,388,608"
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: 8388608 gets one at i = 1 (6 left)
    // and i = 4 (3 left).
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string damage_notice(const koralib::Damage& d) {
  if (!d.last_t)
    return fmt::format("{}: damaged at byte {}, before its first record; nothing of it is shown",
                       base_name(d.fn), grouped(d.offset));
  std::string at = local_time_text(*d.last_t);
  // Only the time of day is shown: what follows the space after the date.
  return fmt::format("{}: damaged at byte {} after {}; the data after it is not shown",
                     base_name(d.fn), grouped(d.offset), at.substr(at.find(' ') + 1));
}

std::string damage_mark_label(const koralib::Damage& d) {
  return base_name(d.fn) + " ends: damaged";
}

}  // namespace tracelens
