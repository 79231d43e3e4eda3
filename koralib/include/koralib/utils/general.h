// Small conversion and lookup helpers shared across the library.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "koralib/core/value.h"

namespace koralib::utils {

// The value's text form; the empty text for no value or absent.
std::string str2(const Value& x);
std::string str2(const Value* x);

// v as a float (text in decimal or exponent notation, blanks around allowed), else fallback.
std::optional<double> try_float(const Value& v, std::optional<double> fallback = std::nullopt);
// v as an integer (text must be a whole decimal number; a float truncates), else fallback.
std::optional<int64_t> try_int(const Value& v, std::optional<int64_t> fallback = std::nullopt);

// min_ if given and v is below it; else max_ if given and v is above it; else v.
double limit(double v, std::optional<double> min_ = std::nullopt,
             std::optional<double> max_ = std::nullopt);

// The first record of l whose field k equals v; nullptr if none. Throws KeyError when a
// record lacks the field.
const Value* find_by(const List& l, const std::string& k, const Value& v);

Map map_dict_values(const std::function<Value(const Value&)>& f, const Map& d);

// "%d:%02d:%02d.%03d" of hours, minutes, seconds and milliseconds, each truncated.
std::string humanize_dt(double s);

}  // namespace koralib::utils
