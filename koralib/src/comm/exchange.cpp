/*
 * Reads and writes records kept as INI sections, turning flat text keys into typed maps and back.
 * On the way in, a section's items pass through one pipeline steered by a descriptor per record
 * kind: material keys are grouped under their prefix, misspelt keys renamed, values converted by
 * prototype, materials gathered into a list, and an epoch time added. On the way out, one generic
 * writer serves every kind and flattens the material list into prefixed keys again. The functions
 * ending in _f do the same for a file name, and a table at the end finds them by kind name.
 */
#include "koralib/comm/exchange.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "koralib/comm/materials.h"
#include "koralib/core/error.h"
#include "koralib/core/replace.h"
#include "koralib/core/text.h"

namespace koralib::comm {

using FT = FieldType;

// A prototype gives the target type for the keys it names; keys it lacks keep their value as read.
// A Text entry changes nothing in retype, which passes such values on as they are, so only the
// Float and Int entries can make a read fail.
const Prototype recipe_prototype = {
    {"Number", FT::Text},
    {"Name", FT::Text},
    {"Class", FT::Text},
    {"Consistency_Class", FT::Text},
    {"Variant", FT::Text},
    {"Comment", FT::Text},
    {"ACCAWR", FT::Float},
    {"K_ratio", FT::Float},
    {"Batch_Moisture", FT::Float},
    {"Batch_Volume_Limit", FT::Float},
    {"Mixing_Duration", FT::Float},
    {"Mixer_Opening_Duration", FT::Float},
    {"Mixer_SemiOpening_Duration", FT::Float},
    {"Lift_Pour_Duration", FT::Float},
    {"Lift_SemiPour_Duration", FT::Float},
    {"Water_Temperature", FT::Float},
    {"Warm_Water", FT::Int},
};

// Material prototypes name the fields without their prefix: the INI key Cement1_Weight is looked
// up here as Weight.
const Prototype recipe_prototype_mat = {
    {"Bin", FT::Int},     {"Silo_Major", FT::Int},          {"Silo_Minor", FT::Int},
    {"Name", FT::Text},   {"Long_Name", FT::Text},          {"Weight", FT::Float},
    {"Delay", FT::Float}, {"Internal_Humidity", FT::Float}, {"Dehydrate", FT::Float},
};

const Prototype order_prototype = {
    {"Time", FT::Text},
    {"Price", FT::Float},
    {"Number", FT::Text},
    {"Date", FT::Text},
    {"Volume", FT::Float},
    {"User", FT::Text},
    {"Comment", FT::Text},
    {"Surname", FT::Text},
    {"WaterCorrection_Mode", FT::Text},
    {"VehicleIdentificationNumber", FT::Text},
    {"ConstructionSite", FT::Text},
    {"State", FT::Text},
    {"Print", FT::Text},
    {"Cancel", FT::Text},
    {"Place", FT::Text},
};

const Prototype batch_request_prototype = {
    {"Batch_Moisture", FT::Float},
    {"ContinuousMode", FT::Int},
    {"Date", FT::Text},
    {"Sequence", FT::Int},
    {"Time", FT::Text},
    {"Total", FT::Int},
    {"Volume", FT::Float},
    {"Water_Correction", FT::Float},
    {"Water_Temperature", FT::Float},
    {"Water_Temperature_Calculated", FT::Float},
};

const Prototype batch_request_prototype_mat = {
    {"Bin", FT::Int},           {"Silo_Major", FT::Int}, {"Silo_Minor", FT::Int},
    {"Weight", FT::Float},      {"Delay", FT::Float},    {"Humidity", FT::Float},
    {"Temperature", FT::Float}, {"Density", FT::Float},
};

const Prototype batch_evidence1_prototype = {
    {"Date", FT::Text},
    {"Time", FT::Text},
    {"Water_Correction", FT::Float},
    {"ProductionMode", FT::Text},
};

const Prototype batch_evidence1_prototype_mat = {
    {"Bin", FT::Int},      {"Silo_Major", FT::Int}, {"Silo_Minor", FT::Int},
    {"Weight", FT::Float}, {"Humidity", FT::Float},
};

const Prototype batch_evidence2_prototype = {
    {"Date", FT::Text},
    {"Time", FT::Text},
    {"Total", FT::Int},
    {"Volume", FT::Float},
    {"Water_Correction", FT::Float},
    {"Mixing_Duration", FT::Float},
    {"Consistency", FT::Float},
    {"Water_AdditionalKg", FT::Float},
    {"Water_AdditionalSec", FT::Float},
    {"ProductionMode", FT::Text},
};

// Pairs of the spelling found in a section and the spelling the prototype knows. Without the
// rename the value would miss its Float entry and stay a text.
const KeyFixes batch_request_fixes = {{"Water_Corection", "Water_Correction"}};

namespace {

const char TIME_ZONE[] = "Europe/Prague";

// Keys with a leading underscore, such as _k_orig and _type, are bookkeeping inside a material map
// and are left out when it is written.
bool internal(const std::string& key) { return !key.empty() && key[0] == '_'; }

// A value as an error message shows it: texts quoted as they stand.
std::string shown(const Value& v) {
  if (const std::string* s = v.text_if()) return "'" + *s + "'";
  return repr(v);
}

// The result points into the prototype and is null for a key that the prototype does not list.
const FieldType* type_of(const Prototype& p, const std::string& key) {
  for (const auto& [name, type] : p)
    if (name == key) return &type;
  return nullptr;
}

// One field by its prototype type; `key` names it in the error (the INI key, prefix included).
Value convert(FieldType type, const Value& v, const std::string& key) {
  // Returned whatever kind it holds; a Text field is not turned into a text here.
  if (type == FT::Text) return v;
  const std::string* s = v.text_if();
  if (type == FT::Int) {
    // A float value is refused for an Int field, even a whole one like 2.0, because only an
    // integer or a text that parses as one gets through.
    if (v.is_int()) return v;
    if (s)
      if (auto i = configparser::parse_ini_int(*s)) return *i;
    throw ValueError(fmt::format("key {}: {} is not an integer", key, shown(v)));
  }
  if (v.is_float()) return v;
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (s) {
    // The decimal comma is accepted by rewriting a copy: "12,5" becomes "12.5" and yields 12.5.
    // The original stays in v for the error message.
    std::string dotted = *s;
    std::replace(dotted.begin(), dotted.end(), ',', '.');
    if (auto d = configparser::parse_ini_float(dotted)) return *d;
  }
  throw ValueError(fmt::format("key {}: {} is not a number", key, shown(v)));
}

// Builds a new map in the same key order. Nested maps and lists pass through untouched, so
// material maps have to be retyped by a call of their own. key_prefix serves only the error text,
// so that a bad material field is reported under its full INI key.
Map retype(const Map& d, const Prototype& prototype, const std::string& key_prefix) {
  Map out;
  out.reserve(d.size());
  for (const auto& [k, v] : d) {
    if (v.is_map() || v.is_list()) {
      out.push_back(k, v);
    } else if (const std::string* s = v.text_if(); s && s->empty()) {
      // An empty text becomes None before any conversion, so an empty number field is no error,
      // and an empty Text field turns into None too.
      out.push_back(k, None{});
    } else if (const FieldType* t = type_of(prototype, k); t && !v.is_none()) {
      out.push_back(k, convert(*t, v, key_prefix + k));
    } else {
      out.push_back(k, v);
    }
  }
  return out;
}

// The character right after the prefix must be an underscore, which keeps Cement1 from claiming
// Cement12_Name: there the next character is '2'. A key equal to the prefix itself does not match
// either and counts as a plain key. The result points into prefixes, which must outlive it.
const std::string* prefix_of(const std::string& key, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (key.size() > p.size() && key[p.size()] == '_' && key.compare(0, p.size(), p) == 0)
      return &p;
  return nullptr;
}

ValueError both_value_and_prefix(const std::string& prefix) {
  return ValueError(fmt::format(
      "key {0} stands both as a value of its own and as the prefix of material keys ({0}_...)",
      prefix));
}

// Takes digits only, so signs and blanks fail, and an empty text fails as well. There is no
// overflow check: the callers pass at most four characters. On failure out may already hold a
// partial number.
bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "DD.MM.YYYY" and "H:mm" (a Time of 4 or 5 characters) or "H:mm:ss", nothing around them, as
// seconds on the local wall clock; nullopt for anything else or a date that does not exist.
std::optional<int64_t> wall_seconds(std::string_view date, std::string_view time) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (date.size() != 10 || date[2] != '.' || date[5] != '.' || !digits(date.substr(0, 2), day) ||
      !digits(date.substr(3, 2), month) || !digits(date.substr(6, 4), year))
    return std::nullopt;
  // Lengths 4 and 5 mean no seconds; any other length must match the form with seconds or is
  // refused below.
  bool with_seconds = time.size() != 4 && time.size() != 5;
  size_t colon = time.find(':');
  // This also catches a time without a colon, since npos is neither 1 nor 2, and so keeps the
  // substr calls that follow within range.
  if (colon != 1 && colon != 2) return std::nullopt;
  std::string_view rest = time.substr(colon + 1);
  if (!digits(time.substr(0, colon), hour)) return std::nullopt;
  if (with_seconds) {
    // For "7:05:09" the rest is "05:09": the seconds 09 are taken from position 3, then the rest
    // is cut to "05" and read as minutes like the short form.
    if (rest.size() != 5 || rest[2] != ':' || !digits(rest.substr(3), second)) return std::nullopt;
    rest = rest.substr(0, 2);
  }
  if (rest.size() != 2 || !digits(rest, minute)) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  // ok() rejects dates such as 31.04. that have the right shape but are not in the calendar. It
  // has to pass before the day count is taken.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int64_t days = date::local_days(ymd).time_since_epoch().count();
  // These seconds count from 1970-01-01 00:00 on the local clock, not in UTC. A time of 7:05 adds
  // 7 * 3600 + 5 * 60 = 25500 to the day's start.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The offset in force just before the local time: the first occurrence of a repeated hour,
// and a skipped hour moved forward by the gap.
int64_t prague_epoch(int64_t wall) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(TIME_ZONE);
  } catch (const std::exception& e) {
    // The zone database is the system's; without it no time stamp can be made.
    throw KoraError(fmt::format("time zone {}: {}", TIME_ZONE, e.what()));
  }
  date::local_seconds local{std::chrono::seconds(wall)};
  // The field first holds the only offset for an ordinary time, and the earlier one around a clock
  // change. In the autumn hour that occurs twice, 02:30 takes the summer offset of 7200 and gives
  // 00:30 UTC; the skipped 02:30 in spring takes 3600 and gives 01:30 UTC, which local clocks show
  // as 03:30.
  return wall - zone->get_info(local).first.offset.count();
}

