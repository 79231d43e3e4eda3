// The legacy binary recording format (".dat"): code byte + fixed payload per record, times as a
// running local date-time set by time codes, signals declared once by 16-bit id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "koralib/signals/read.h"
#include "koralib/core/value.h"
#include "koralib/utils/streams.h"

namespace koralib::signals {

inline constexpr uint8_t CODE_YEAR = 1;
inline constexpr uint8_t CODE_MONTH = 2;
inline constexpr uint8_t CODE_DAY = 3;
inline constexpr uint8_t CODE_HOUR = 4;
inline constexpr uint8_t CODE_MINUTE = 5;
inline constexpr uint8_t CODE_SECOND = 6;
inline constexpr uint8_t CODE_MICROSECOND = 7;
inline constexpr uint8_t CODE_NEW_VARIABLE = 8;
inline constexpr uint8_t CODE_VALUE = 9;
inline constexpr uint8_t CODE_RANGE = 10;
inline constexpr uint8_t CODE_HEADER = 11;
inline constexpr uint8_t CODE_VALUE_FLOAT = 12;
inline constexpr uint8_t CODE_RANGE_FLOAT = 13;

// A record layout: big-endian fields without padding, written as a format of one letter per
// field after ">": B u8, H u16, I u32, h i16, f f32, and <N>s for N raw bytes.
class Layout {
 public:
  explicit Layout(std::string format);
  const std::string& format() const { return format_; }
  size_t size() const { return size_; }
  // One value per field: integers for the integer letters (a number that does not fit throws
  // ValueError; nothing is cut or wrapped), numbers for "f" (rounded to single precision; a
  // finite value beyond its range throws), text for "s" (cut after N bytes, padded with NUL).
  std::string pack(const List& fields) const;
  // The inverse: integers, floats (widened), and text holding the raw bytes.
  List unpack(std::string_view data) const;

 private:
  std::string format_;
  size_t size_ = 0;
};

using Layouts = std::map<std::string, Layout, std::less<>>;
// Payload layouts by kind ("header", "new_variable", "value", "value_float", "range",
// "range_float", "year", "month", "day", "hour", "minute", "second", "microsecond").
const Layouts& structs();
// The same kinds with the code byte in front: what a writer emits.
const Layouts& structs_w();
// The code of a kind ("value" -> CODE_VALUE).
uint8_t code_of(std::string_view kind);

// A local wall-clock date-time with microseconds.
struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  bool operator==(const LocalDateTime&) const = default;
};

// Throws ValueError unless the fields form a date-time (year 1 to 65535).
void check_date_time(const LocalDateTime& dt);
// Seconds since the epoch of a local date-time under the machine's zone rules (TZ, else the
// system's zone). A local time that occurs twice takes the earlier instant (still summer
// time); one that does not exist moves forward by the gap. Nothing depends on what was
// converted before, in this call or any other.
double local_to_epoch(const LocalDateTime& dt);
// The local date-time of an epoch time, rounded to the microsecond.
LocalDateTime epoch_to_local(double t);
// The zone database's name of the local zone these conversions use ("Europe/Prague"); none
// when TZ holds what the database has no name for (a POSIX rule such as "CET-1CEST").
std::optional<std::string> local_zone_name();

// The one time-code record that moves a running date-time equal to prev_dt to cur_dt; without
// prev_dt the full date-time. Equal date-times need no record: the result is empty.
std::string encode_time(const LocalDateTime& cur_dt,
                        const std::optional<LocalDateTime>& prev_dt = std::nullopt);
// The header record followed by one declaration per entry (name -> integer id), in map order.
std::string encode_variables(const Map& name_to_id_map);

// Value and range records; a number that does not fit its field throws ValueError.
std::string encode_value(int64_t id, int64_t v);
std::string encode_value_float(int64_t id, double v);
std::string encode_range(int64_t id, int64_t min, int64_t avg, int64_t max);
std::string encode_range_float(int64_t id, double min, double avg, double max);

// read_legacy(fn, since, till) is declared with the other readers in signals/read.h.
// The same over bytes that `open` gives at the first pull; failures name fn. Data that ends in
// zero bytes is damaged from the record in which they begin, unless they end that record to
// the byte.
Reading read_legacy_opened(const std::string& fn, utils::Opener open, Time since = std::nullopt,
                           Time till = std::nullopt);

}  // namespace koralib::signals
