/*
 * Keeps INI settings in memory: bytes are decoded to UTF-8, parsed into ordered sections, looked
 * up, changed and written back. A lookup tries the named section, then the DEFAULT section, and
 * expands %(name)s references where the dialect asks for it; the typed getters parse the result.
 * Sections and keys sit in vectors beside an index from name to position, and values read from
 * text remember their source and line for error messages. A parse error leaves the document as it
 * was, and a name or character that cannot be written is refused before the file is replaced.
 */
#include "koralib/configparser/configparser.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "koralib/core/error.h"
#include "koralib/core/replace.h"
#include "koralib/core/text.h"
#include "koralib/core/unicode.h"

namespace koralib::configparser {

namespace {

// What references may make of one value. Ten levels of ten references each would otherwise
// turn a few hundred bytes of settings.ini into gigabytes: such a value fails instead.
constexpr size_t MAX_INTERPOLATED = 64 << 10;

// White space as Unicode defines it: the plant's editors leave no-break spaces (0xA0 in
// cp1250) around keys and values, and "5\xa0" has to read as 5.
std::string_view strip(std::string_view s) { return strip_space(s); }

// Only ASCII letters change, so the bytes of longer UTF-8 characters pass through untouched in
// whatever locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
  // casts.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The quoted form used in messages: 'text'.
std::string q(std::string_view s) {
  std::string out = "'";
  out += s;
  out += "'";
  return out;
}

KeyError no_section(const std::string& section) {
  return KeyError("No section: " + q(section));
}

KeyError no_option(const std::string& section, const std::string& key) {
  return KeyError("No option " + q(key) + " in section: " + q(section));
}

// Owns one iconv descriptor for the length of a conversion. Copying is off because two owners
// would close the same descriptor.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {
    // Throwing from the constructor skips the destructor, so iconv_close does not get the failed
    // descriptor. Both callers have UTF-8 on one side, and the message names the other.
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw ValueError(fmt::format("unknown encoding: {}", from == "UTF-8" ? to : from));
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // Converts all of in; on failure returns the offset of the offending input byte.
  std::optional<size_t> convert(std::string_view in, std::string& out) {
    out.clear();
    // A first guess at the size, which E2BIG below doubles. Long runs of a byte that takes three
    // in UTF-8, such as the euro sign of cp1250, outgrow it.
    out.resize(in.size() * 2 + 16);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    size_t done = 0;
    while (il > 0) {
      // op is worked out afresh from done on each pass because resize may move the buffer; ip and
      // il carry on where iconv stopped.
      char* op = out.data() + done;
      size_t ol = out.size() - done;
      size_t rc = iconv(cd_, &ip, &il, &op, &ol);
      done = static_cast<size_t>(op - out.data());
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      out.resize(done);
      // iconv leaves ip at the start of the sequence it could not convert, so the distance from
      // the beginning is the offset to report. A sequence cut off by the end of the input lands
      // here too.
      return static_cast<size_t>(ip - in.data());
    }
    out.resize(done);
    return std::nullopt;
  }

 private:
  iconv_t cd_;
};

bool is_utf8(const std::string& enc) {
  return iequals(enc, "utf-8") || iequals(enc, "utf8");
}

// The UTF-8 sequence at offset i, for naming a character in a message.
std::string char_at(std::string_view s, size_t i) {
  size_t n = 1;
  auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0xf0) n = 4;
  else if (b >= 0xe0) n = 3;
  else if (b >= 0xc0) n = 2;
  return std::string(s.substr(i, n));
}

// Takes the payload bits of the first byte according to the sequence length, then six bits from
// each following byte: C3 A9 gives 3 << 6 | 0x29 = 0xE9. c must not be empty.
unsigned code_point(std::string_view c) {
  auto b = static_cast<unsigned char>(c[0]);
  if (c.size() == 1) return b;
  unsigned cp = c.size() == 2 ? (b & 0x1f) : c.size() == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < c.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(c[k]) & 0x3f);
  return cp;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string decode(std::string_view bytes, const std::string& encoding, const std::string& source) {
  std::string out;
  std::optional<size_t> bad;
  {
    // UTF-8 input goes through iconv as well, from UTF-8 to UTF-8, so that malformed bytes are
    // reported instead of stored.
    Iconv cv("UTF-8", is_utf8(encoding) ? "UTF-8" : encoding);
    bad = cv.convert(bytes, out);
  }
  if (bad)
    throw FormatError(fmt::format("{}: byte 0x{:02x} at offset {} cannot be decoded as {}", source,
                                  static_cast<unsigned char>(bytes[*bad]), *bad, encoding));
  return out;
}

