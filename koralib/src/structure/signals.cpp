/*
 * Translates between channel numbers in an INI configuration, raw signal names and the symbolic
 * names of a structure. The `get_*_sig` functions format a configured number into a raw name, and
 * the coefficient functions go the other way, taking the number off the end of such a name to find
 * its INI keys. Separately, a structure file is decoded and parsed into a map, whose signal fields
 * can then be inverted into a table from raw name to place.
 */
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "koralib/core/error.h"
#include "koralib/core/hjson.h"
#include "koralib/structure/signals.h"

namespace koralib::structure {

namespace {

// The value is compared as text before it is parsed: a missing or empty one, "255" and "x" give no
// name, while other text that is no integer raises ValueError. With the format "IORSH_DI_%03d",
// "12" becomes IORSH_DI_012.
std::optional<std::string> get_sig(const configparser::KoraConfigParser& cp,
                                   const std::string& section, const std::string& key,
                                   const char* format) {
  auto v = cp.get(section, key, std::nullopt);
  if (!v || v->empty() || *v == "255" || *v == "x") return std::nullopt;
  auto n = configparser::parse_ini_int(*v);
  if (!n)
    throw ValueError(fmt::format("{}: invalid literal for int() with base 10: '{}'",
                                 cp.located(section, key), *v));
  // The width in the format is a minimum, so a longer number is written in full, not cut.
  return fmt::sprintf(format, *n);
}

// The whole number written by the last two characters of a raw name.
int64_t tail_index(const std::string& sig) {
  std::string tail = sig.size() > 2 ? sig.substr(sig.size() - 2) : sig;
  auto n = configparser::parse_ini_int(tail);
  if (!n) throw ValueError(fmt::format("no channel number at the end of '{}'", sig));
  return *n;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

bool is_raw_name(const Value& v) {
  return v.is_text() && starts_with(v.as_text(), "IORSH_");
}

}  // namespace

std::optional<std::string> get_di_sig(const configparser::KoraConfigParser& cp,
                                      const std::string& section, const std::string& key) {
  return get_sig(cp, section, key, "IORSH_DI_%03d");
}

std::optional<std::string> get_do_sig(const configparser::KoraConfigParser& cp,
                                      const std::string& section, const std::string& key) {
  return get_sig(cp, section, key, "IORSH_DO_%03d");
}

std::optional<std::string> get_ai_sig(const configparser::KoraConfigParser& cp,
                                      const std::string& section, const std::string& key) {
  // Two digits here, three for DI and DO: raw names are compared as text, so the padding is part
  // of the name.
  return get_sig(cp, section, key, "IORSH_AI_%02d");
}

std::pair<int64_t, double> get_ai_offset_coeff(const configparser::KoraConfigParser& cp,
                                               const std::string& sig) {
  // IORSH_AI_12 leads to the keys Offset12 and Coefficient12.
  int64_t i = tail_index(sig);
  int64_t off = cp.getint("AnalogInput_Offsets", fmt::format("Offset{}", i));
  double coeff = cp.getfloat("AnalogInput_Coefficients", fmt::format("Coefficient{}", i));
  return {off, coeff};
}

double get_counter_coeff(const configparser::KoraConfigParser& cp, const std::string& sig) {
  // Maps the number to 0..7, so 12 gives Counter4. The remainder takes the sign of the dividend in
  // C++, hence the added 8: a tail of "-3" gives 5, not -3.
  int64_t n = ((tail_index(sig) % 8) + 8) % 8;
  return cp.getfloat("Counter_Coefficients", fmt::format("Counter{}", n));
}

Map structure_from_structure_hjson_pre(const std::string& fn) {
  std::ifstream f(fn, std::ios::binary);
  if (!f) throw IoError(fmt::format("cannot open {}: {}", fn, std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw IoError(fmt::format("cannot read {}", fn));
  // Decoding validates the text, so a broken byte is reported by its offset.
  std::string text = configparser::decode(ss.str(), "UTF-8", fn);
  return hjson::parse_object(text, fn);
}

Map find_signal_symbolic_names(const Map& structure) {
  Map out;
  MapFiller names(out);  // a structure may name very many signals
  for (const auto& [node, fields] : structure) {
    const Map* m = fields.map_if();
    // An entry that is no map is passed over here, whereas building the nodes raises TypeError for
    // it.
    if (!m) continue;
    for (const auto& [field, v] : *m) {
      if (is_raw_name(v) && starts_with(field, "sig")) {
        names.slot(v.as_text()) = fmt::format("{}.{}", node, field);
      } else if (v.is_list() && starts_with(field, "sigs")) {
        const List& l = v.as_list();
        // All or nothing: one element that is no raw name leaves the whole list out. An empty list
        // passes the test but adds nothing.
        if (!std::all_of(l.begin(), l.end(), is_raw_name)) continue;
        // The position counts from 0: the second name in `sigs_in` of node M1 maps to
        // "M1.sigs_in.1".
        for (size_t i = 0; i < l.size(); ++i)
          names.slot(l[i].as_text()) = fmt::format("{}.{}.{}", node, field, i);
      }
    }
  }
  return out;
}

}  // namespace koralib::structure
