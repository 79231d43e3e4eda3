/*
 * Converts loosely typed values to text and numbers, and offers small helpers for clamping,
 * records, maps and durations. The `try_*` functions return the caller's fallback instead of
 * throwing when a value does not convert; text passes through the strict parsers below, which
 * accept surrounding whitespace but no trailing characters.
 */
#include "koralib/utils/general.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "koralib/core/error.h"
#include "koralib/core/text.h"

namespace koralib::utils {

std::string str2(const Value& x) {
  switch (x.kind()) {
    case Value::Kind::None: return "";
    case Value::Kind::Text: return x.as_text();
    case Value::Kind::Int: return std::to_string(x.as_int());
    case Value::Kind::Float: return float_repr(x.as_float());
    case Value::Kind::Bool: return x.as_bool() ? "True" : "False";
    default: return repr(x);
  }
}

std::string str2(const Value* x) { return x ? str2(*x) : std::string(); }

namespace {

std::string_view strip(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<double> parse_float_text(std::string_view s) {
  s = strip(s);
  // `from_chars` accepts a leading minus but no plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // Requiring the end of the text rejects "12abc"; a number out of range, such as "1e999", fails
  // through the error code.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> parse_int_text(std::string_view s) {
  s = strip(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is read unsigned because that of the smallest int64, 9223372036854775808, does
  // not fit the signed type. The check below allows it only with a minus, and the negation wraps
  // in unsigned arithmetic.
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

}  // namespace

std::optional<double> try_float(const Value& v, std::optional<double> fallback) {
  switch (v.kind()) {
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::Int: return static_cast<double>(v.as_int());
    case Value::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Text: {
      auto d = parse_float_text(v.as_text());
      return d ? d : fallback;
    }
    default: return fallback;
  }
}

// A float is cut towards zero, so 3.7 gives 3 and -3.7 gives -3, but the text "3.7" is no integer
// and gives the fallback.
std::optional<int64_t> try_int(const Value& v, std::optional<int64_t> fallback) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Float: {
      double d = std::trunc(v.as_float());
      // The bounds are -2^63 and 2^63: the lower one fits int64, the upper does not. Casting a
      // value outside them, or a NaN, would be undefined behaviour.
      if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return fallback;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::Text: {
      auto i = parse_int_text(v.as_text());
      return i ? i : fallback;
    }
    default: return fallback;
  }
}

// An absent bound does not limit, and a NaN comes back unchanged because both comparisons are
// false.
double limit(double v, std::optional<double> min_, std::optional<double> max_) {
  if (min_ && v < *min_) return *min_;
  if (max_ && v > *max_) return *max_;
  return v;
}

// Returns the first match as a pointer into `l`, or nullptr. A record without the field raises
// KeyError, but only if the search reaches it before a match.
const Value* find_by(const List& l, const std::string& k, const Value& v) {
  for (const auto& rec : l) {
    const Value* f = rec.as_map().find(k);
    if (!f) throw KeyError(fmt::format("'{}'", k));
    if (*f == v) return &rec;
  }
  return nullptr;
}

Map map_dict_values(const std::function<Value(const Value&)>& f, const Map& d) {
  Map out;
  out.reserve(d.size());
  for (const auto& [k, v] : d) out.push_back(k, f(v));
  return out;
}

// 3725.5 gives "1:02:05.500". Hours are not wrapped into days, so 90000 gives "25:00:00.000";
// fractions below a millisecond are cut, not rounded.
std::string humanize_dt(double s) {
  auto h = static_cast<long long>(std::floor(s / 3600));
  auto m = static_cast<long long>(std::floor(std::fmod(s, 3600) / 60));
  auto sec = static_cast<long long>(std::fmod(s, 60));
  auto ms = static_cast<long long>(std::fmod(s * 1000, 1000));
  return fmt::format("{}:{:02d}:{:02d}.{:03d}", h, m, sec, ms);
}

}  // namespace koralib::utils