std::string encode(std::string_view text, const std::string& encoding, const std::string& source) {
  std::string out;
  std::optional<size_t> bad;
  {
    Iconv cv(is_utf8(encoding) ? "UTF-8" : encoding, "UTF-8");
    bad = cv.convert(text, out);
  }
  if (bad) {
    std::string c = char_at(text, *bad);
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(*bad), '\n'));
    throw FormatError(fmt::format("{}: character '{}' (U+{:04X}) on line {} cannot be written in {}",
                                  source, c, code_point(c), line, encoding));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

std::optional<int64_t> parse_ini_int(std::string_view s) {
  s = strip(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  // A negative number may reach one further, so -9223372036854775808 is accepted while the same
  // digits without a sign are not.
  if (r.ec != std::errc() || u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0))
    return std::nullopt;
  // Negating while still unsigned avoids signed overflow for the lowest int64 value.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// Checks the whole text against the number grammar before from_chars converts it, because
// from_chars alone would stop at trailing text without an error. Accepts .5, 5. and 1e3; refuses a
// lone point, 1,5 and 5 kg.
std::optional<double> parse_ini_float(std::string_view s) {
  s = strip(s);
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no leading plus.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0, digits = 0;
  auto is_digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool exp_neg = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
    // from_chars would read 1e as 1 and leave the e behind, so an exponent without digits is
    // refused here.
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  // from_chars leaves d alone when the number is out of range, so the sign of the exponent picks
  // the result: 1e-400 gives 0 and 1e400 gives infinity.
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range)
    d = exp_neg ? 0.0 : std::numeric_limits<double>::infinity();
  else if (r.ec != std::errc())
    return std::nullopt;
  return neg ? -d : d;
}

// Gives the reason why a key would not come back from a written file as itself, or nothing if no
// test applies. The tests mirror read_string: key "[a" with value "x]" would be written as [a=x]
// and taken for a header. The empty test has to stay first because key[0] is read further down.
std::optional<std::string> key_problem(std::string_view key) {
  if (key.empty()) return "it is empty";
  if (strip(key).size() != key.size()) return "blanks around it would be trimmed";
  if (key.find_first_of("\r\n") != std::string_view::npos) return "it holds a line break";
  if (key.find_first_of("=:") != std::string_view::npos) return "'=' or ':' in it would end it";
  if (key[0] == '#' || key[0] == ';') return "it would begin a comment";
  if (key[0] == '[') return "it would begin like a section header";
  return std::nullopt;
}

// DEFAULT passes here, since to_text checks the defaults under that name too; a caller that must
// refuse it tests for it separately. a]b is refused because [a]b] would be read as section a.
std::optional<std::string> section_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (strip(name).size() != name.size()) return "blanks around it would be trimmed";
  if (name.find_first_of("\r\n") != std::string_view::npos) return "it holds a line break";
  if (name.find(']') != std::string_view::npos) return "a ']' in it would end it";
  return std::nullopt;
}

std::string plain_float_text(double d) {
  // The typed readers of the plant's programs take a number with a "." for a float and one
  // without for an integer, and some of them know no exponent: plain digits with a "." read
  // back everywhere as the same float.
  if (!std::isfinite(d))
    throw ValueError(fmt::format("{} is not a finite number and has no INI text", float_repr(d)));
  // The fewest digits that read back, placed by their exponent; the fixed form would give the
  // binary value's every digit instead (273944999999999987154944 for 2.73945e+23).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars takes no plus sign and would leave exponent at 0 for e+23.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The point belongs after exponent + 1 digits. 0.00125 has digits 125 and exponent -3, so -2
  // puts two zeros after "0."; 12.5 has exponent 1 and is cut after 12; 2.73945e+23 pads its six
  // digits with 18 zeros.
  const long before_point = exponent + 1L;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  if (before_point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-before_point), '0');
    out += digits;
  } else if (static_cast<size_t>(before_point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(before_point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(before_point));
    out += '.';
    out += digits.substr(static_cast<size_t>(before_point));
  }
  return out;
}

