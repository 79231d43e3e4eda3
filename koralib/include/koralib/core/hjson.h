// Our Hjson reader: objects keep their members in the order written.
#pragma once

#include <string>
#include <string_view>

#include "koralib/core/value.h"

namespace koralib::hjson {

// Nesting deeper than this fails with a FormatError instead of exhausting the stack.
constexpr int MAX_DEPTH = 512;

// Parses UTF-8 Hjson text: comments (#, //, /* */), quoteless keys and strings, ''' multi-line
// strings, optional commas, optional braces around the root object. Integers stay integers.
// Errors are FormatErrors naming `source`, the line and the column.
Value parse(std::string_view text, const std::string& source = "<string>");

// As parse, for a document whose root must be an object (with or without braces), so that a
// malformed object is reported as such rather than read as one quoteless string.
Map parse_object(std::string_view text, const std::string& source = "<string>");

}  // namespace koralib::hjson
