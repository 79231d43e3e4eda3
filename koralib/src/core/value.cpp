/*
 * Implements a map that keeps insertion order and the checked access to a variant value. Map looks
 * keys up by scanning its entries, while MapFiller switches to an index once the map it fills has
 * grown. The as_ methods return the held alternative or throw a TypeError naming the wanted and
 * the actual kind. A reference to a map's value can dangle once entries are added or removed.
 */
#include "koralib/core/value.h"

#include <fmt/format.h>

#include "koralib/core/error.h"

namespace koralib {

// Going through set, a repeated key keeps its first place and takes its last value: a=1, b=2, a=3
// gives a=3, b=2.
Map::Map(std::initializer_list<Entry> init) {
  entries_.reserve(init.size());
  for (const auto& e : init) set(e.first, e.second);
}

Value& Map::set(std::string_view key, Value v) {
  if (Value* p = find(key)) {
    *p = std::move(v);
    return *p;
  }
  entries_.emplace_back(std::string(key), std::move(v));
  return entries_.back().second;
}

// Even a read adds an absent key, with a default Value.
Value& Map::operator[](std::string_view key) {
  if (Value* p = find(key)) return *p;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

void throw_missing_key(std::string_view key) { throw KeyError(fmt::format("'{}'", key)); }

bool Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Does not look for the key, so the caller must know that it is new or the map holds it twice.
void Map::push_back(std::string key, Value v) { entries_.emplace_back(std::move(key), std::move(v)); }

void Map::truncate(size_t n) {
  if (n < entries_.size()) entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(n), entries_.end());
}

Value& MapFiller::slot(std::string_view key) {
  if (index_.empty()) {
    if (Value* v = m_->find(key)) return *v;
    if (m_->size() < LINEAR) {
      m_->push_back(std::string(key), Value());
      return m_->back().second;
    }
    // Built once, at the first new key after the map reaches LINEAR entries. It stores positions,
    // so removing entries from the map by other means would make them wrong.
    size_t i = 0;
    for (const auto& e : *m_) index_.emplace(e.first, i++);
  }
  // The size before the append is the new entry's position: with 40 entries, the key is indexed at
  // 40 and push_back puts it there.
  auto [it, fresh] = index_.emplace(std::string(key), m_->size());
  if (!fresh) return (m_->begin() + static_cast<ptrdiff_t>(it->second))->second;
  m_->push_back(std::string(key), Value());
  return m_->back().second;
}

// Order counts: a=1, b=2 differs from b=2, a=1.
bool Map::operator==(const Map& o) const { return entries_ == o.entries_; }

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::None: return "none";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::Text: return "text";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
    case Value::Kind::Gap: return "gap";
  }
  return "?";
}

namespace {
[[noreturn]] void wrong(Value::Kind want, Value::Kind got) {
  throw TypeError(fmt::format("expected {}, got {}", kind_name(want), kind_name(got)));
}
}  // namespace

bool Value::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  wrong(Kind::Bool, kind());
}
int64_t Value::as_int() const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  wrong(Kind::Int, kind());
}
double Value::as_float() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  wrong(Kind::Float, kind());
}
// Unlike as_float, this also converts ints and bools; an int beyond 2^53 may be rounded.
double Value::as_number() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&v_)) return *p ? 1.0 : 0.0;
  wrong(Kind::Float, kind());
}
const std::string& Value::as_text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  wrong(Kind::Text, kind());
}
const List& Value::as_list() const {
  if (auto p = std::get_if<List>(&v_)) return *p;
  wrong(Kind::List, kind());
}
List& Value::as_list() {
  if (auto p = std::get_if<List>(&v_)) return *p;
  wrong(Kind::List, kind());
}
const Map& Value::as_map() const {
  if (auto p = std::get_if<Map>(&v_)) return *p;
  wrong(Kind::Map, kind());
}
Map& Value::as_map() {
  if (auto p = std::get_if<Map>(&v_)) return *p;
  wrong(Kind::Map, kind());
}

// A value that is no map gives nullptr instead of throwing.
const Value* Value::get(std::string_view key) const {
  if (auto m = std::get_if<Map>(&v_)) return m->find(key);
  return nullptr;
}

}  // namespace koralib
