// Legacy binary recordings: the reader and the writer pieces.
#include "koralib/signals/legacy.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/utils/streams.h"

namespace koralib::signals {

// ---------------------------------------------------------------------------- layouts

namespace {

struct FieldSpec {
  char letter;
  size_t count;  // bytes for "s"
};

std::vector<FieldSpec> parse_format(const std::string& format) {
  std::vector<FieldSpec> out;
  size_t i = format.empty() || format[0] != '>' ? 0 : 1;
  while (i < format.size()) {
    size_t n = 0;
    bool has_n = false;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      n = n * 10 + static_cast<size_t>(format[i++] - '0');
      has_n = true;
    }
    if (i >= format.size()) throw ValueError("layout format ends in a count: " + format);
    char c = format[i++];
    switch (c) {
      case 'B': case 'H': case 'I': case 'h': case 'f':
        for (size_t k = 0; k < (has_n ? n : 1); ++k) out.push_back({c, 0});
        break;
      case 's': out.push_back({c, has_n ? n : 1}); break;
      default: throw ValueError(fmt::format("layout format letter '{}' unknown: {}", c, format));
    }
  }
  return out;
}

size_t field_size(const FieldSpec& f) {
  switch (f.letter) {
    case 'B': return 1;
    case 'H': case 'h': return 2;
    case 'I': case 'f': return 4;
    default: return f.count;
  }
}

void put_be(std::string& out, uint64_t v, size_t n) {
  for (size_t k = n; k-- > 0;) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

uint64_t get_be(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

int64_t int_field(const Value& v, int64_t lo, int64_t hi, char letter) {
  if (!v.is_int())
    throw ValueError(fmt::format("field '{}' needs an integer, not {}", letter, kind_name(v.kind())));
  int64_t i = v.as_int();
  if (i < lo || i > hi)
    throw ValueError(fmt::format("{} does not fit field '{}' ({} to {})", i, letter, lo, hi));
  return i;
}

float f32_field(const Value& v) {
  double d = v.as_number();
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Values that round to the largest float still fit; anything beyond overflows.
    float f = static_cast<float>(d);
    if (std::isinf(f)) throw ValueError(fmt::format("{} does not fit a single-precision float", d));
    return f;
  }
  return static_cast<float>(d);
}

}  // namespace

Layout::Layout(std::string format) : format_(std::move(format)) {
  for (const auto& f : parse_format(format_)) size_ += field_size(f);
}

std::string Layout::pack(const List& fields) const {
  auto specs = parse_format(format_);
  if (fields.size() != specs.size())
    throw ValueError(fmt::format("layout {} takes {} fields, not {}", format_, specs.size(), fields.size()));
  std::string out;
  out.reserve(size_);
  for (size_t i = 0; i < specs.size(); ++i) {
    const Value& v = fields[i];
    switch (specs[i].letter) {
      case 'B': put_be(out, static_cast<uint64_t>(int_field(v, 0, 0xff, 'B')), 1); break;
      case 'H': put_be(out, static_cast<uint64_t>(int_field(v, 0, 0xffff, 'H')), 2); break;
      case 'I': put_be(out, static_cast<uint64_t>(int_field(v, 0, 0xffffffffLL, 'I')), 4); break;
      case 'h': put_be(out, static_cast<uint16_t>(int_field(v, -32768, 32767, 'h')), 2); break;
      case 'f': {
        float f = f32_field(v);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_be(out, bits, 4);
        break;
      }
      case 's': {
        const std::string& s = v.as_text();
        size_t n = specs[i].count;
        out.append(s, 0, std::min(n, s.size()));
        if (s.size() < n) out.append(n - s.size(), '\0');
        break;
      }
    }
  }
  return out;
}

List Layout::unpack(std::string_view data) const {
  if (data.size() != size_)
    throw ValueError(fmt::format("layout {} takes {} bytes, not {}", format_, size_, data.size()));
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  List out;
  for (const auto& f : parse_format(format_)) {
    size_t n = field_size(f);
    switch (f.letter) {
      case 'B': case 'H': case 'I': out.emplace_back(static_cast<int64_t>(get_be(p, n))); break;
      case 'h': out.emplace_back(static_cast<int64_t>(static_cast<int16_t>(get_be(p, 2)))); break;
      case 'f': {
        auto bits = static_cast<uint32_t>(get_be(p, 4));
        float fl;
        std::memcpy(&fl, &bits, 4);
        out.emplace_back(static_cast<double>(fl));
        break;
      }
      case 's': out.emplace_back(std::string(reinterpret_cast<const char*>(p), n)); break;
    }
    p += n;
  }
  return out;
}

namespace {

struct KindCode {
  const char* kind;
  uint8_t code;
  const char* format;
};

const KindCode KINDS[] = {
    {"year", CODE_YEAR, ">HBBBBBI"},       {"month", CODE_MONTH, ">BBBBBI"},
    {"day", CODE_DAY, ">BBBBI"},           {"hour", CODE_HOUR, ">BBBI"},
    {"minute", CODE_MINUTE, ">BBI"},       {"second", CODE_SECOND, ">BI"},
    {"microsecond", CODE_MICROSECOND, ">I"}, {"new_variable", CODE_NEW_VARIABLE, ">H64s"},
    {"value", CODE_VALUE, ">Hh"},          {"range", CODE_RANGE, ">Hhhh"},
    {"header", CODE_HEADER, ">16s"},       {"value_float", CODE_VALUE_FLOAT, ">Hf"},
    {"range_float", CODE_RANGE_FLOAT, ">Hfff"},
};

}  // namespace

const Layouts& structs() {
  static const Layouts t = [] {
    Layouts m;
    for (const auto& k : KINDS) m.emplace(k.kind, Layout(k.format));
    return m;
  }();
  return t;
}

const Layouts& structs_w() {
  static const Layouts t = [] {
    Layouts m;
    for (const auto& k : KINDS) m.emplace(k.kind, Layout(std::string(">B") + (k.format + 1)));
    return m;
  }();
  return t;
}

uint8_t code_of(std::string_view kind) {
  for (const auto& k : KINDS)
    if (kind == k.kind) return k.code;
  throw KeyError(fmt::format("'{}'", kind));
}

// ---------------------------------------------------------------------------- date-times

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : D[m - 1];
}

