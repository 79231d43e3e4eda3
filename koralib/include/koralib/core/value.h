// The library's one data type: no value, truth value, 64-bit integer, 64-bit float, text,
// list, ordered map, and the gap marker that a JSON-lines reading puts where it dropped text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace koralib {

class Value;

struct None {
  bool operator==(const None&) const = default;
};

// Stands where unreadable text was dropped from a JSON line; it is no record and has no fields.
struct Gap {
  bool operator==(const Gap&) const = default;
};

using List = std::vector<Value>;

// A string-keyed map that keeps its members in insertion order. Records are small (a handful
// of fields), so a linear search beats hashing and keeps the order for free.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> init);

  // Replaces an existing member in place, or appends a new one.
  Value& set(std::string_view key, Value v);
  // The member, appended as no value when missing.
  Value& operator[](std::string_view key);
  // Inline (defined below): readers and the loader look fields up on every record.
  inline const Value* find(std::string_view key) const;
  inline Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member; throws KeyError when missing.
  inline const Value& at(std::string_view key) const;
  bool erase(std::string_view key);

  // Defined below, where Value is complete.
  inline size_t size() const;
  inline bool empty() const;
  inline void clear();
  inline void reserve(size_t n);
  inline iterator begin();
  inline iterator end();
  inline const_iterator begin() const;
  inline const_iterator end() const;
  // Appends without looking for an existing key: for readers that know keys are fresh.
  void push_back(std::string key, Value v);
  inline Entry& back();
  inline const Entry& back() const;
  // Drops the members from position n on.
  void truncate(size_t n);

  bool operator==(const Map& o) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind { None, Bool, Int, Float, Text, List, Map, Gap };
  using Variant = std::variant<None, bool, int64_t, double, std::string, List, Map, Gap>;

  Value() = default;
  Value(None) {}
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(Gap g) : v_(g) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_gap() const { return kind() == Kind::Gap; }

  // Checked accessors: a wrong kind throws TypeError naming both kinds.
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;
  // An integer or a float as a 64-bit float.
  double as_number() const;
  const std::string& as_text() const;
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();

  // Unchecked fast paths for code that has tested the kind.
  const std::string* text_if() const { return std::get_if<std::string>(&v_); }
  const Map* map_if() const { return std::get_if<Map>(&v_); }
  Map* map_if() { return std::get_if<Map>(&v_); }

  // Map members: the member or nullptr (also when this is no map).
  const Value* get(std::string_view key) const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  // Makes this a text; a text already here is overwritten in place, keeping its buffer (readers
  // refill the record before with the next one).
  void set_text(std::string_view s) {
    if (auto* t = std::get_if<std::string>(&v_)) t->assign(s);
    else v_.emplace<std::string>(s);
  }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

// Fills a map member by member from a format in which an object may repeat a key (the later
// value wins, in the earlier one's place) and may hold any number of members. Map::set
// searches linearly, which makes an object of many members quadratic (a line of 80,000 keys
// took a minute); past a few members the filler hashes the keys instead.
class MapFiller {
 public:
  explicit MapFiller(Map& m) : m_(&m) {}
  // The value of key: the member's own when the map holds key (left as it is, for the caller
  // to overwrite), else a new member holding no value, at the end.
  Value& slot(std::string_view key);

 private:
  static constexpr size_t LINEAR = 16;
  Map* m_;
  std::unordered_map<std::string, size_t> index_;  // key -> position, once past LINEAR
};

inline const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first.size() == key.size() && std::char_traits<char>::compare(e.first.data(), key.data(), key.size()) == 0)
      return &e.second;
  return nullptr;
}

inline size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::clear() { entries_.clear(); }
inline void Map::reserve(size_t n) { entries_.reserve(n); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline Map::Entry& Map::back() { return entries_.back(); }
inline const Map::Entry& Map::back() const { return entries_.back(); }

[[noreturn]] void throw_missing_key(std::string_view key);

inline const Value& Map::at(std::string_view key) const {
  if (const Value* p = find(key)) return *p;
  throw_missing_key(key);
}

inline Value* Map::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Map*>(this)->find(key));
}

const char* kind_name(Value::Kind k);

// A record is an ordered map; the type name makes signatures read as the domain does.
using Record = Map;

}  // namespace koralib
