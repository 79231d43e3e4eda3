#include "koralib/signals/calibration.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/utils/logging.h"

namespace koralib::signals {

namespace {

// The platform's default text, UTF-8 here. The plant writes its INI files in cp1250, which
// was the default where this reader came from, so a file that is no UTF-8 is read in cp1250
// rather than costing the viewer its calibration over an accent in a comment.
std::optional<std::string> read_text(const std::string& fn) {
  std::error_code ec;
  if (std::filesystem::is_directory(fn, ec)) return std::nullopt;
  std::ifstream f(fn, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  try {
    return configparser::decode(ss.str(), "UTF-8", fn);
  } catch (const FormatError& e) {
    log::warning("%s; reading it as cp1250", e.what());
    return configparser::decode(ss.str(), "cp1250", fn);
  }
}

}  // namespace

std::pair<CoeffMap, OffsMap> get_coeffs_and_offs(const std::optional<std::string>& settings_ini) {
  CoeffMap coeffs;
  OffsMap offs;
  if (!settings_ini || settings_ini->empty()) return {coeffs, offs};
  configparser::PlainConfigParser cp;
  if (auto text = read_text(*settings_ini)) cp.read_string(*text, *settings_ini);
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
