/*
 * Copies key/value maps into one section of a configparser. The plain functions change only the
 * parser they are given; the `_f` variants build a parser on a file name, apply the map and write
 * the file last, so an error while filling leaves the file unwritten. Keys starting with an
 * underscore are skipped.
 */
#include "koralib/utils/ini_writers.h"

#include <fmt/format.h>

#include "koralib/core/error.h"
#include "koralib/core/replace.h"
#include "koralib/utils/general.h"

namespace koralib::utils {

namespace {

bool internal(const std::string& key) { return !key.empty() && key[0] == '_'; }

void ensure_section(configparser::KoraConfigParser& cp, const std::string& section) {
  if (!cp.contains_section(section)) cp.create_section(section);
}

}  // namespace

void dict_to_ini(const Map& d, configparser::KoraConfigParser& cp, const std::string& section,
                 const std::optional<std::string>& prefix) {
  // Runs before the loop, so the section exists even when the map is empty or holds only internal
  // keys.
  ensure_section(cp, section);
  for (const auto& [k, v] : d) {
    if (internal(k)) continue;
    // Prefix "a" and key "b" give "a_b"; the underscore test above saw the bare key.
    cp.set(section, prefix ? fmt::format("{}_{}", *prefix, k) : k, v);
  }
}

void nested_dict_to_ini(const Map& d, configparser::KoraConfigParser& cp,
                        const std::string& section) {
  ensure_section(cp, section);
  for (const auto& [k, v] : d) {
    if (internal(k)) continue;
    if (!v.is_list()) {
      cp.set(section, k, v);
      continue;
    }
    for (const Value& item : v.as_list()) {
      const Map& m = item.as_map();
      // Supplies the prefix for this element's keys; its leading underscore keeps it out of the
      // output.
      const Value* orig = m.find("_k_orig");
      if (!orig) throw KeyError(fmt::format("'_k_orig' missing in an element of '{}'", k));
      dict_to_ini(m, cp, section, str2(*orig));
    }
  }
}

// Everything, the encoding included, happens in memory before the file is replaced; a file
// that exists but cannot be read is not taken for an empty one.
void dict_to_ini_f(const Map& d, const std::string& fn, const std::string& section,
                   const std::optional<std::string>& prefix) {
  check_readable_if_present(fn);
  configparser::KoraConfigParser cp(fn);
  dict_to_ini(d, cp, section, prefix);
  cp.write_file(fn);
}

void nested_dict_to_ini_f(const Map& d, const std::string& fn, const std::string& section) {
  check_readable_if_present(fn);
  configparser::KoraConfigParser cp(fn);
  nested_dict_to_ini(d, cp, section);
  cp.write_file(fn);
}

}  // namespace koralib::utils
