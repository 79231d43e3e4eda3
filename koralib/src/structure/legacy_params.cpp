/*
 * Translates parameters stored under legacy names into per-node field maps, driven by a static
 * table that pairs field names with legacy keys for each node type. For each structure node,
 * from_legacy_params picks a row by type, finds the node's unit in the legacy parameters and
 * copies the values that are present. The result then passes through _fill_probes, which turns
 * probe numbers into probe keys. Nodes that yield no value are left out of the result.
 */
#include "koralib/structure/legacy_params.h"

#include <fmt/format.h>

#include <cmath>

#include "koralib/core/error.h"

namespace koralib::structure {

namespace {

// Each pair is the new field first, the legacy key second. The consistency pairs cross over: the
// empty reading comes from the maximum and the full reading from the minimum, so don't line them
// up by name.
const LegacyRow MIXER = {{"volume", "Volume"},
                         {"consistency_empty", "Consistency_Maximum"},
                         {"consistency_full", "Consistency_Minimum"},
                         {"autostop_timeout", "Idle_Duration"},
                         {"horn_duration", "Horn_Duration"},
                         {"semaphore_duration", "Semaphore_Duration"},
                         {"start_impulse_duration", "Pulse_Duration"},
                         {"vibration", "Vibration"},
                         {"vibration_duration", "Vibration_Duration"},
                         {"first_pour_confirm", "FirstPour_Confirm"}};

// Shared by FlowSilo and Silo. The two underscored number fields are the input that _fill_probes
// later reads to build the probe keys.
const LegacyRow SILO = {{"humidity_theoretical", "Humidity_Theoretical"},
                        {"_moisture_probe_number", "HumidityProbe_Number"},
                        {"temperature", "Temperature"},
                        {"_thermometer_number", "Thermometer_Number"},
                        {"density_current", "Density_Current"},
                        {"density_average", "Density_Average"},
                        {"time_distance_to_conveyer_end", "TimeDistanceToConveyerEnd"},
                        {"measure_increment_volume_delay", "MeasureIncrement_Volume_Delay"},
                        {"fine_dosing_threshold", "Batch_Fine"},
                        {"vibration_automatic", "Vibration_Automatic"},
                        {"vibrate_after", "Vibration_Start_Delay"},
                        {"aeration_automatic", "Ripple_Automatic"},
                        {"aerate_after", "Ripple_Start_Delay"}};

// Takes the first row by value, so appending to it leaves the shared MIXER row unchanged.
LegacyRow concat(LegacyRow a, const LegacyRow& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A field that is there and holds a non-empty text.
const std::string* nonempty_text(const Map& m, std::string_view field) {
  // The returned pointer refers to text inside the map, so it is usable only while that map stays
  // alive and unmodified.
  const Value* v = m.find(field);
  if (!v || !v->is_text() || v->as_text().empty()) return nullptr;
  return &v->as_text();
}

// "<prefix><n>" of a probe number, or no value for none or zero.
Value probe_key(const std::string& node, const Map& entry, std::string_view field,
                const char* prefix) {
  const Value* v = entry.find(field);
  if (!v || v->is_none()) return None{};
  // A number of the wrong kind, such as text, raises an error naming the node and field instead of
  // being treated as no probe.
  if (!v->is_number())
    throw TypeError(
        fmt::format("node {}: {} must be a number, not {}", node, field, kind_name(v->kind())));
  double n = v->as_number();
  if (n == 0) return None{};
  // The fraction is dropped before formatting: 3.0 and 3.7 with the prefix "Thermometer" both give
  // "Thermometer3".
  return fmt::format("{}{}", prefix, static_cast<int64_t>(std::trunc(n)));
}

}  // namespace

// Built once, on the first call, and kept until the program exits, so references and row pointers
// into it can be held. LiftedMixer reads the same Check_Duration keys as Lift, but its fields have
// no _limit suffix.
const LegacyParamsMap& legacy_params_map() {
  static const LegacyParamsMap m = {
      {"Mixer", MIXER},
      {"Lift",
       {{"duration_0_1_limit", "Check_Duration12"},
        {"duration_1_3_limit", "Check_Duration23"},
        {"duration_3_0_limit", "Check_Duration31"},
        {"check_run_duration", "Check_Run_Duration"},
        {"coming_down_delay", "Coming_Down_Delay"},
        {"wait_in_waiting_duration", "Waiting_Point_Min_Duration"}}},
      {"LiftedMixer", concat(MIXER, {{"duration_0_1", "Check_Duration12"},
                                     {"duration_1_3", "Check_Duration23"},
                                     {"duration_3_0", "Check_Duration31"},
                                     {"check_run_duration", "Check_Run_Duration"},
                                     {"wait_in_waiting_duration", "Waiting_Point_Min_Duration"}})},
      {"Scale",
       {{"range", "Range"},
        {"steadying_duration", "Quiet_Duration"},
        {"empty_threshold", "Tolerance_Zero"},
        {"tolerance", "Tolerance"}}},
      {"Flowmeter",
       {{"range", "Range"},
        {"steadying_duration", "Quiet_Duration"},
        {"empty_threshold", "Tolerance_Zero"}}},
      {"FlowSilo", SILO},
      {"Bin",
       {{"capacity", "Capacity"},
        {"flush_weight", "Flush_Weight"},
        {"flush_duration", "Flush_Duration"},
        {"filling_delay", "Filling_Delay"},
        {"close_delay", "Close_Delay"},
        {"addition_order", "Addition_Order"},
        {"vibration_amount", "Vibration_Amount"}}},
      {"SBMBin",
       {{"capacity", "Capacity"},
        {"filling_delay", "Filling_Delay"},
        {"close_delay", "Close_Delay"}}},
      {"Silo", SILO},
  };
  return m;
}

// The match is exact and case-sensitive; an unknown type gives null, which the caller takes as a
// node to skip.
const LegacyRow* legacy_params_row(std::string_view node_type) {
  // Binding by reference matters, because the address returned must be that of the row in the
  // static map, not of a loop copy.
  for (const auto& [type, row] : legacy_params_map())
    if (type == node_type) return &row;
  return nullptr;
}

Map from_legacy_params(const Map& stru, const Map& params) {
  Map out;
  for (const auto& [k, node] : stru) {
    const Map* m = node.map_if();
    if (!m) continue;
    // A non-empty _params_from_type overrides _type for choosing the row; an empty or non-text one
    // falls back to _type.
    const std::string* type = nonempty_text(*m, "_params_from_type");
    if (!type) {
      const Value* t = m->find("_type");
      type = t ? t->text_if() : nullptr;
    }
    const LegacyRow* row = type ? legacy_params_row(*type) : nullptr;
    if (!row) continue;
    // Lets a node read its values from another unit's entry. The result is still stored under the
    // node's own key k.
    const std::string* pk = nonempty_text(*m, "_params_from_k");
    const Value* unit = params.find(pk ? *pk : k);
    const Map* unit_params = unit ? unit->map_if() : nullptr;
    if (!unit_params) continue;
    for (const auto& [field, legacy_key] : *row) {
      const Value* v = unit_params->find(legacy_key);
      // Absent and none values are skipped before out is touched, so they neither create an entry
      // nor appear as fields.
      if (!v || v->is_none()) continue;
      Value& entry = out[k];
      // An entry fresh from out[k] must become a map before fields are set; on later fields it is
      // already one and keeps what was stored.
      if (!entry.is_map()) entry = Map{};
      entry.as_map().set(field, *v);
    }
  }
  // Runs for every node kept, so a Mixer entry also gets moisture_probe and thermometer, both none
  // because its row has no probe numbers.
  return _fill_probes(out);
}

Map _fill_probes(const Map& nodes) {
  Map out;
  for (const auto& [k, v] : nodes) {
    if (!v.is_map())
      throw TypeError(fmt::format("node {}: its fields are a map, not {}", k, kind_name(v.kind())));
    // Works on a copy, so the input map keeps its entries as they were.
    Map entry = v.as_map();
    // For example, _moisture_probe_number 2 gives moisture_probe "MoistureProbe2", while 0 or a
    // missing number gives none. The number fields themselves stay in the entry.
    Value mp = probe_key(k, entry, "_moisture_probe_number", "MoistureProbe");
    Value th = probe_key(k, entry, "_thermometer_number", "Thermometer");
    entry.set("moisture_probe", std::move(mp));
    entry.set("thermometer", std::move(th));
    out.push_back(k, std::move(entry));
  }
  return out;
}

}  // namespace koralib::structure
