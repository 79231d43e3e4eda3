#include "koralib/signals/calibration.h"

#include <fmt/format.h>

#include "koralib/configparser.h"
#include "koralib/error.h"

namespace koralib::signals {

std::pair<CoeffMap, OffsMap> get_coeffs_and_offs(const std::optional<std::string>& settings_ini) {
  CoeffMap coeffs;
  OffsMap offs;
  if (!settings_ini || settings_ini->empty()) return {coeffs, offs};
  configparser::PlainConfigParser cp(settings_ini);
  for (int ch = 0; ch < 100; ++ch) {
    std::string sig = fmt::format("IORSH_AI_{:02d}", ch);
    // Only a missing section or key is passed over; a bad value is the caller's to see.
    try {
      coeffs[sig] = cp.getfloat("AnalogInput_Coefficients", fmt::format("Coefficient{}", ch));
      offs[sig] = cp.getint("AnalogInput_Offsets", fmt::format("Offset{}", ch));
    } catch (const KeyError&) {
    }
  }
  return {coeffs, offs};
}

}  // namespace koralib::signals