// No value and an empty text both become "", so they cannot be told apart after a write and a
// read. Truth values become digits, which getint can read back.
std::string ini_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool() ? "1" : "0";
    case Value::Kind::None: return "";
    case Value::Kind::Text: return v.as_text();
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float:
      return plain_float_text(v.as_float());
    default:
      throw TypeError(fmt::format("an INI value must be a text, number, truth value or no value, not {}",
                                  kind_name(v.kind())));
  }
}

// ---------------------------------------------------------------------------------------------

const std::string* KeyValues::find(const std::string& key) const {
  auto it = index_.find(key);
  // Points into items_, so adding a key may leave the pointer dangling: use it before the next
  // set.
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

// Keeps the origin of a key that is already there; read_string depends on this when it completes a
// value that spans several lines.
void KeyValues::set(const std::string& key, std::string value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    items_[it->second].second = std::move(value);
    return;
  }
  set(key, std::move(value), Origin{});
}

// Replaces the origin of a known key along with its value, while the key keeps its place in the
// order. items_ and origins_ grow together, so one position from index_ serves both.
void KeyValues::set(const std::string& key, std::string value, Origin origin) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    items_[it->second].second = std::move(value);
    origins_[it->second] = origin;
    return;
  }
  // Has to run before items_ grows: its present size is the position that the new pair is about to
  // get.
  index_.emplace(key, items_.size());
  items_.emplace_back(key, std::move(value));
  origins_.push_back(origin);
}

const Origin* KeyValues::origin(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &origins_[it->second];
}

// ---------------------------------------------------------------------------------------------

IniDocument::IniDocument(Dialect dialect) : dialect_(std::move(dialect)) {}

// Keys are stored in this form, so a key must pass through here before it is compared with stored
// ones. Folding twice changes nothing, which lets interpolate hand an already folded name to
// lookup.
std::string IniDocument::xform(const std::string& key) const {
  return dialect_.fold_keys ? lower(key) : key;
}

// The defaults live outside sections_ and are reached under their own name. The result may point
// into the vector, so creating a section can invalidate it.
const KeyValues* IniDocument::section_ptr(const std::string& name) const {
  if (name == DEFAULT_SECTION) return &defaults_;
  auto it = section_index_.find(name);
  return it == section_index_.end() ? nullptr : &sections_[it->second].second;
}

// The search is in the const overload; the cast only undoes the const that as_const added to a
// document that is not const.
KeyValues* IniDocument::section_ptr(const std::string& name) {
  return const_cast<KeyValues*>(std::as_const(*this).section_ptr(name));
}

const KeyValues& IniDocument::existing(const std::string& name) const {
  const KeyValues* s = section_ptr(name);
  if (!s) throw no_section(name);
  return *s;
}

// A missing section throws even if the defaults hold the key; only a missing key falls through to
// them.
const std::string* IniDocument::lookup(const std::string& section, const std::string& key) const {
  std::string k = xform(key);
  if (const std::string* v = existing(section).find(k)) return v;
  return defaults_.find(k);
}

// Searches in the same order as lookup, so the place named belongs to the value that lookup
// returns. A negative source means that the value has no place in a file and gives an empty text,
// as an unknown section does.
std::string IniDocument::origin(const std::string& section, const std::string& key) const {
  const KeyValues* s = section_ptr(section);
  if (!s) return {};
  std::string k = xform(key);
  const Origin* o = s->origin(k);
  if (!o) o = defaults_.origin(k);
  if (!o || o->source < 0) return {};
  return fmt::format("{}: line {}", sources_[static_cast<size_t>(o->source)], o->line);
}

