/*
 * Maps silo sections of an INI file to placement entries and back. Reading merges plain and legacy
 * sections under one unit name, and the silo-to-bin mapping decides which legacy sections count.
 * Writing builds a new document from the entries and replaces the file at the end, after all of
 * them have passed the checks.
 */
#include "koralib/comm/placements.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "koralib/comm/materials.h"
#include "koralib/comm/units.h"
#include "koralib/core/error.h"

namespace koralib::comm {

using configparser::KoraConfigParser;

namespace {

Value opt_value(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }
Value opt_value(const std::optional<int64_t>& i) { return i ? Value(*i) : Value(); }

// The type comes from the caller, who derives it from the section name; the INI key "Type" fills
// "subtype" instead.
Map entry_of(const KoraConfigParser& cp, const std::string& section,
             const std::optional<std::string>& type) {
  const std::optional<int64_t> none;
  return Map{
      {"type", opt_value(type)},
      {"subtype", opt_value(ini_get_empty_to_none(cp, section, "Type"))},
      {"name", opt_value(ini_get_empty_to_none(cp, section, "Name"))},
      {"name_long", opt_value(ini_get_empty_to_none(cp, section, "LongName"))},
      {"silo_minor", opt_value(cp.getint(section, "Silo_Minor", none))},
      {"substitution", opt_value(cp.getint(section, "Substitution", none))},
  };
}

// Only an absent field is an error; one that is present but None is returned like any other. The
// reference points into entry.
const Value& required(const Map& entry, const std::string& unit, const char* field) {
  const Value* v = entry.find(field);
  if (!v) throw KeyError(fmt::format("placement {}: '{}' missing", unit, field));
  return *v;
}

// An absent name is written as an empty text, which ini_get_empty_to_none turns back into an
// absent value on reading.
Value field_or_empty(const Map& entry, const char* field) {
  const Value* v = entry.find(field);
  return v ? *v : Value("");
}

}  // namespace

std::optional<std::string> ini_get_empty_to_none(const KoraConfigParser& cp,
                                                 const std::string& section,
                                                 const std::string& key) {
  auto v = cp.get(section, key, std::nullopt);
  // all_of is true for an empty text, so empty and blank values both count as missing. Other texts
  // are returned with their outer blanks untouched.
  if (!v || std::all_of(v->begin(), v->end(),
                        [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return v;
}

// Works in two passes, so a matching legacy section replaces the plain entry of the same unit
// wherever the two stand in the file. Without a mapping, legacy sections are ignored altogether.
Map placements_from_ini_f(const std::string& fn, const utils::SiloToBin& silo_to_bin) {
  KoraConfigParser cp(fn);
  Map out;
  MapFiller units(out);  // a file may hold very many sections
  const auto sections = cp.section_names();
  for (const auto& s : sections)
    if (!is_legacy_section(s)) units.slot(s) = entry_of(cp, s, get_material_type(s));
  if (silo_to_bin.empty()) return out;
  try {
    for (const auto& s : sections) {
      if (!is_legacy_section(s)) continue;
      LegacySection ls = split_legacy_section(s);
      if (utils::bin_of(silo_to_bin, ls.material, ls.silo) != ls.bin) continue;
      Map entry = entry_of(cp, s, ls.material);
      units.slot(fmt::format("{}Silo{}", ls.material, ls.silo)) = std::move(entry);
    }
  } catch (const FormatError& e) {
    throw FormatError(fmt::format("{}: {}", fn, e.what()));
  }
  return out;
}

// Section names are formed from the entry's type and the silo number at the end of the unit name.
// For CementSilo3 of type Cement mapped to bin 2, the same fields go to Cement_Bin2_Silo3 and
// CementSilo3; with no bin known, only the latter is written.
void placements_to_ini_f(const Map& placements, const std::string& fn,
                         const utils::SiloToBin& silo_to_bin,
                         [[maybe_unused]] const Map& name_to_subtype) {
  KoraConfigParser cp;
  for (const auto& [unit, v] : placements) {
    if (!v.is_map())
      throw TypeError(
          fmt::format("placement {}: an entry is a map, not {}", unit, kind_name(v.kind())));
    const Map& e = v.as_map();
    const Value& type = required(e, unit, "type");
    const Value& silo_minor = required(e, unit, "silo_minor");
    const Value& substitution = required(e, unit, "substitution");
    if (!type.is_text() || type.as_text().empty())
      throw ValueError(
          fmt::format("placement {}: no material type, so no section can be formed", unit));
    auto silo = unit_index(unit);
    if (!silo)
      throw ValueError(fmt::format(
          "placement {}: the name ends in no silo number from 1 to 20, so no section can be formed",
          unit));
    std::vector<std::string> sections;
    if (auto bin = utils::bin_of(silo_to_bin, type.as_text(), *silo))
      sections.push_back(fmt::format("{}_Bin{}_Silo{}", type.as_text(), *bin, *silo));
    sections.push_back(fmt::format("{}Silo{}", type.as_text(), *silo));
    for (const auto& s : sections) {
      if (!section_name_ok(s))
        throw ValueError(fmt::format("placement {}: '{}' cannot be a section name", unit, s));
      // Two units with the same type and silo number share a section, and the later one overwrites
      // the fields.
      if (!cp.contains_section(s)) cp.create_section(s);
      cp.set(s, "Name", field_or_empty(e, "name"));
      cp.set(s, "LongName", field_or_empty(e, "name_long"));
      cp.set(s, "Type", field_or_empty(e, "subtype"));
      cp.set(s, "Silo_Minor", silo_minor);
      cp.set(s, "Substitution", substitution);
    }
  }
  // Reached only if no entry threw, so a bad placement leaves the old file as it was. The parser
  // started empty, so nothing from that file is carried over.
  cp.write_file(fn);
}

}  // namespace koralib::comm
