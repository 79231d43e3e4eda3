// Placeholder until the recording readers land.
#include <fmt/format.h>

#include "koralib/error.h"
#include "koralib/signals/read.h"

namespace koralib::signals {

// Throws on every call, listing the file names separated by commas; the time window goes unused,
// and the single-file overload below ends here too.
Reading read(const std::vector<std::string>& fns, Time, Time) {
  throw KoraError(fmt::format("reading recordings is not available yet: {}", fmt::join(fns, ", ")));
}
Reading read(const std::string& fn, Time since, Time till) {
  return read(std::vector<std::string>{fn}, since, till);
}

}  // namespace koralib::signals
