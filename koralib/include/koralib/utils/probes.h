// Probes over search-location lists: they look at the file system at the moment of the call
// and never fail on a missing candidate.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace koralib::utils {

// The first candidate that is an existing regular file (links followed), as written.
std::optional<std::string> try_file(const std::vector<std::string>& fns);
// The first candidate that is an existing directory (links followed), as written.
std::optional<std::string> try_dir(const std::vector<std::string>& fns);
// All matches of the first pattern that matches anything, in the matcher's (unsorted) order.
std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& fns);

}  // namespace koralib::utils
