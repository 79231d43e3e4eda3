// Sets and maps keyed by signal name, looked up by a string_view without building a string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace koralib::signals {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A set of signal names (aggregated keys, the names of a recording). Unordered: callers that
// show one sort it.
using KeySet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

template <class T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

}  // namespace koralib::signals