std::string IniDocument::located(const std::string& section, const std::string& key) const {
  std::string where = origin(section, key);
  return fmt::format("{}{}section {}, key {}", where, where.empty() ? "" : ": ", q(section), q(key));
}

// Errors from nested references arrive without a place. The catch adds it once, for the section
// and key that were asked for, not for the value at fault further down.
std::string IniDocument::value_of(const std::string& section, const std::string& key,
                                  const std::string& raw) const {
  if (!dialect_.interpolate || raw.find('%') == std::string::npos) return raw;
  try {
    return interpolate(section, raw, 1);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{}: {}", located(section, key), e.what()));
  }
}

// Names are looked up from the section asked for, even when the value itself came from the
// defaults, so a default can refer to a key that a section sets for itself. depth starts at 1 in
// value_of and is what ends a value that refers to itself.
std::string IniDocument::interpolate(const std::string& section, const std::string& raw,
                                     int depth) const {
  if (depth > 10) throw ValueError("interpolation nested deeper than 10 levels");
  std::string out;
  std::string_view rest(raw);
  while (!rest.empty()) {
    auto p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    char c = rest.size() > 1 ? rest[1] : '\0';
    if (c == '%') {
      out += '%';
      rest.remove_prefix(2);
    } else if (c == '(') {
      auto close = rest.find(')');
      // close == 2 is the empty name in %()s. The length is tested before rest[close + 1] is read.
      if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
          rest[close + 1] != 's')
        throw ValueError(fmt::format("bad interpolation variable reference {}", q(rest)));
      // In %(dir)s/x the bracket closes at 5: the name is the 3 characters from position 2, and
      // dropping 7 characters leaves /x.
      std::string name = xform(std::string(rest.substr(2, close - 2)));
      rest.remove_prefix(close + 2);
      const std::string* v = lookup(section, name);
      if (!v) throw ValueError(fmt::format("bad interpolation: no option {} for reference", q(name)));
      out += v->find('%') == std::string::npos ? *v : interpolate(section, *v, depth + 1);
      // Tested after every reference and at every level, so growth is cut off inside the nested
      // values rather than after the whole is built. Long text without references is not limited.
      if (out.size() > MAX_INTERPOLATED)
        throw ValueError(
            fmt::format("interpolation makes a value longer than {} bytes", MAX_INTERPOLATED));
    } else {
      throw ValueError(
          fmt::format("'%' must be followed by '%' or '(', found: {}", q(rest)));
    }
  }
  return out;
}

std::string IniDocument::get(const std::string& section, const std::string& key) const {
  const std::string* v = lookup(section, key);
  if (!v) throw no_option(section, key);
  return value_of(section, key, *v);
}

// The fallback stands in for a missing section or key only: an empty value is returned as it is,
// and a bad reference still throws.
std::optional<std::string> IniDocument::get(const std::string& section, const std::string& key,
                                            std::optional<std::string> fallback) const {
  if (!section_ptr(section)) return fallback;
  const std::string* v = lookup(section, key);
  if (!v) return fallback;
  return value_of(section, key, *v);
}

int64_t IniDocument::getint(const std::string& section, const std::string& key) const {
  std::string s = get(section, key);
  auto n = parse_ini_int(s);
  if (!n)
    throw ValueError(fmt::format("{}: invalid literal for int() with base 10: {}",
                                 located(section, key), q(s)));
  return *n;
}

// Text that is no integer gives the fallback here, where the overload without one throws. A bad
// reference throws from get in both.
std::optional<int64_t> IniDocument::getint(const std::string& section, const std::string& key,
                                           std::optional<int64_t> fallback) const {
  auto s = get(section, key, std::nullopt);
  if (!s) return fallback;
  auto n = parse_ini_int(*s);
  return n ? n : fallback;
}

double IniDocument::getfloat(const std::string& section, const std::string& key) const {
  std::string s = get(section, key);
  auto d = parse_ini_float(s);
  if (!d)
    throw ValueError(fmt::format("{}: could not convert string to float: {}", located(section, key),
                                 q(s)));
  return *d;
}

