// Text forms of values shared by the JSON-lines writers, the INI writer, koratool and logging.
#pragma once

#include <string>
#include <string_view>

#include "koralib/core/value.h"

namespace koralib {

// Shortest decimal that reads back to the same double; ".0" for integral values; exponent
// form (sign, at least two digits) from 1e16 up and below 0.0001. NaN, Infinity, -Infinity.
std::string float_repr(double d);
void append_float_repr(std::string& out, double d);

// The UTF-8 bytes of one code point.
void append_utf8(std::string& out, unsigned cp);

// One JSON text in the line form: members in order, ", " and ": ", non-ASCII as \uXXXX.
// A gap marker is written as {}.
void append_json(std::string& out, const Value& v);
std::string to_json(const Value& v);
void append_json_string(std::string& out, std::string_view s);

// Parses one JSON text; 1 stays an integer, 1.0 a float, null no value; NaN, Infinity and
// -Infinity (which our writers produce) read back as floats. Throws FormatError.
Value parse_json(std::string_view text);
// The same grammar without the fast path, over [begin, end); false when it is no such text.
bool parse_json_words(const char* begin, const char* end, Value& out);

// The bracketed form used in log lines: ['a', 'b'], {'k': 1.0}, None, True.
std::string repr(const Value& v);
void append_repr(std::string& out, const Value& v);

}  // namespace koralib
