// File-system pieces shared by the file utilities and the archive rotation (not installed).
#pragma once

#include <string>
#include <vector>

#include "../core/fd.h"

namespace koralib::utils::detail {

using koralib::detail::Fd;

enum class Kind { file, dir, other };

// What `fn` is, links followed. A name that is gone or a broken link is `other`; any other
// failure to look is raised as IoError.
Kind kind_of(const std::string& fn);

// The names in directory `path` (without "." and ".."), in the file system's order.
std::vector<std::string> dir_names(const std::string& path);

// Copies everything from `from` to `to` (both open); failures name the files.
void copy_bytes(int from, int to, const std::string& from_name, const std::string& to_name);

}  // namespace koralib::utils::detail