// Describes to read_kind how one record kind is read. When materials is true, prototype_mat must
// be set, because it is dereferenced without a check; fixes may be null, meaning no renaming. Only
// addresses of the prototypes are stored.
struct Kind {
  const char* section;
  bool materials;
  const KeyFixes* fixes;
  const Prototype* prototype;
  const Prototype* prototype_mat;
  bool timestamp;
};

const Kind RECIPE{.section = "Recipe",
                  .materials = true,
                  .fixes = nullptr,
                  .prototype = &recipe_prototype,
                  .prototype_mat = &recipe_prototype_mat,
                  .timestamp = false};
const Kind ORDER{.section = "Order",
                 .materials = false,
                 .fixes = nullptr,
                 .prototype = &order_prototype,
                 .prototype_mat = nullptr,
                 .timestamp = true};
const Kind BATCH_REQUEST{.section = "Batch_Request",
                         .materials = true,
                         .fixes = &batch_request_fixes,
                         .prototype = &batch_request_prototype,
                         .prototype_mat = &batch_request_prototype_mat,
                         .timestamp = true};
const Kind BATCH_EVIDENCE1{.section = "Batch_Evidence1",
                           .materials = true,
                           .fixes = nullptr,
                           .prototype = &batch_evidence1_prototype,
                           .prototype_mat = &batch_evidence1_prototype_mat,
                           .timestamp = true};
