/*
 * Builds the nodes of a structure from their field maps and links them backwards. Reading a file
 * goes from its parsed map through `instances_from_dicts`, where the factory picks a class by
 * `_type`, to `add_sources`, which works on a clone. There a node named in another's `sink` or
 * `scale` gets that other node's key in its `_sources`. Nodes keep the order of the map, and their
 * keys are unique because `push_back` refuses a second one.
 */
#include "koralib/structure/objects.h"

#include <fmt/format.h>

#include "koralib/core/error.h"
#include "koralib/structure/signals.h"

namespace koralib::structure {

namespace {

// The node key a `sink` or `scale` names, or nullptr when it names none (missing, no value,
// empty text).
const std::string* named_node(const std::string& k, const Map& m, std::string_view field) {
  const Value* v = m.find(field);
  if (!v || v->is_none()) return nullptr;
  if (!v->is_text())
    throw TypeError(
        fmt::format("node {}: {} must be a node key, not {}", k, field, kind_name(v->kind())));
  // The pointer leads into the map itself, so it holds only while that field is left alone.
  return v->as_text().empty() ? nullptr : &v->as_text();
}

// Two nodes A and B with `sink` C leave `_sources` of C as [A, B], in structure order. A target is
// looked up among all nodes, so it may stand before or after the node that names it.
void append_sources(Objects& objs, std::string_view field) {
  for (const auto& [k, node] : objs) {
    const std::string* target = named_node(k, node->d(), field);
    if (!target) continue;
    Node* t = objs.find(*target);
    if (!t)
      throw KeyError(
          fmt::format("node {}: {} '{}' names no node of the structure", k, field, *target));
    Value& sources = t->d()["_sources"];
    // A list already there is extended, not replaced: a second run over the same nodes would enter
    // each source again.
    if (sources.is_none()) sources = List{};
    if (!sources.is_list())
      throw TypeError(fmt::format("node {}: _sources must be a list, not {}", *target,
                                  kind_name(sources.kind())));
    sources.as_list().push_back(k);
  }
}

}  // namespace

ClsFactory plain_factory(const std::vector<std::string>& types) {
  ClsFactory f;
  for (const auto& t : types)
    f[t] = [](const std::string& key) { return std::make_unique<PlainNode>(key); };
  return f;
}

const std::vector<std::string>& derived_node_types() {
  static const std::vector<std::string> types = {
      "General",   "Final", "Other",     "Mixer",         "Lift",        "Conveyer",
      "Reservoir", "Horn",  "Semaphore", "MoistureProbe", "Thermometer", "Scale",
      "Bin",       "Silo",  "Flowmeter", "Chute"};
  return types;
}

void Objects::push_back(std::string key, NodePtr node) {
  // Checked before the moves, while the key is still there for the message. The scan is linear, so
  // filling a structure takes quadratic time.
  if (find(key)) throw KeyError(fmt::format("node {} is there twice", key));
  entries_.emplace_back(std::move(key), std::move(node));
}

Node* Objects::find(std::string_view key) const {
  for (const auto& [k, n] : entries_)
    if (k == key) return n.get();
  return nullptr;
}

Objects Objects::clone() const {
  Objects out;
  out.entries_.reserve(entries_.size());
  // Goes past `push_back` and its scan: keys copied from one list bring no new duplicates.
  for (const auto& [k, n] : entries_) out.entries_.emplace_back(k, n->clone());
  return out;
}

Map Objects::to_map() const {
  Map out;
  for (const auto& [k, n] : entries_) out.push_back(k, n->d());
  return out;
}

Objects instances_from_dicts(const Map& dicts, const ClsFactory& cls_factory) {
  Objects out;
  for (const auto& [k, v] : dicts) {
    const Map* m = v.map_if();
    if (!m)
      throw TypeError(fmt::format("node {}: its fields are a map, not {}", k, kind_name(v.kind())));
    const Value* type = m->find("_type");
    if (!type) throw KeyError(fmt::format("node {} has no field _type", k));
    if (!type->is_text())
      throw TypeError(
          fmt::format("node {}: _type must be a text, not {}", k, kind_name(type->kind())));
    auto it = cls_factory.find(type->as_text());
    if (it == cls_factory.end())
      throw KeyError(fmt::format("node {}: no node class for the type '{}'", k, type->as_text()));
    NodePtr node = it->second(k);
    // The node receives the whole map, `_type` included.
    node->from_dict(*m);
    out.push_back(k, std::move(node));
  }
  return out;
}

Objects add_sources(const Objects& objs) {
  Objects out = objs.clone();
  // The order shows in the result: sources by `sink` come before those by `scale`, and a node
  // naming the same target in both is listed twice.
  append_sources(out, "sink");
  append_sources(out, "scale");
  return out;
}

Objects read_structure_from_hjson(const std::string& fn, const ClsFactory& cls_factory) {
  Map stru = structure_from_structure_hjson_pre(fn);
  try {
    return add_sources(instances_from_dicts(stru, cls_factory));
  } catch (const KeyError& e) {
    // The messages from below name only the node, so the file is put in front; the exception type
    // stays the same for callers that tell them apart.
    throw KeyError(fmt::format("{}: {}", fn, e.what()));
  } catch (const TypeError& e) {
    throw TypeError(fmt::format("{}: {}", fn, e.what()));
  }
}

}  // namespace koralib::structure