bool valid(const LocalDateTime& d) {
  return d.year >= 1 && d.year <= 65535 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= days_in_month(d.year, d.month) && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 &&
         d.minute <= 59 && d.second >= 0 && d.second <= 59 && d.microsecond >= 0 &&
         d.microsecond <= 999999;
}

std::string show(const LocalDateTime& d) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, d.microsecond);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, LocalDateTime& out) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int>(yoe + era * 400 + (m <= 2));
  out.month = m;
  out.day = d;
}

// A local date-time as seconds on the local clock's own scale (its whole seconds).
int64_t wall_seconds(const LocalDateTime& d) {
  return days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The machine's local zone as the C library sees it: TZ when set, else the system's zone. No
// zone (nullptr) when TZ holds what the zone database has no name for, such as a POSIX rule
// ("CET-1CEST,M3.5.0,M10.5.0/3"); the C library's own conversions then serve.
const date::time_zone* local_zone() {
  try {
    if (const char* tz = std::getenv("TZ")) {
      std::string_view name(tz);
      if (!name.empty() && name[0] == ':') name.remove_prefix(1);
      if (name.empty()) name = "Etc/UTC";  // as the C library reads an empty TZ
      return date::locate_zone(name);
    }
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Converts between the local wall clock and seconds since the epoch, the same way every time
// and without state shared with anything else: a local time that occurs twice (the hour
// repeated when summer time ends) takes its first occurrence, still in summer time; one that
// does not exist (the hour skipped when summer time begins) moves forward by the gap. Both
// rules come to one: subtract the offset in force just before that local time.
class LocalClock {
 public:
  LocalClock() : zone_(local_zone()) {}

  // Seconds since the epoch of whole local seconds. The offset found for one local time
  // serves every local time of the span it governs, so a reading looks the zone up about
  // once per change of offset.
  int64_t to_epoch(int64_t local) {
    if (local >= lo_ && local < hi_) return local - off_;
    return zone_ ? from_zone(local) : from_c_library(local);
  }

  LocalDateTime to_local(int64_t t) const {
    int64_t local;
    if (zone_) {
      local = t + zone_->get_info(date::sys_seconds(std::chrono::seconds(t))).offset.count();
    } else {
      auto tt = static_cast<time_t>(t);
      std::tm tm{};
      if (!localtime_r(&tt, &tm)) throw ValueError(fmt::format("time {} has no local date-time", t));
      local = t + tm.tm_gmtoff;
    }
    LocalDateTime out;
    int64_t days = floor_div(local, 86400);
    int64_t sec = local - days * 86400;
    civil_from_days(days, out);
    out.hour = static_cast<int>(sec / 3600);
    out.minute = static_cast<int>(sec / 60 % 60);
    out.second = static_cast<int>(sec % 60);
    return out;
  }

 private:
  int64_t from_zone(int64_t local) {
    using std::chrono::seconds;
    date::local_seconds l{seconds(local)};
    const date::sys_info cur = zone_->get_info(l).first;
    int64_t off = cur.offset.count();
    // The local times that resolve through this same period: from its start, or from where
    // the local times of the period before end when that one had the larger offset (those
    // repeat and belong to it), up to the end of this period's own local times.
    int64_t begin = cur.begin.time_since_epoch().count();
    int64_t end = cur.end.time_since_epoch().count();
    int64_t before = zone_->get_info(cur.begin - seconds(1)).offset.count();
    int64_t lo = begin + std::max(off, before), hi = end + off;
    if (local >= lo && local < hi) {
      lo_ = lo;
      hi_ = hi;
      off_ = off;
    }
    return local - off;
  }

  static int64_t c_offset(int64_t t) {
    auto tt = static_cast<time_t>(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) throw ValueError(fmt::format("time {} has no local date-time", t));
    return tm.tm_gmtoff;
  }

  // The same rules over the C library's offsets: those a day either side of the local time
  // are the only candidates (offsets change at most once within two days).
  int64_t from_c_library(int64_t local) {
    int64_t before = c_offset(local - 86400), after = c_offset(local + 86400);
    bool before_fits = c_offset(local - before) == before;
    bool after_fits = c_offset(local - after) == after;
    int64_t t;
    if (before_fits && after_fits) t = std::min(local - before, local - after);
    else if (after_fits) t = local - after;
    else t = local - before;  // before fits, or the time was skipped
    if (before == after && before_fits) {
      lo_ = floor_div(local, 60) * 60;  // this local minute
      hi_ = lo_ + 60;
      off_ = before;
    }
    return t;
  }

  const date::time_zone* zone_;
  int64_t lo_ = 1, hi_ = 0, off_ = 0;  // local seconds [lo_, hi_) have the offset off_
};

}  // namespace

void check_date_time(const LocalDateTime& dt) {
  if (!valid(dt)) throw ValueError("not a valid date-time: " + show(dt));
}

double local_to_epoch(const LocalDateTime& dt) {
  check_date_time(dt);
  return static_cast<double>(LocalClock().to_epoch(wall_seconds(dt))) + dt.microsecond / 1e6;
}

LocalDateTime epoch_to_local(double t) {
  // Beyond some 290 billion years either way the seconds do not fit 64 bits.
  if (!(std::fabs(t) < 9e15)) throw ValueError(fmt::format("time {} has no local date-time", t));
  double whole = std::floor(t);
  auto us = static_cast<int>(std::nearbyint((t - whole) * 1e6));
  auto s = static_cast<int64_t>(whole);
  if (us >= 1000000) {
    us -= 1000000;
    ++s;
  }
  LocalDateTime out = LocalClock().to_local(s);
  out.microsecond = us;
  return out;
}

std::optional<std::string> local_zone_name() {
  const date::time_zone* zone = local_zone();
  if (!zone) return std::nullopt;
  return std::string(zone->name());
}

// ---------------------------------------------------------------------------- writer pieces

std::string encode_time(const LocalDateTime& cur, const std::optional<LocalDateTime>& prev) {
  check_date_time(cur);
  const auto& w = structs_w();
  const Value us = cur.microsecond;
  if (!prev || prev->year != cur.year)
    return w.at("year").pack({CODE_YEAR, cur.year, cur.month, cur.day, cur.hour, cur.minute, cur.second, us});
  if (prev->month != cur.month)
    return w.at("month").pack({CODE_MONTH, cur.month, cur.day, cur.hour, cur.minute, cur.second, us});
  if (prev->day != cur.day)
    return w.at("day").pack({CODE_DAY, cur.day, cur.hour, cur.minute, cur.second, us});
  if (prev->hour != cur.hour) return w.at("hour").pack({CODE_HOUR, cur.hour, cur.minute, cur.second, us});
  if (prev->minute != cur.minute) return w.at("minute").pack({CODE_MINUTE, cur.minute, cur.second, us});
  if (prev->second != cur.second) return w.at("second").pack({CODE_SECOND, cur.second, us});
  if (prev->microsecond != cur.microsecond) return w.at("microsecond").pack({CODE_MICROSECOND, us});
  return {};
}

std::string encode_variables(const Map& name_to_id_map) {
  const auto& w = structs_w();
  std::string out = w.at("header").pack({CODE_HEADER, std::string("\x55\xaa\x55\xaa\x55\xaa\x55\xaa\x55\xaa\x55\xaa\x55\xaa\x55\xaa", 16)});
  for (const auto& [name, id] : name_to_id_map) out += w.at("new_variable").pack({CODE_NEW_VARIABLE, id, name});
  return out;
}

std::string encode_value(int64_t id, int64_t v) {
  return structs_w().at("value").pack({CODE_VALUE, id, v});
}

std::string encode_value_float(int64_t id, double v) {
  return structs_w().at("value_float").pack({CODE_VALUE_FLOAT, id, v});
}

std::string encode_range(int64_t id, int64_t min, int64_t avg, int64_t max) {
  return structs_w().at("range").pack({CODE_RANGE, id, min, avg, max});
}

std::string encode_range_float(int64_t id, double min, double avg, double max) {
  return structs_w().at("range_float").pack({CODE_RANGE_FLOAT, id, min, avg, max});
}

// ---------------------------------------------------------------------------- reader

namespace {

constexpr size_t CHUNK = 64 << 10;

int16_t be_i16(const unsigned char* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }
uint16_t be_u16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be_u32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
double be_f32(const unsigned char* p) {
  uint32_t bits = be_u32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

class LegacyReader : public Stream<Value> {
 public:
  LegacyReader(std::string fn, Time since, Time till, utils::Opener open = {})
      : fn_(std::move(fn)), since_(since), till_(till), open_(std::move(open)) {
    for (const auto& k : KINDS) size_[k.code] = structs().at(k.kind).size();
  }

  bool next(Value& out) override {
    if (done_) return false;
    try {
      if (!src_) {
        src_ = utils::guard_zero_tail(open_ ? open_() : utils::open_file(fn_));
        buf_.resize(CHUNK);
        t_ = local_time();
      }
      if (step(out)) {
        if (done_) src_.reset();
        return true;
      }
      finish();
      return false;
    } catch (...) {
      finish();
      throw;
    }
  }
  std::string where() const override { return fmt::format("{}: byte offset {}", fn_, rec_off_); }
  std::optional<uint64_t> item_offset() const override { return rec_off_; }

 private:
  struct Last {
    double t;
    Value v;  // none after a range record
  };
  struct Var {
    std::string name;
    Last* last = nullptr;
  };

  bool step(Value& out) {
    for (;;) {
      if (!ensure(1)) {
        // The data ended early: every record up to there was read whole.
        if (src_failure_) {
          rec_off_ = off_ + pos_;
          fail(src_failure_->cause());
        }
        return false;
      }
      rec_off_ = off_ + pos_;
      uint8_t code = buf_[pos_++];
      if (code == 0 || code > CODE_RANGE_FLOAT) fail(fmt::format("unknown code 0x{:x}", code));
      size_t n = size_[code];
      bool produced = false;
      switch (code) {
        case CODE_HEADER: skip(n); break;
        case CODE_VALUE: case CODE_VALUE_FLOAT: case CODE_RANGE: case CODE_RANGE_FLOAT:
          if (since_ && t_ < *since_) {
            skip(n);
          } else {
            build(code, payload(n), out);
            produced = true;
          }
          break;
        case CODE_NEW_VARIABLE: declare(payload(n)); break;
        default: set_time(code, payload(n));
      }
      if (till_ && t_ > *till_) {
        done_ = true;  // a record in hand still goes out: the test follows the record
        return produced;
      }
      if (produced) return true;
    }
  }

  void build(uint8_t code, const unsigned char* p, Value& out) {
    uint16_t id = be_u16(p);
    Var* var = id < vars_.size() ? &vars_[id] : nullptr;
    if (!var || !var->last) fail(fmt::format("variable id {} is not declared", id));
    Map* m = out.map_if();
    if (m) m->clear();
    else m = &out.variant().emplace<Map>();
    Last& last = *var->last;
    bool first = std::isnan(last.t);
    m->push_back("t", t_);
    m->push_back("k", var->name);
    switch (code) {
      case CODE_VALUE:
      case CODE_VALUE_FLOAT: {
        Value v = code == CODE_VALUE ? Value(static_cast<int64_t>(be_i16(p + 2))) : Value(be_f32(p + 2));
        m->push_back("v", v);
        m->push_back("type", code == CODE_VALUE ? "value_integer" : "value_float");
        m->push_back("t_prev", first ? Value() : Value(last.t));
        m->push_back("v_prev", first ? Value() : last.v);
        last.v = std::move(v);
        break;
      }
      default: {
        // Stored as min, avg, max; produced as avg, min, max.
        if (code == CODE_RANGE) {
          m->push_back("avg", static_cast<int64_t>(be_i16(p + 4)));
          m->push_back("min", static_cast<int64_t>(be_i16(p + 2)));
          m->push_back("max", static_cast<int64_t>(be_i16(p + 6)));
          m->push_back("type", "range_integer");
        } else {
          m->push_back("avg", be_f32(p + 6));
          m->push_back("min", be_f32(p + 2));
          m->push_back("max", be_f32(p + 10));
          m->push_back("type", "range_float");
        }
        m->push_back("t_prev", first ? Value() : Value(last.t));
        last.v = Value();
      }
    }
    last.t = t_;
  }

  void declare(const unsigned char* p) {
    uint16_t id = be_u16(p);
    auto name = reinterpret_cast<const char*>(p + 2);
    size_t len = strnlen(name, 64);
    if (!simdjson::validate_utf8(name, len)) fail(fmt::format("name of variable id {} is not valid UTF-8", id));
    if (id >= vars_.size()) vars_.resize(size_t{id} + 1);
    Var& v = vars_[id];
    v.name.assign(name, len);
    // "Last record" is kept per name, so a re-declared id continues the history of its name.
    auto it = last_.try_emplace(v.name, Last{std::nan(""), Value()}).first;
    v.last = &it->second;
  }

  void set_time(uint8_t code, const unsigned char* p) {
    // A time code replaces its own unit and every finer one.
    LocalDateTime d = dt_;
    if (code <= CODE_YEAR) {
      d.year = be_u16(p);
      p += 2;
    }
    if (code <= CODE_MONTH) d.month = *p++;
    if (code <= CODE_DAY) d.day = *p++;
    if (code <= CODE_HOUR) d.hour = *p++;
    if (code <= CODE_MINUTE) d.minute = *p++;
    if (code <= CODE_SECOND) d.second = *p++;
    uint32_t us = be_u32(p);
    if (us > 999999) fail(fmt::format("microsecond {} out of range", us));
    d.microsecond = static_cast<int>(us);
    if (!valid(d)) fail("not a valid date-time: " + show(d));
    dt_ = d;
    t_ = local_time();
  }

  // The running date-time in seconds since the epoch, through this reading's own clock.
  double local_time() {
    return static_cast<double>(clock_.to_epoch(wall_seconds(dt_))) + dt_.microsecond / 1e6;
  }

  // The damage begins with the record being read: every record before it was read whole. Where
  // the data itself failed (a ZIP member), that failure is the cause: the record is only cut.
  [[noreturn]] void fail(const std::string& what) {
    if (zero_tail_) {
      const std::string& cause = src_failure_->cause();
      throw DamageError(fmt::format("{}: byte offset {}: {}", fn_, rec_off_, cause), rec_off_,
                        std::nullopt, cause);
    }
    if (src_failure_)
      throw DamageError(src_failure_->what(), rec_off_, std::nullopt, src_failure_->cause(),
                        src_failure_->offset());
    throw DamageError(fmt::format("{}: byte offset {}: {}", fn_, rec_off_, what), rec_off_,
                      std::nullopt, what);
  }

  // At least n bytes at pos_, or false at the end of the file (fewer bytes left).
  bool ensure(size_t n) {
    while (end_ - pos_ < n) {
      if (eof_) return false;
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      off_ += pos_;
      end_ -= pos_;
      pos_ = 0;
      size_t k = 0;
      try {
        k = src_->read(reinterpret_cast<char*>(buf_.data()) + end_, buf_.size() - end_);
      } catch (const ZeroTailError& e) {
        src_failure_ = e;
        zero_tail_ = true;
        own_zeros_ = e.own() ? e.count() : 0;
      } catch (const CorruptDataError& e) {
        src_failure_ = e;  // the records read before stand
      }
      if (k == 0) eof_ = true;
      end_ += k;
    }
    return true;
  }
  const unsigned char* payload(size_t n) {
    if (!ensure(n) && !completed_by_zeros(n))
      fail(fmt::format("record cut off: {} of {} payload bytes", end_ - pos_, n));
    const unsigned char* p = buf_.data() + pos_;
    pos_ += n;
    return p;
  }
  // A payload that is not decoded may be cut off: the reading then ends at the next code. One
  // that a zero tail cuts is damage like any other.
  void skip(size_t n) {
    if (!ensure(n) && !completed_by_zeros(n)) {
      if (zero_tail_) fail("");
      n = end_ - pos_;
    }
    pos_ += n;
  }
  // A record may end in zero bytes (a value 0, the padding of a name), so a payload that the
  // data's zero tail completes to the byte, ending there, is the record as written; zeros that
  // reach past it are damage from the record in which they begin.
  bool completed_by_zeros(size_t n) {
    size_t have = end_ - pos_;
    if (own_zeros_ == 0 || have + own_zeros_ != n) return false;
    std::memmove(buf_.data(), buf_.data() + pos_, have);
    off_ += pos_;
    pos_ = 0;
    std::memset(buf_.data() + have, 0, n - have);
    end_ = n;
    own_zeros_ = 0;
    zero_tail_ = false;
    src_failure_.reset();
    return true;
  }

  void finish() {
    done_ = true;
    src_.reset();
  }

  std::string fn_;
  Time since_, till_;
  utils::Opener open_;
  utils::ByteSourcePtr src_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0, end_ = 0, off_ = 0, rec_off_ = 0;
  std::optional<CorruptDataError> src_failure_;
  bool zero_tail_ = false;  // the data ends in zero bytes, held back by the guard
  uint64_t own_zeros_ = 0;  // how many
  bool eof_ = false, done_ = false;
  size_t size_[CODE_RANGE_FLOAT + 1] = {};
  LocalDateTime dt_;
  LocalClock clock_;  // the local zone as it was when the reading was made
  double t_ = 0;
  std::vector<Var> vars_;
  std::unordered_map<std::string, Last> last_;
};

}  // namespace

Reading read_legacy(const std::string& fn, Time since, Time till) {
  return std::make_unique<LegacyReader>(fn, since, till);
}

Reading read_legacy_opened(const std::string& fn, utils::Opener open, Time since, Time till) {
  return std::make_unique<LegacyReader>(fn, since, till, std::move(open));
}

}  // namespace koralib::signals