// Unreadable text gives the fallback, as in getint; nan and inf count as readable.
std::optional<double> IniDocument::getfloat(const std::string& section, const std::string& key,
                                            std::optional<double> fallback) const {
  auto s = get(section, key, std::nullopt);
  if (!s) return fallback;
  auto d = parse_ini_float(*s);
  return d ? d : fallback;
}

// The section must exist already, and DEFAULT counts as existing. The text is formed before the
// entry is touched, so a refused value leaves the old one in place. A key that would break the
// format is accepted here and refused later by to_text.
void IniDocument::set(const std::string& section, const std::string& key, const Value& value) {
  KeyValues* s = section_ptr(section);
  if (!s) throw no_section(section);
  std::string text;
  try {
    text = ini_text(value);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("section {}, key {}: {}", q(section), q(key), e.what()));
  }
  // A default Origin replaces the recorded line, which no longer describes this value.
  s->set(xform(key), std::move(text), Origin{});
}

// DEFAULT is left out, although contains_section answers true for it.
std::vector<std::string> IniDocument::section_names() const {
  std::vector<std::string> out;
  out.reserve(sections_.size());
  for (const auto& [name, _] : sections_) out.push_back(name);
  return out;
}

bool IniDocument::contains_section(const std::string& name) const {
  return section_ptr(name) != nullptr;
}

// DEFAULT is refused because section_ptr leads to defaults_ for that name and would never reach an
// entry in sections_.
void IniDocument::create_section(const std::string& name) {
  if (name == DEFAULT_SECTION) throw ValueError("Invalid section name: " + q(name));
  if (section_index_.count(name)) throw ValueError("Section " + q(name) + " already exists");
  section_index_.emplace(name, sections_.size());
  sections_.emplace_back(name, KeyValues{});
}

// section_ptr is asked first because lookup throws for an unknown section. A key found only in the
// defaults counts as contained.
bool IniDocument::contains_key(const std::string& section, const std::string& key) const {
  return section_ptr(section) && lookup(section, key) != nullptr;
}

// The section's own keys come first, in their order, followed by the defaults that it does not
// override.
std::vector<std::string> IniDocument::keys(const std::string& section) const {
  const KeyValues& s = existing(section);
  std::vector<std::string> out;
  for (const auto& [k, _] : s.items()) out.push_back(k);
  if (&s != &defaults_)
    for (const auto& [k, _] : defaults_.items())
      if (!s.find(k)) out.push_back(k);
  return out;
}

Items IniDocument::section_items(const std::string& section) const {
  Items out;
  // lookup cannot return null here, since each k was just taken from the section or the defaults.
  for (const auto& k : keys(section)) out.emplace_back(k, value_of(section, k, *lookup(section, k)));
  return out;
}

// The view goes back to this document on each call, so the document has to outlive it.
SectionView IniDocument::operator[](const std::string& section) {
  if (!section_ptr(section)) throw no_section(section);
  return SectionView(*this, section);
}

// ---------------------------------------------------------------------------------------------
// Reading

void IniDocument::read(const std::string& fn) {
  std::error_code ec;
  // On some platforms a directory opens as a stream. A directory or a file that cannot be opened
  // is skipped without an error, so a caller that needs the file must check for it; malformed text
  // does throw.
  if (std::filesystem::is_directory(fn, ec)) return;
  std::ifstream f(fn, std::ios::binary);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return;
  read_string(decode(ss.str(), dialect_.encoding, fn), fn);
}

