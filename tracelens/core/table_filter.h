// The signal table's filter: alternatives split at "|" (or, without a bar, at ","), matched
// as substrings of the raw or symbolic name, both lower-cased by Unicode's rules.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "analysis/naming.h"

namespace tracelens {

// No value means no filter.
std::optional<std::set<std::string>> parse_filter(const std::string& text);

bool filter_matches(const std::string& name, const std::optional<std::set<std::string>>& filter,
                    const NameMap& ior_to_base);

}  // namespace tracelens
