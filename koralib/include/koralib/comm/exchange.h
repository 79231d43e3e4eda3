// The production data exchanged with the plant control: recipes, orders, batch requests and
// batch evidence, each one INI section read into a typed record (materials gathered into a
// list, a time stamp for the kinds that carry a date and time) and written back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "koralib/configparser/configparser.h"
#include "koralib/core/value.h"

namespace koralib::comm {

using configparser::KoraConfigParser;

// The type a field is read as. Fields outside a prototype stay texts.
enum class FieldType { Text, Int, Float };
using Prototype = std::vector<std::pair<std::string, FieldType>>;
// (wrong key, right key) pairs.
using KeyFixes = std::vector<std::pair<std::string, std::string>>;

extern const Prototype recipe_prototype;
extern const Prototype recipe_prototype_mat;
extern const Prototype order_prototype;
extern const Prototype batch_request_prototype;
extern const Prototype batch_request_prototype_mat;
extern const Prototype batch_evidence1_prototype;
extern const Prototype batch_evidence1_prototype_mat;
extern const Prototype batch_evidence2_prototype;

// "Water_Corection" -> "Water_Correction".
extern const KeyFixes batch_request_fixes;

// ---------------------------------------------------------------------------------------------
// The reading pipeline; each step returns a new map.

// A key "<prefix>_<field>" becomes the field of the material map under <prefix>, placed where
// the prefix's first key stood; other keys stay. A bare prefix key (Cement1) stays a text; one
// that stands beside keys of its own material throws ValueError, as the two cannot both be kept.
Map deprefix_dict(const Map& d, const std::vector<std::string>& prefixes);

// For each pair: the wrong key's value moves to the right key, appended at the end, unless the
// right key is present too (then nothing changes).
Map fix_dict_keys(const Map& d, const KeyFixes& fixes);

// Empty texts become no value; prototype fields are parsed ("," as decimal point in floats).
// Other keys and nested maps and lists pass unchanged. Text that does not fit throws
// ValueError naming the key and the text.
Map retype_dict(const Map& d, const Prototype& prototype);

// The material maps (map values) under the given keys, in the order of `keys` or (with the
// trailing underscore) in the order of `d`; each copy gets "_k_orig" = its key at the end.
List collect_by_keys(const Map& d, const std::vector<std::string>& keys);
List collect_by_keys_(const Map& d, const std::vector<std::string>& keys);

// Appends "_type" = the material name of each map's "_k_orig". KeyError for a prefix the map
// does not know.
List add_material_types(const List& materials, const Map& prefix_types);

// Gathers the material maps in prefix order, retypes them with the material prototype, gives
// them their "_type", and puts them under "materials" at the end (an empty list for none).
Map collect_and_retype_materials(const Map& record, const Prototype& prototype_mat,
                                 const std::vector<std::string>& prefixes);

// Sets "t" from "Date" and "Time" read as wall-clock time in Europe/Prague, whole seconds since
// the epoch; no value when either key is missing or holds no value. A repeated hour (end of
// summer time) takes its first occurrence, a skipped one moves forward by the gap. Texts that
// are not "DD.MM.YYYY" and "H:mm" or "H:mm:ss" throw ValueError naming both.
Map add_timestamp(const Map& record);

// ---------------------------------------------------------------------------------------------
// Readers: nullopt when the section is missing (or, from a file, when the file cannot be read).
// A value that does not fit its type fails the whole read with ValueError naming the section,
// the key and the text (and the file, for the file readers).

std::optional<Map> recipe_from_ini(const KoraConfigParser& cp, const std::string& sec = "Recipe");
std::optional<Map> recipe_from_ini_f(const std::string& fn, const std::string& sec = "Recipe");
std::optional<Map> order_from_ini(const KoraConfigParser& cp, const std::string& sec = "Order");
std::optional<Map> order_from_ini_f(const std::string& fn, const std::string& sec = "Order");
std::optional<Map> batch_request_from_ini(const KoraConfigParser& cp,
                                          const std::string& sec = "Batch_Request");
std::optional<Map> batch_request_from_ini_f(const std::string& fn,
                                            const std::string& sec = "Batch_Request");
std::optional<Map> batch_evidence1_from_ini(const KoraConfigParser& cp,
                                            const std::string& sec = "Batch_Evidence1");
std::optional<Map> batch_evidence1_from_ini_f(const std::string& fn,
                                              const std::string& sec = "Batch_Evidence1");
std::optional<Map> batch_evidence2_from_ini(const KoraConfigParser& cp,
                                            const std::string& sec = "Batch_Evidence2");
std::optional<Map> batch_evidence2_from_ini_f(const std::string& fn,
                                              const std::string& sec = "Batch_Evidence2");

// Section name -> record for every kind the file holds, in the order Order, Recipe,
// Batch_Request, Batch_Evidence1, Batch_Evidence2; empty for a missing file.
Map read_complete_ini(const std::string& fn);

// ---------------------------------------------------------------------------------------------
// Writers

// A value as these writers put it: "" for no value, "True"/"False", numbers as the INI writer
// does. TypeError for lists and maps.
std::string generic_text(const Value& v);

// Writes the material map's fields (not those beginning with "_") as "<_k_orig>_<field>" into
// an existing section. KeyError without "_k_orig".
void dict_to_ini(const Map& material, KoraConfigParser& cp, const std::string& section);

// Creates the section if missing, then writes every entry in order: a list as its material
// maps (the list's own key is not written), anything else under its own key.
void generic_to_ini(const Map& record, KoraConfigParser& cp, const std::string& section);
// Reads the file (a missing one is empty), writes the record into it and replaces the file
// whole; on any failure the file stays as it was.
void generic_to_ini_f(const Map& record, const std::string& fn, const std::string& section);

void recipe_to_ini(const Map& record, KoraConfigParser& cp, const std::string& sec = "Recipe");
void recipe_to_ini_f(const Map& record, const std::string& fn, const std::string& sec = "Recipe");
void order_to_ini(const Map& record, KoraConfigParser& cp, const std::string& sec = "Order");
void order_to_ini_f(const Map& record, const std::string& fn, const std::string& sec = "Order");
void batch_request_to_ini(const Map& record, KoraConfigParser& cp,
                          const std::string& sec = "Batch_Request");
void batch_request_to_ini_f(const Map& record, const std::string& fn,
                            const std::string& sec = "Batch_Request");
void batch_evidence1_to_ini(const Map& record, KoraConfigParser& cp,
                            const std::string& sec = "Batch_Evidence1");
void batch_evidence1_to_ini_f(const Map& record, const std::string& fn,
                              const std::string& sec = "Batch_Evidence1");
void batch_evidence2_to_ini(const Map& record, KoraConfigParser& cp,
                            const std::string& sec = "Batch_Evidence2");
void batch_evidence2_to_ini_f(const Map& record, const std::string& fn,
                              const std::string& sec = "Batch_Evidence2");

// ---------------------------------------------------------------------------------------------
// The five kinds by the names programs give them: "recipe", "order", "batch_request",
// "batch_evidence1", "batch_evidence2", with their section and file reader and writer.

struct ExchangeKind {
  const char* name;
  const char* section;
  std::optional<Map> (*read)(const std::string& fn, const std::string& sec);
  void (*write)(const Map& record, const std::string& fn, const std::string& sec);
};

// The kind of that name; ValueError naming the text and the five names otherwise.
const ExchangeKind& exchange_kind(std::string_view name);

}  // namespace koralib::comm
