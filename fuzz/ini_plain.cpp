// The plain INI variant (UTF-8, keys without case, "%" references) over any bytes: every
// value read with its references resolved, and the calibration reader over the same text
// as a settings.ini file.
#include <string>

#include "common/entry.h"
#include "koralib/configparser/configparser.h"
#include "koralib/signals/calibration.h"

using namespace koralib;
using configparser::PlainConfigParser;

KORA_FUZZ_TARGET(ini_plain) {
  kora_fuzz::tolerate([&] {
    PlainConfigParser cp;
    cp.read_string(configparser::decode(data, "UTF-8", "settings.ini"), "settings.ini");
    auto sections = cp.section_names();
    sections.push_back(PlainConfigParser::DEFAULT_SECTION);
    for (const auto& s : sections) {
      for (const auto& k : cp.keys(s)) {
        kora_fuzz::tolerate([&] { (void)cp.get(s, k); });
        kora_fuzz::tolerate([&] { (void)cp.getint(s, k, 0); });
        kora_fuzz::tolerate([&] { (void)cp.getfloat(s, k, 0.0); });
      }
      kora_fuzz::tolerate([&] { (void)cp.section_items(s); });
    }
    (void)cp.to_text();
  });
  kora_fuzz::tolerate(
      [&] { (void)signals::get_coeffs_and_offs(kora_fuzz::write_scratch("settings.ini", data)); });
}
