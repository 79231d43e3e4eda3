// Which recordings an archive scan reads, and in which order: the files under the paths (their
// month folders and the members of their month ZIP archives included), and, once summarised,
// the files in the time order of their first records.
#pragma once

#include <string>
#include <vector>

#include "analysis/health_summary.h"

namespace tracelens::scan {

// A recording by its suffix.
bool is_recording(const std::string& fn);

// The recordings under the paths: files as they are, directories recursively with their month
// folders and the members of their ZIP archives; recordings only, by their suffix.
std::vector<std::string> recordings_under(const std::vector<std::string>& paths);

// The summarised files that hold records, by their first record; a file with no record counts
// for nothing. Files that begin at the same time keep the order they were given in.
std::vector<const health::Summarised*> time_order(const std::vector<health::Summarised>& files);

}  // namespace tracelens::scan