// Goes line by line with cur as the open section and opt as the open key. A key stays open until
// the next key, header or end of text, because later lines may continue its value. Keys from an
// earlier read are overridden one by one; a repeated key or section is an error only within one
// text.
void IniDocument::read_string(std::string_view text, const std::string& source) {
  // Parse into a copy, so a failed read leaves the document as it was.
  KeyValues defaults = defaults_;
  auto sections = sections_;
  auto section_index = section_index_;

  // The position that source will have once it is appended at the very end, so the origins stored
  // meanwhile already fit.
  const int source_index = static_cast<int>(sources_.size());
  std::set<std::string> sections_added;
  std::set<std::pair<std::string, std::string>> keys_added;
  std::vector<std::pair<size_t, std::string>> bad_lines;

  KeyValues* cur = nullptr;
  std::string cur_name;
  std::string opt;             // current key, empty when none
  std::string opt_value;       // its value so far, lines joined by "\n"
  size_t indent_level = 0;

  // Blank lines join the value in case more text follows; those left at its end are trimmed here.
  // set is called without an Origin to keep the one recorded on the key's line.
  auto finish_opt = [&]() {
    if (cur && !opt.empty()) {
      opt_value.resize(opt_value.size() - trailing_space(opt_value));
      cur->set(opt, opt_value);
    }
    opt.clear();
    opt_value.clear();
  };

  size_t pos = 0, lineno = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = text.size();
    } else {
      pos = end + 1;
      // \r\n counts as one line end, and so does a lone \r or \n, which keeps the line numbers
      // right for all three.
      if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
    ++lineno;

    std::string_view value = strip(line);
    if (value.empty()) {
      if (cur && !opt.empty()) opt_value += '\n';
      continue;
    }
    // Only whole lines are comments: a=1 ; x keeps "1 ; x" as its value. A comment line does not
    // close the open key.
    if (value[0] == '#' || value[0] == ';') continue;

    // Indentation counts characters, so a no-break space indents as a blank does.
    size_t cur_indent = leading_space_chars(line);
    // Deeper than the key's line means continuation, even if the text looks like [x] or b=2.
    // indent_level stays as it is here, so further lines are still measured against the key.
    if (cur && !opt.empty() && cur_indent > indent_level) {
      opt_value += '\n';
      opt_value += value;
      continue;
    }
    indent_level = cur_indent;

    // The search starts at 2, so a name has at least one character and [] is no header. Text after
    // the bracket is ignored.
    size_t close = value.size() >= 3 && value[0] == '[' ? value.find(']', 2) : std::string_view::npos;
    if (close != std::string_view::npos) {
      // Has to come before a section is appended: it writes through cur, and growing the vector
      // may move what cur points to.
      finish_opt();
      std::string name(value.substr(1, close - 1));
      auto it = section_index.find(name);
      if (it != section_index.end()) {
        if (sections_added.count(name))
          throw FormatError(fmt::format("While reading from {} [line {:2d}]: section {} already exists",
                                        q(source), lineno, q(name)));
        cur = &sections[it->second].second;
      } else if (name == DEFAULT_SECTION) {
        cur = &defaults;
      } else {
        section_index.emplace(name, sections.size());
        sections.emplace_back(name, KeyValues{});
        cur = &sections.back().second;
      }
      // DEFAULT may occur several times in one text; a key repeated in it is still caught through
      // keys_added.
      if (name != DEFAULT_SECTION) sections_added.insert(name);
      cur_name = name;
      continue;
    }
    if (!cur)
      throw FormatError(fmt::format("File contains no section headers.\nfile: {}, line: {}\n{}",
                                    q(source), lineno, q(line)));
    // The first of either sign splits the line: a=b:c is key a with value b:c.
    size_t delim = value.find_first_of("=:");
    std::string key(delim == std::string_view::npos ? std::string_view() : strip(value.substr(0, delim)));
    if (key.empty()) {
      // The key line before it keeps its value; the read fails at the end anyway.
      bad_lines.emplace_back(lineno, std::string(line));
      continue;
    }
    finish_opt();
    // Folded before the duplicate test, so Key and key collide in a dialect that folds.
    key = xform(key);
    if (!keys_added.emplace(cur_name, key).second)
      throw FormatError(fmt::format(
          "While reading from {} [line {:2d}]: option {} in section {} already exists", q(source),
          lineno, q(key), q(cur_name)));
    opt = key;
    opt_value = std::string(strip(value.substr(delim + 1)));
    // Stored at once to record the line of the key; finish_opt stores the complete value later.
    cur->set(opt, opt_value, Origin{source_index, lineno});
  }
  finish_opt();

  // Lines without a key are collected so that one error lists them together; the other errors stop
  // at the first.
  if (!bad_lines.empty()) {
    std::string msg = "Source contains parsing errors: " + q(source);
    for (const auto& [n, l] : bad_lines) msg += fmt::format("\n\t[line {:2d}]: {}", n, q(l));
    throw FormatError(msg);
  }
  defaults_ = std::move(defaults);
  sections_ = std::move(sections);
  section_index_ = std::move(section_index);
  sources_.push_back(source);
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string IniDocument::to_text() const {
  // A name that reads back as something else makes the file unreadable (a second section of
  // the same name) or changes another value: nothing is written then.
  auto check = [](const std::string& section, const KeyValues& kv) {
    if (auto why = section_name_problem(section))
      throw ValueError(fmt::format("section name {} cannot be written: {}", q(section), *why));
    for (const auto& [k, _] : kv.items())
      if (auto why = key_problem(k))
        throw ValueError(
            fmt::format("key {} in section {} cannot be written: {}", q(k), q(section), *why));
  };
  check(DEFAULT_SECTION, defaults_);
  for (const auto& [name, kv] : sections_) check(name, kv);
  std::string out;
  auto section = [&](const std::string& name, const KeyValues& kv) {
    out += '[';
    out += name;
    out += "]\n";
    for (const auto& [k, v] : kv.items()) {
      out += k;
      out += '=';
      // A tab after each line break makes the next line a continuation, deeper than the keys,
      // which start at column 0. A value of a, an empty line and b is written with a lone tab on
      // the middle line, and read_string joins it to the same text again.
      for (char c : v) {
        out += c;
        if (c == '\n') out += '\t';
      }
      out += '\n';
    }
    out += '\n';
  };
  if (!defaults_.empty()) section(DEFAULT_SECTION, defaults_);
  for (const auto& [name, kv] : sections_) section(name, kv);
  return out;
}

