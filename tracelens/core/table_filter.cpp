/*
 * Turns the filter text into a set of lower-case alternatives and tests signal names against it.
 * parse_filter runs once per text; filter_matches takes its result for each name and lowers that
 * name the same way, so the two sides compare alike.
 */
#include "core/table_filter.h"

#include "koralib/core/unicode.h"

namespace tracelens {

namespace {

// Symbolic names come from the plant's INI files in any letter of cp1250 (and from
// structure.hjson in any script): letter case is ignored by Unicode's rules, not ASCII's.
std::string lower(const std::string& s) { return koralib::utf8_lower(s); }

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Empty parts are dropped, since an empty alternative would be found in every name: "a||b" gives a
// and b.
std::set<std::string> split(const std::string& s, char sep) {
  std::set<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    std::string part = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (!part.empty()) out.insert(part);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

// Only the ends of the whole text are stripped: "a | b" gives "a " and " b", blanks included.
std::optional<std::set<std::string>> parse_filter(const std::string& text) {
  std::string t = strip(lower(text));
  if (t.empty()) return std::nullopt;
  std::set<std::string> alts;
  if (t.find('|') != std::string::npos) {
    alts = split(t, '|');
  } else if (t.find(',') != std::string::npos) {
    alts = split(t, ',');
  } else {
    alts.insert(t);
  }
  // Separators alone, such as "|", count as no filter; an empty set would match nothing.
  if (alts.empty()) return std::nullopt;
  return alts;
}

bool filter_matches(const std::string& name, const std::optional<std::set<std::string>>& filter,
                    const NameMap& ior_to_base) {
  if (!filter) return true;
  std::string ln = lower(name);
  for (const auto& a : *filter)
    if (ln.find(a) != std::string::npos) return true;
  // The map is searched with the name in its given letter case.
  if (!ior_to_base.empty()) {
    auto it = ior_to_base.find(name);
    if (it != ior_to_base.end()) {
      std::string ls = lower(it->second);
      for (const auto& a : *filter)
        if (ls.find(a) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace tracelens
