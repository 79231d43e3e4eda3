/*
 * Holds one process-wide atomic integer, zero until a caller stores another.
 */
#include "koralib/core/read_ahead.h"

namespace koralib {

std::atomic<int>& read_ahead_threads() {
  static std::atomic<int> n{0};
  return n;
}

}  // namespace koralib