void IniDocument::write(std::ostream& out) const { out << to_text(); }

void IniDocument::write_file(const std::string& fn) const {
  std::string text = to_text();
#ifdef _WIN32
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  text.swap(crlf);
#endif
  // The text is formed and encoded in full before replace_file is called, so a character that the
  // encoding lacks throws while the existing file is still untouched.
  koralib::replace_file(fn, encode(text, dialect_.encoding, fn));
}

// ---------------------------------------------------------------------------------------------

KoraConfigParser::KoraConfigParser(const std::optional<std::string>& fn, const std::string& encoding)
    : IniDocument(Dialect{encoding, false, false}) {
  // Both dialect switches are off: keys keep their case and % signs stay as they are. A file that
  // cannot be opened leaves the document empty, just as giving no name does.
  if (fn && !fn->empty()) read(*fn);
}

PlainConfigParser::PlainConfigParser(const std::optional<std::string>& fn)
    : IniDocument(Dialect{"UTF-8", true, true}) {
  // This dialect folds keys to lower case and expands references.
  if (fn && !fn->empty()) read(*fn);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> SectionView::keys() const { return doc_->keys(name_); }

// Includes keys that come from the defaults.
Items SectionView::items() const { return doc_->section_items(name_); }

bool SectionView::contains(const std::string& key) const { return doc_->contains_key(name_, key); }

std::string SectionView::operator[](const std::string& key) const {
  // Tested first so that the error holds the key alone instead of the longer message of
  // IniDocument::get.
  if (!doc_->contains_key(name_, key)) throw KeyError(q(key));
  return doc_->get(name_, key);
}

// Changes the document itself, so other views of the same section see the new value. It throws if
// the document has no such section.
void SectionView::set(const std::string& key, const std::string& value) {
  doc_->set(name_, key, Value(value));
}

std::optional<std::string> SectionView::get(const std::string& key,
                                            std::optional<std::string> fallback) const {
  return doc_->get(name_, key, std::move(fallback));
}

// Besides a missing key, text that is no integer gives the fallback.
std::optional<int64_t> SectionView::getint(const std::string& key,
                                           std::optional<int64_t> fallback) const {
  return doc_->getint(name_, key, fallback);
}

std::optional<double> SectionView::getfloat(const std::string& key,
                                            std::optional<double> fallback) const {
  return doc_->getfloat(name_, key, fallback);
}

}  // namespace koralib::configparser
