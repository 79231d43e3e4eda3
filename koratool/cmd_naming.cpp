// Naming, structure and INI commands.
#include <fmt/format.h>

#include "command.h"
#include "analysis/context.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/signals/calibration.h"
#include "koralib/structure/base_ini.h"
#include "koralib/structure/objects.h"
#include "koralib/structure/signals.h"
#include "koralib/utils/ini_writers.h"
#include "koralib/utils/signal_maps.h"

namespace koratool {
namespace {

using koralib::List;
using koralib::Map;
using koralib::Value;

// Copies the pairs of any associative container into a Map, keeping the order in which the
// container iterates. The calibration maps and the context's name map go through here because emit
// takes a Value, not their own types.
template <class M>
Map to_map(const M& m) {
  Map out;
  for (const auto& [k, v] : m) out.push_back(k, Value(v));
  return out;
}

Map items_map(const koralib::configparser::Items& items) {
  Map out;
  for (const auto& [k, v] : items) out.push_back(k, Value(v));
  return out;
}

// The defaults are written first, under the key DEFAULT, and only when there are some, so a file
// without defaults prints no empty DEFAULT object. The sections follow in the order section_names
// gives them.
int cmd_ini_dump(const Args& a) {
  koralib::configparser::KoraConfigParser cp(arg(a, "<fn>"));
  Map out;
  if (!cp.defaults().empty()) out.push_back("DEFAULT", items_map(cp.defaults()));
  for (const auto& s : cp.section_names()) out.push_back(s, items_map(cp.section_items(s)));
  emit(out);
  return 0;
}

// Prints one value. The options choose between a plain text read and a typed read, and a fallback
// turns a failed lookup or conversion into a normal result with status 0.
int cmd_ini_get(const Args& a) {
  koralib::configparser::KoraConfigParser cp(arg(a, "<fn>"));
  std::string section = arg(a, "<section>"), key = arg(a, "<key>");
  auto fallback = opt_arg(a, "--fallback");
  std::optional<Value> fb;
  // Parsed before the lookup and outside the try, so a malformed fallback fails the command even
  // when the key exists. The optional records that the option was given, whatever the JSON holds:
  // a fallback of null is still a fallback.
  if (fallback) fb = koralib::parse_json(*fallback);
  // A fallback of any kind stands for a missing section or key and, in the typed reads, for
  // text that is no such number.
  try {
    if (flag(a, "--int"))
      emit(cp.getint(section, key));
    else if (flag(a, "--float"))
      emit(cp.getfloat(section, key));
    else
      emit(cp.get(section, key));
  } catch (const koralib::KeyError&) {
    // Without a fallback the original exception goes on to main, which prints its message and
    // exits with status 1.
    if (!fb) throw;
    emit(*fb);
  } catch (const koralib::ValueError&) {
    if (!fb) throw;
    emit(*fb);
  }
  return 0;
}

// Standard input is read and checked before anything is written, so input that is no JSON object
// leaves the ini file untouched.
int cmd_ini_put(const Args& a) {
  Value in = read_stdin_json();
  if (!in.is_map()) throw koralib::TypeError("ini put: standard input must hold one JSON object");
  std::string fn = arg(a, "<fn>"), section = arg(a, "<section>");
  // The two writers are alternatives: with --nested the prefix option is not passed on and has no
  // effect.
  if (flag(a, "--nested"))
    koralib::utils::nested_dict_to_ini_f(in.as_map(), fn, section);
  else
    koralib::utils::dict_to_ini_f(in.as_map(), fn, section, opt_arg(a, "--prefix"));
  return 0;
}

int cmd_signal_maps(const Args& a) {
  auto [b2i, i2b] = koralib::utils::build_signal_maps(arg(a, "<base_ini>"));
  // The result is a pair told apart by position: b2i first, then i2b.
  emit(List{std::move(b2i), std::move(i2b)});
  return 0;
}

int cmd_coeffs(const Args& a) {
  auto [coeffs, offs] = koralib::signals::get_coeffs_and_offs(arg(a, "<settings_ini>"));
  emit(List{to_map(coeffs), to_map(offs)});
  return 0;
}

// Prints one list of [material, silo, bin] triples on a single line; readers depend on the
// position, since no field names are written. An empty mapping prints an empty list.
int cmd_silo_to_bin(const Args& a) {
  List out;
  for (const auto& e : koralib::utils::load_silo_to_bin_mapping(arg(a, "<base_ini>")))
    out.push_back(List{e.material, e.silo, e.bin});
  emit(out);
  return 0;
}

int cmd_context(const Args& a) {
  // Each option may be missing and is then passed as an empty optional, which leaves the choice of
  // a source to resolve_context. The printed order is ior_to_base, coefficients, offsets.
  auto ctx = tracelens::resolve_context(opt_arg(a, "--structure-hjson"), opt_arg(a, "--base-ini"),
                                        opt_arg(a, "--settings-ini"));
  emit(List{to_map(ctx.ior_to_base), to_map(ctx.coeffs), to_map(ctx.offs)});
  return 0;
}

int cmd_structure_hjson(const Args& a) {
  emit(koralib::structure::structure_from_structure_hjson_pre(arg(a, "<fn>")));
  return 0;
}

int cmd_structure_symbolic(const Args& a) {
  emit(koralib::structure::find_signal_symbolic_names(
      koralib::structure::structure_from_structure_hjson_pre(arg(a, "<fn>"))));
  return 0;
}

int cmd_structure_base(const Args& a) {
  // The third positional argument is optional in the usage, hence opt_arg: when not given it
  // arrives as an empty optional rather than as an empty file name.
  emit(koralib::structure::structure_from_base_ini_pre(
      arg(a, "<base_ini>"), arg(a, "<parameters_ini>"), opt_arg(a, "<settings_ini>")));
  return 0;
}

// The plain node class for every type the file names; a node without a type is left for the
// library to refuse.
int cmd_structure_objects_hjson(const Args& a) {
  std::string fn = arg(a, "<fn>");
  std::vector<std::string> types;
  // The file is read twice: this pass only gathers type names, because the factory must know them
  // before the second read builds the objects. A name used by several nodes is gathered once per
  // node.
  for (const auto& [k, v] : koralib::structure::structure_from_structure_hjson_pre(fn)) {
    const Value* t = v.get("_type");
    if (t && t->is_text()) types.push_back(t->as_text());
  }
  auto objs =
      koralib::structure::read_structure_from_hjson(fn, koralib::structure::plain_factory(types));
  emit(objs.to_map());
  return 0;
}

int cmd_structure_objects_base(const Args& a) {
  // No first pass is needed here, unlike for hjson: the factory takes its type names from
  // derived_node_types, not from the input.
  auto objs = koralib::structure::structure_from_base_ini(
      arg(a, "<base_ini>"), arg(a, "<parameters_ini>"), opt_arg(a, "<settings_ini>"),
      koralib::structure::plain_factory(koralib::structure::derived_node_types()));
  emit(objs.to_map());
  return 0;
}

// These objects are constructed during static initialisation, so the handlers are in the registry
// before main looks one up. The words must match what command_of builds, in the order of
// USAGE_ORDER; otherwise the command parses but is not found.
const Register reg_dump("ini dump", cmd_ini_dump);
const Register reg_get("ini get", cmd_ini_get);
const Register reg_put("ini put", cmd_ini_put);
const Register reg_maps("signal-maps", cmd_signal_maps);
const Register reg_coeffs("coeffs", cmd_coeffs);
const Register reg_silo("silo-to-bin", cmd_silo_to_bin);
const Register reg_context("context", cmd_context);
const Register reg_hjson("structure hjson", cmd_structure_hjson);
const Register reg_symbolic("structure symbolic", cmd_structure_symbolic);
const Register reg_base("structure base", cmd_structure_base);
const Register reg_objects_hjson("structure objects hjson", cmd_structure_objects_hjson);
const Register reg_objects_base("structure objects base", cmd_structure_objects_base);

}  // namespace
}  // namespace koratool
