// A damaged recording as a reading that goes on past damage reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace koralib {

// A recording whose data is damaged (cut off by a power cut, corrupt, or not of its format):
// where the damage begins, why, and what was read of the file before it.
struct Damage {
  std::string fn;
  size_t file = 0;               // its index in the list read
  uint64_t offset = 0;           // in the file's data (decompressed, for a compressed file)
  std::optional<uint64_t> line;  // the damaged line, for JSON lines
  std::string message;           // the reader's own message
  uint64_t records = 0;          // the file's records handed on before the damage
  std::optional<double> last_t;  // the time of the last of them
};

// "FN: damaged at byte N[, line L]: MESSAGE; the data after it is not used"
std::string damage_line(const Damage& d);

}  // namespace koralib
