// Unicode rules for text in UTF-8: lower case and white space as Unicode defines them, so
// that names and INI values in any script behave as their ASCII counterparts do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koralib {

// Lower case by Unicode's full mapping, independent of any locale. Bytes that are no valid
// UTF-8 are kept as they are.
std::string utf8_lower(std::string_view s);

// The bytes of white space (Unicode's White_Space property: blanks, line ends, no-break
// space, ideographic space, ...) at the start and at the end of s. A byte that is no valid
// UTF-8 ends the white space.
size_t leading_space(std::string_view s);
size_t trailing_space(std::string_view s);
// s without white space at both ends.
std::string_view strip_space(std::string_view s);
// The number of characters (not bytes) of white space at the start of s.
size_t leading_space_chars(std::string_view s);

// Whether the code point is white space by Unicode's definition.
bool is_space(char32_t cp);

}  // namespace koralib
