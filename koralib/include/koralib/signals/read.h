// Record-level reading entries: the reader is chosen by the file-name suffix and every reading
// is limited to an optional time window [since, till] (bounds inclusive, seconds since epoch).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "koralib/core/stream.h"

namespace koralib::signals {

using Time = std::optional<double>;

// The files one after another in the order given; a failure in one ends the whole reading.
Reading read(const std::vector<std::string>& fns, Time since = std::nullopt, Time till = std::nullopt);
Reading read(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
// ".msgpack", ".msgpack.xz", ".jsons.xz", ".jsons", ".dat"; anything else fails with
// "unkown file type %s" at the first pull.
Reading read_one(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
// The first item if it is a header record; none otherwise.
std::optional<Value> read_header(const std::string& fn);

Reading read_jsons(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_jsons_xz(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_msgpack(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_msgpack_xz(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_legacy(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);

}  // namespace koralib::signals