const Kind BATCH_EVIDENCE2{.section = "Batch_Evidence2",
                           .materials = false,
                           .fixes = nullptr,
                           .prototype = &batch_evidence2_prototype,
                           .prototype_mat = nullptr,
                           .timestamp = true};

// Gives nullopt when the section is absent, which differs from a section that is present but has
// bad content: that throws a ValueError carrying the section name. The order of the steps matters,
// since each one relies on the shape left by the one before.
std::optional<Map> read_kind(const KoraConfigParser& cp, const std::string& sec, const Kind& kind) {
  if (!cp.contains_section(sec)) return std::nullopt;
  Map d;
  for (auto& [k, v] : cp.section_items(sec)) d.push_back(std::move(k), std::move(v));
  try {
    std::vector<std::string> prefixes;
    if (kind.materials) {
      prefixes = generate_material_prefixes();
      // Grouping comes first so that the top-level rename and retype below see material fields
      // only as nested maps, which they leave alone. A Weight inside Cement1 therefore never meets
      // the record's own prototype.
      d = deprefix_dict(d, prefixes);
    }
    // Renaming must precede retyping, because the prototype knows only the right spelling.
    if (kind.fixes) d = fix_dict_keys(d, *kind.fixes);
    d = retype_dict(d, *kind.prototype);
    if (kind.materials) d = collect_and_retype_materials(d, *kind.prototype_mat, prefixes);
    // This follows retyping, so an empty Date or Time is already None here and leads to an empty
    // time stamp instead of an error.
    if (kind.timestamp) d = add_timestamp(d);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("section {}: {}", sec, e.what()));
  }
  return d;
}

