// The INI document of the plant files: ordered sections of ordered keys, a DEFAULT section
// that shows through, raw values, cp1250 on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "koralib/core/value.h"

namespace koralib::configparser {

using Items = std::vector<std::pair<std::string, std::string>>;

// Where a value was read: the document's source (an index into its sources) and the line.
struct Origin {
  int source = -1;  // -1: not read from a file (set by the program)
  size_t line = 0;
};

// Keys in the order first read or set; setting an existing key replaces in place.
class KeyValues {
 public:
  const std::string* find(const std::string& key) const;
  // Replaces the value in place and keeps the key's origin (a continuation line adds to the
  // value of its key line).
  void set(const std::string& key, std::string value);
  void set(const std::string& key, std::string value, Origin origin);
  const Origin* origin(const std::string& key) const;
  const Items& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  Items items_;
  std::vector<Origin> origins_;  // one per item
  std::unordered_map<std::string, size_t> index_;
};

// How the two variants of the dialect differ.
struct Dialect {
  std::string encoding = "cp1250";
  bool fold_keys = false;    // keys lower-cased on read and lookup
  bool interpolate = false;  // "%%" and "%(name)s" in values
};

class IniDocument;

// The document indexed by a section name; it refers to the document, which must outlive it.
class SectionView {
 public:
  SectionView(IniDocument& doc, std::string name) : doc_(&doc), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::vector<std::string> keys() const;
  Items items() const;
  bool contains(const std::string& key) const;
  // The value; KeyError when the key is missing.
  std::string operator[](const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  std::optional<std::string> get(const std::string& key,
                                 std::optional<std::string> fallback) const;
  std::optional<int64_t> getint(const std::string& key, std::optional<int64_t> fallback) const;
  std::optional<double> getfloat(const std::string& key, std::optional<double> fallback) const;

 private:
  IniDocument* doc_;
  std::string name_;
};

// Shared by both variants: reading, the section model and writing.
class IniDocument {
 public:
  static constexpr const char* DEFAULT_SECTION = "DEFAULT";

  explicit IniDocument(Dialect dialect);
  virtual ~IniDocument() = default;

  // Reads one file into the document. A file that cannot be opened is skipped quietly;
  // malformed content throws FormatError and leaves the document as it was.
  void read(const std::string& fn);
  // Reads already decoded text (UTF-8); `source` names it in error messages.
  void read_string(std::string_view text, const std::string& source = "<string>");

  // Where the value of a key comes from, as failures name it: "settings.ini: line 3" (the
  // section's own key, else the default section's); empty for a value the program set.
  std::string origin(const std::string& section, const std::string& key) const;
  // The same with the section and key: "settings.ini: line 3: section 'S', key 'K'".
  std::string located(const std::string& section, const std::string& key) const;

  // Values: KeyError for a missing section or key (no fallback given).
  std::string get(const std::string& section, const std::string& key) const;
  std::optional<std::string> get(const std::string& section, const std::string& key,
                                 std::optional<std::string> fallback) const;
  // ValueError for text that is not a decimal integer; the message names the file, the line,
  // the section, the key and the text.
  int64_t getint(const std::string& section, const std::string& key) const;
  // With a fallback: also given for a value that is not such a number.
  std::optional<int64_t> getint(const std::string& section, const std::string& key,
                                std::optional<int64_t> fallback) const;
  double getfloat(const std::string& section, const std::string& key) const;
  std::optional<double> getfloat(const std::string& section, const std::string& key,
                                 std::optional<double> fallback) const;

  // Stores the value's text form ("1"/"0", "" for no value, floats in their shortest form).
  void set(const std::string& section, const std::string& key, const Value& value);

  std::vector<std::string> section_names() const;
  bool contains_section(const std::string& name) const;
  void create_section(const std::string& name);
  bool contains_key(const std::string& section, const std::string& key) const;
  // Own keys first, then the default section's keys that the section lacks.
  std::vector<std::string> keys(const std::string& section) const;
  Items section_items(const std::string& section) const;
  const Items& defaults() const { return defaults_.items(); }

  SectionView operator[](const std::string& section);

  // The dialect as written: UTF-8 text, "\n" line ends.
  std::string to_text() const;
  void write(std::ostream& out) const;
  // Encodes the whole text first, then replaces the file through a temporary file in its
  // directory, keeping its permission bits: the file is either old or new, never partial.
  // A character the encoding lacks throws FormatError before anything is touched.
  void write_file(const std::string& fn) const;

  const Dialect& dialect() const { return dialect_; }

 protected:
  std::string xform(const std::string& key) const;
  // The raw stored value, or nullptr; the section must exist (or be DEFAULT).
  const std::string* lookup(const std::string& section, const std::string& key) const;
  std::string value_of(const std::string& section, const std::string& key,
                       const std::string& raw) const;

 private:
  const KeyValues* section_ptr(const std::string& name) const;
  KeyValues* section_ptr(const std::string& name);
  const KeyValues& existing(const std::string& name) const;
  std::string interpolate(const std::string& section, const std::string& raw, int depth) const;

  Dialect dialect_;
  KeyValues defaults_;
  std::vector<std::pair<std::string, KeyValues>> sections_;
  std::unordered_map<std::string, size_t> section_index_;
  std::vector<std::string> sources_;  // the files (or other sources) read, for Origin
};

// The system's INI document: cp1250, keys with their case, no interpolation.
class KoraConfigParser : public IniDocument {
 public:
  explicit KoraConfigParser(const std::optional<std::string>& fn = std::nullopt,
                            const std::string& encoding = "cp1250");
};

// The calibration reader's variant: the platform's default encoding (UTF-8), keys folded to
// lower case, "%" interpolation. References nest at most 10 deep, and a value that they make
// longer than 64 KiB fails (ValueError) rather than growing without bound.
class PlainConfigParser : public IniDocument {
 public:
  explicit PlainConfigParser(const std::optional<std::string>& fn = std::nullopt);
};

// Text form of a value stored by `set`. Floats in plain decimal digits with a "." (2.0,
// 0.00005, 10000000000000000.0), the shortest that read back to the same value; ValueError for
// not-a-number and infinities.
std::string ini_text(const Value& v);
std::string plain_float_text(double d);

// Why a key or a section name would not read back as itself from a written file, or nullopt
// when it would.
std::optional<std::string> key_problem(std::string_view key);
std::optional<std::string> section_name_problem(std::string_view name);

// Strict number readers of the typed reads; nullopt for anything else.
std::optional<int64_t> parse_ini_int(std::string_view s);
std::optional<double> parse_ini_float(std::string_view s);

// Decodes bytes in an encoding to UTF-8 / encodes UTF-8 to an encoding. FormatError names
// `source` and the byte offset (decoding) or the character (encoding).
std::string decode(std::string_view bytes, const std::string& encoding, const std::string& source);
std::string encode(std::string_view text, const std::string& encoding, const std::string& source);

}  // namespace koralib::configparser