// Adds the file name in front of the section and key already in the message, so a ValueError reads
// file, section, key. The parser is built outside the try block, so its own errors pass on without
// this addition.
std::optional<Map> read_kind_f(const std::string& fn, const std::string& sec, const Kind& kind) {
  KoraConfigParser cp(fn);
  try {
    return read_kind(cp, sec, kind);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{}: {}", fn, e.what()));
  }
}

// Rethrows with the key in front and keeps the error type, so callers can still tell a TypeError
// from a ValueError.
std::string text_of(const std::string& key, const Value& v) {
  try {
    return generic_text(v);
  } catch (const TypeError& e) {
    throw TypeError(fmt::format("key {}: {}", key, e.what()));
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("key {}: {}", key, e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Map deprefix_dict(const Map& d, const std::vector<std::string>& prefixes) {
  // Turns Cement1_Name and Cement1_Weight into one entry Cement1 holding a map with Name and
  // Weight. The entry stands where the first key of its prefix stood; plain keys keep their order.
  // A name may be a plain value or a material prefix but not both, whichever comes first.
  Map out;
  // Never more members than d, so the material maps stay where they are while out fills.
  out.reserve(d.size());
  // Where each top-level name stands, and a filler per material map: a section may hold very
  // many keys, and a search among all before each one would make the read quadratic.
  std::unordered_map<std::string, size_t> at;
  // Keyed by the position in out. Each filler refers to a map stored inside out, so a reallocation
  // of out would leave it dangling.
  std::unordered_map<size_t, MapFiller> materials;
  for (const auto& [k, v] : d) {
    const std::string* p = prefix_of(k, prefixes);
    // out.size() is the index the next push_back will fill, so the position is recorded before the
    // entry exists. For Number, Cement1_Name, Cement1_Weight the first two get 0 and 1, and the
    // third finds 1 again with fresh false. Each fresh name must therefore be followed by exactly
    // one push_back.
    auto [it, fresh] = at.emplace(p ? *p : k, out.size());
    if (!p) {
      // Only a material map made from earlier keys can hold this name already.
      if (!fresh) throw both_value_and_prefix(k);
      out.push_back(k, v);
      continue;
    }
    if (fresh) {
      out.push_back(*p, Map{});
      materials.emplace(it->second, MapFiller(out.back().second.as_map()));
    } else if (!(out.begin() + static_cast<ptrdiff_t>(it->second))->second.is_map()) {
      // The prefix was met earlier as a plain key, so there is no map to put the field into.
      throw both_value_and_prefix(*p);
    }
    // The + 1 skips the underscore after the prefix.
    materials.at(it->second).slot(k.substr(p->size() + 1)) = v;
  }
  return out;
}

// A renamed entry moves to the end of the map. If the right spelling is already present, nothing
// is renamed and both entries stay, so a correct value is never overwritten by a misspelt one.
Map fix_dict_keys(const Map& d, const KeyFixes& fixes) {
  Map out = d;
  for (const auto& [wrong, right] : fixes) {
    const Value* w = out.find(wrong);
    if (!w || out.contains(right)) continue;
    // Copied first, because w points into out and does not survive the erase.
    Value v = *w;
    out.erase(wrong);
    out.push_back(right, std::move(v));
  }
  return out;
}

Map retype_dict(const Map& d, const Prototype& prototype) { return retype(d, prototype, ""); }

// The result follows the order of keys, not that of the map. Keys that are missing or hold
// something other than a map are passed over. Each copy remembers its prefix under _k_orig, which
// add_material_types and dict_to_ini need later.
List collect_by_keys(const Map& d, const std::vector<std::string>& keys) {
  List out;
  for (const auto& k : keys) {
    const Value* v = d.find(k);
    if (!v || !v->is_map()) continue;
    Map m = v->as_map();
    m.set("_k_orig", k);
    out.push_back(std::move(m));
  }
  return out;
}

// The same selection as collect_by_keys, but in the order of the map, and a key repeated in keys
// still yields its map only once.
List collect_by_keys_(const Map& d, const std::vector<std::string>& keys) {
  std::unordered_set<std::string> wanted(keys.begin(), keys.end());
  List out;
  for (const auto& [k, v] : d) {
    if (!v.is_map() || !wanted.count(k)) continue;
    Map m = v.as_map();
    m.set("_k_orig", k);
    out.push_back(std::move(m));
  }
  return out;
}

// Needs _k_orig in every map and finds the type by it: Addition3 gives "Addition". A prefix absent
// from prefix_types is a KeyError.
List add_material_types(const List& materials, const Map& prefix_types) {
  List out;
  out.reserve(materials.size());
  for (const Value& item : materials) {
    Map m = item.as_map();
    const Value& orig = m.at("_k_orig");
    const Value* type = orig.is_text() ? prefix_types.find(orig.as_text()) : nullptr;
    if (!type) throw KeyError(fmt::format("no material name for the prefix {}", shown(orig)));
    Value t = *type;
    // Erasing first puts _type at the end of the map, even if the input already had one.
    m.erase("_type");
    m.push_back("_type", std::move(t));
    out.push_back(std::move(m));
  }
  return out;
}

// Moves the material maps out of the record into a list under "materials", ordered by prefixes and
// not by the file. Maps under other names stay in the record. The list is set even when it is
// empty, so callers can rely on the key being there.
Map collect_and_retype_materials(const Map& record, const Prototype& prototype_mat,
                                 const std::vector<std::string>& prefixes) {
  List found = collect_by_keys(record, prefixes);
  std::unordered_set<std::string> prefix_set(prefixes.begin(), prefixes.end());
  Map out;
  out.reserve(record.size() + 1);
  for (const auto& [k, v] : record)
    if (!(v.is_map() && prefix_set.count(k))) out.push_back(k, v);
  List retyped;
  retyped.reserve(found.size());
  for (const Value& m : found)
    retyped.push_back(retype(m.as_map(), prototype_mat, m.as_map().at("_k_orig").as_text() + "_"));
  out.set("materials", add_material_types(retyped, generate_material_prefixes_with_types()));
  return out;
}

// Sets "t" to seconds since the epoch, or leaves it empty when Date or Time is missing or None. If
// both are present but do not parse, or are not texts, it throws instead of leaving "t" empty.
Map add_timestamp(const Map& record) {
  Map out = record;
  const Value* date = record.find("Date");
  const Value* time = record.find("Time");
  Value t;
  if (date && time && !date->is_none() && !time->is_none()) {
    std::optional<int64_t> wall;
    if (date->is_text() && time->is_text()) wall = wall_seconds(date->as_text(), time->as_text());
    if (!wall) {
      // Picks the expected form named in the message by the same length rule that wall_seconds
      // uses.
      bool short_time =
          time->is_text() && (time->as_text().size() == 4 || time->as_text().size() == 5);
      throw ValueError(fmt::format("Date {} and Time {} do not form a date and time of the form {}",
                                   shown(*date), shown(*time),
                                   short_time ? "DD.MM.YYYY H:mm" : "DD.MM.YYYY H:mm:ss"));
    }
    t = prague_epoch(*wall);
  }
  out.set("t", std::move(t));
  return out;
}

// ---------------------------------------------------------------------------------------------

std::optional<Map> recipe_from_ini(const KoraConfigParser& cp, const std::string& sec) {
  return read_kind(cp, sec, RECIPE);
}
std::optional<Map> recipe_from_ini_f(const std::string& fn, const std::string& sec) {
  return read_kind_f(fn, sec, RECIPE);
}
std::optional<Map> order_from_ini(const KoraConfigParser& cp, const std::string& sec) {
  return read_kind(cp, sec, ORDER);
}
std::optional<Map> order_from_ini_f(const std::string& fn, const std::string& sec) {
  return read_kind_f(fn, sec, ORDER);
}
std::optional<Map> batch_request_from_ini(const KoraConfigParser& cp, const std::string& sec) {
  return read_kind(cp, sec, BATCH_REQUEST);
}
std::optional<Map> batch_request_from_ini_f(const std::string& fn, const std::string& sec) {
  return read_kind_f(fn, sec, BATCH_REQUEST);
}
std::optional<Map> batch_evidence1_from_ini(const KoraConfigParser& cp, const std::string& sec) {
  return read_kind(cp, sec, BATCH_EVIDENCE1);
}
std::optional<Map> batch_evidence1_from_ini_f(const std::string& fn, const std::string& sec) {
  return read_kind_f(fn, sec, BATCH_EVIDENCE1);
}
std::optional<Map> batch_evidence2_from_ini(const KoraConfigParser& cp, const std::string& sec) {
  return read_kind(cp, sec, BATCH_EVIDENCE2);
}
std::optional<Map> batch_evidence2_from_ini_f(const std::string& fn, const std::string& sec) {
  return read_kind_f(fn, sec, BATCH_EVIDENCE2);
}

// Sections that are absent are left out of the result, so an empty map means none of the five was
// found. Each call parses the file anew, and the first ValueError ends the whole read.
Map read_complete_ini(const std::string& fn) {
  Map out;
  if (auto r = order_from_ini_f(fn)) out.push_back("Order", std::move(*r));
  if (auto r = recipe_from_ini_f(fn)) out.push_back("Recipe", std::move(*r));
  if (auto r = batch_request_from_ini_f(fn)) out.push_back("Batch_Request", std::move(*r));
  if (auto r = batch_evidence1_from_ini_f(fn)) out.push_back("Batch_Evidence1", std::move(*r));
  if (auto r = batch_evidence2_from_ini_f(fn)) out.push_back("Batch_Evidence2", std::move(*r));
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string generic_text(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  return configparser::ini_text(v);
}

// Undoes deprefix_dict for one material: _k_orig "Cement1" and the field Name give the key
// Cement1_Name. The keys with a leading underscore are not written, as the prefix already carries
// what they hold.
void dict_to_ini(const Map& material, KoraConfigParser& cp, const std::string& section) {
  const Value* orig = material.find("_k_orig");
  if (!orig) throw KeyError("a material map without '_k_orig' cannot be written");
  if (!orig->is_text())
    throw TypeError(fmt::format("'_k_orig' must be a text, not {}", kind_name(orig->kind())));
  for (const auto& [k, v] : material) {
    if (internal(k)) continue;
    std::string key = fmt::format("{}_{}", orig->as_text(), k);
    cp.set(section, key, text_of(key, v));
  }
}

// Sets keys but removes none: what the section already holds and the record lacks stays there. A
// list is flattened and its own key, such as "materials", is not written. Top-level keys are all
// written, "t" included. If a value fails to convert, cp keeps the keys set before it.
void generic_to_ini(const Map& record, KoraConfigParser& cp, const std::string& section) {
  if (!cp.contains_section(section)) cp.create_section(section);
  for (const auto& [k, v] : record) {
    if (!v.is_list()) {
      cp.set(section, k, text_of(k, v));
      continue;
    }
    for (const Value& item : v.as_list()) {
      if (!item.is_map())
        throw TypeError(
            fmt::format("key {}: a list holds material maps, not {}", k, kind_name(item.kind())));
      dict_to_ini(item.as_map(), cp, section);
    }
  }
}

// The whole document, encoding included, is made in memory before the file is replaced.
void generic_to_ini_f(const Map& record, const std::string& fn, const std::string& section) {
  check_readable_if_present(fn);
  // Loading the present file first carries its other sections over into the new document. A
  // failure in generic_to_ini then affects only this local parser, and the file keeps its content.
  KoraConfigParser cp(fn);
  generic_to_ini(record, cp, section);
  cp.write_file(fn);
}

void recipe_to_ini(const Map& r, KoraConfigParser& cp, const std::string& sec) {
  generic_to_ini(r, cp, sec);
}
void recipe_to_ini_f(const Map& r, const std::string& fn, const std::string& sec) {
  generic_to_ini_f(r, fn, sec);
}
void order_to_ini(const Map& r, KoraConfigParser& cp, const std::string& sec) {
  generic_to_ini(r, cp, sec);
}
void order_to_ini_f(const Map& r, const std::string& fn, const std::string& sec) {
  generic_to_ini_f(r, fn, sec);
}
void batch_request_to_ini(const Map& r, KoraConfigParser& cp, const std::string& sec) {
  generic_to_ini(r, cp, sec);
}
void batch_request_to_ini_f(const Map& r, const std::string& fn, const std::string& sec) {
  generic_to_ini_f(r, fn, sec);
}
void batch_evidence1_to_ini(const Map& r, KoraConfigParser& cp, const std::string& sec) {
  generic_to_ini(r, cp, sec);
}
void batch_evidence1_to_ini_f(const Map& r, const std::string& fn, const std::string& sec) {
  generic_to_ini_f(r, fn, sec);
}
void batch_evidence2_to_ini(const Map& r, KoraConfigParser& cp, const std::string& sec) {
  generic_to_ini(r, cp, sec);
}
void batch_evidence2_to_ini_f(const Map& r, const std::string& fn, const std::string& sec) {
  generic_to_ini_f(r, fn, sec);
}

// The name must match exactly, in lower case. The table is static, so the returned reference stays
// valid for the rest of the program.
const ExchangeKind& exchange_kind(std::string_view name) {
  static const ExchangeKind kinds[] = {
      {"recipe", "Recipe", recipe_from_ini_f, recipe_to_ini_f},
      {"order", "Order", order_from_ini_f, order_to_ini_f},
      {"batch_request", "Batch_Request", batch_request_from_ini_f, batch_request_to_ini_f},
      {"batch_evidence1", "Batch_Evidence1", batch_evidence1_from_ini_f, batch_evidence1_to_ini_f},
      {"batch_evidence2", "Batch_Evidence2", batch_evidence2_from_ini_f, batch_evidence2_to_ini_f},
  };
  for (const auto& k : kinds)
    if (name == k.name) return k;
  throw ValueError(fmt::format(
      "unknown exchange kind {} (recipe, order, batch_request, batch_evidence1, batch_evidence2)",
      name));
}

}  // namespace koralib::comm
