/*
 * Derives a plant's structure, a map from node name to a map of fields, from the control's
 * base.ini, a parameters file and an optional settings file. One Derivation object loads the INI
 * files and then runs a fixed chain of steps on a shared map: create nodes, bind signals, connect
 * each node to its sink, rewrite bins that have no discharge, merge parameters, add the special
 * cases. Later steps find nodes by the names and `_type` values that earlier ones wrote, so the
 * order of the steps matters. The last function turns the finished map into objects through a
 * class factory.
 */
#include "koralib/structure/base_ini.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "koralib/comm/parameters.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/structure/legacy_params.h"
#include "koralib/structure/signals.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/merge_deep.h"
#include "koralib/utils/signal_maps.h"

namespace koralib::structure {

namespace {

using configparser::KoraConfigParser;

const char DI_SECTION[] = "BinaryInput_Signals";
const char DO_SECTION[] = "BinaryOutput_Signals";
const char AI_SECTION[] = "AnalogInput_Signals";

// Material classes with the abbreviation their signal keys use, in the order of the steps.
const std::pair<const char*, const char*> CLASSES[] = {
    {"Aggregate", "AGG"}, {"Admixture", "ADM"}, {"Cement", "CEM"}, {"Water", "WTR"}};

// Bins and silos whose signals the control's keys can bind.
constexpr int MAX_BIN = 10;
constexpr int MAX_SILO = 20;
// No count is read for thermometers, so each number up to this one is probed and gaps in the
// numbering are allowed.
constexpr int MAX_THERMOMETER = 20;

// Leaves a message alone that already starts with the file name and a colon, so that nested
// reporting does not name the file twice: "x" becomes "base.ini: x", and "base.ini: x" stays as it
// is.
std::string prefixed(const std::string& file, const std::string& msg) {
  if (msg.rfind(file + ":", 0) == 0) return msg;
  return fmt::format("{}: {}", file, msg);
}

// Runs f; a missing section or key is reported with the file it was looked for in (number
// errors of the INI document name their file and line already).
template <class F>
auto in_file(const std::string& file, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const KeyError& e) {
    // Rethrown with its own type, because callers such as offset_coeff catch KeyError to add the
    // signal and node concerned. Other kinds of exception pass through unchanged.
    throw KeyError(prefixed(file, e.what()));
  } catch (const ValueError& e) {
    throw ValueError(prefixed(file, e.what()));
  }
}

// An unassigned signal becomes a Value holding nothing, which the steps test with is_none(); the
// field still appears in the node.
Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// `_type` is what is_type compares, so later steps pick their nodes by it and not by the C++ type.
Map new_node(const std::string& key, const char* type) {
  Map m;
  m.push_back("_name", key);
  m.push_back("_type", type);
  return m;
}

// Null both for a missing field and for one that holds no text, so a `scale` or `sink` without a
// value reads as not set. The pointer leads into the map: use it before changing that field.
const std::string* text_field(const Map& m, std::string_view field) {
  const Value* v = m.find(field);
  return v ? v->text_if() : nullptr;
}

bool is_type(const Map& m, std::string_view type) {
  const std::string* t = text_field(m, "_type");
  return t && *t == type;
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Good for a single run: the constructor loads the files, run() builds the structure in s_ and
// then moves it out, leaving the object without it.
class Derivation {
 public:
  Derivation(const std::string& base_fn, const std::string& params_fn,
             const std::optional<std::string>& settings_fn)
      : base_fn_(base_fn),
        params_fn_(params_fn),
        settings_name_(settings_fn && !settings_fn->empty() ? *settings_fn
                                                            : "settings.ini (none given)") {
    // Step 1.
    in_file(base_fn_, [&] { base_.read(base_fn_); });
    // An empty name counts as no settings file. settings_ then stays unread, and a calibration
    // lookup that fails is reported under the substitute name "settings.ini (none given)".
    if (settings_fn && !settings_fn->empty())
      in_file(settings_name_, [&] { settings_.read(*settings_fn); });
    silo_to_bin_ = utils::load_silo_to_bin_mapping(base_fn_);
  }

  // Nodes must exist before signals and sinks are set on them. Folding into lifts comes before the
  // flowmeter replacement, which skips bins that lead to a lift. Parameters are merged once the
  // bins have been rewritten, so they meet the final flowmeter nodes, and weighing_conveyer comes
  // after that because it reads a merged silo field. The chute and the additional water are added
  // last, outside the parameter merge.
  Map run() {
    fixed_nodes();
    mixers();
    lifts();
    conveyers();
    reservoirs();
    horn_and_semaphore();
    moisture_probes();
    thermometers();
    for (const auto& [cls, abbr] : CLASSES) scales_bins_silos(cls);
    for (const auto& [cls, abbr] : CLASSES) silo_and_bin_signals(cls, abbr);
    sinks();
    fold_bins_into_lifts();
    replace_bins_by_flowmeters();
    parameters();
    weighing_conveyer();
    chute();
    additional_water();
    return std::move(s_);
  }

 private:
  // --- lookups in base.ini and settings.ini ---

  Value di(const std::string& key) {
    return in_file(base_fn_, [&] { return opt(get_di_sig(base_, DI_SECTION, key)); });
  }
  // The trailing underscore is there because `do` is a C++ keyword.
  Value do_(const std::string& key) {
    return in_file(base_fn_, [&] { return opt(get_do_sig(base_, DO_SECTION, key)); });
  }
  Value ai(const std::string& key) {
    return in_file(base_fn_, [&] { return opt(get_ai_sig(base_, AI_SECTION, key)); });
  }

  int64_t count(const std::string& section, const std::string& key) {
    return in_file(base_fn_, [&] { return base_.getint(section, key); });
  }

  // An absent key gives nullopt and the caller picks the fallback, whereas in count() it ends the
  // derivation with an error.
  std::optional<int64_t> int_or_none(const std::string& section, const std::string& key) {
    return base_.getint(section, key, std::nullopt);
  }

  // Offset and coefficient of an assigned analog input, for the node that uses it.
  std::pair<int64_t, double> offset_coeff(const std::string& sig, const std::string& node) {
    // in_file has put the settings file's name in front by the time the handler here sees the
    // error; the handler adds which signal of which node needed the calibration.
    try {
      return in_file(settings_name_, [&] { return get_ai_offset_coeff(settings_, sig); });
    } catch (const KeyError& e) {
      throw KeyError(fmt::format("{} (calibration of {} of {})", e.what(), sig, node));
    }
  }

  // `sig`, `offset` and `coefficient` of a calibrated analog input.
  void add_calibrated(Map& m, const std::string& node, const std::string& sig) {
    // The field names matter beyond this node: replace_bins_by_flowmeters copies `sig`, `offset`
    // and `coefficient` from a scale by these names.
    auto [off, coeff] = offset_coeff(sig, node);
    m.push_back("sig", sig);
    m.push_back("offset", off);
    m.push_back("coefficient", coeff);
  }

  // The silo numbers of a comma-separated list in a bin section ("1, 3").
  std::vector<int64_t> silo_list(const std::string& section, const std::string& key) {
    // An absent key reads as empty text and gives an empty list. For "1, 3" the first pass takes
    // "1" and moves start behind the comma; the second finds no further comma, takes " 3", strips
    // it to 3 and stops. The part after a trailing comma is parsed like the others, not skipped.
    std::string text = *base_.get(section, key, std::string());
    std::vector<int64_t> out;
    if (text.empty()) return out;
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      // Without a further comma the length passed is npos, which makes substr run to the end of
      // the text.
      std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
      auto n = configparser::parse_ini_int(strip_blanks(part));
      if (!n)
        throw ValueError(fmt::format("{}: invalid literal for int() with base 10: '{}'",
                                     prefixed(base_fn_, base_.located(section, key)), part));
      out.push_back(*n);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }

  // Only blanks and tabs are stripped. Text made of nothing else comes back empty, and that is
  // checked first, so e is a valid position whenever it is used.
  static std::string strip_blanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
  }

  // --- the structure ---

  void add(const std::string& key, Map node) { s_.push_back(key, std::move(node)); }
  // Null when there is no such node. The pointer leads into s_, so callers finish with it before
  // they add or erase nodes.
  Map* node(std::string_view key) {
    Value* v = s_.find(key);
    return v ? v->map_if() : nullptr;
  }
  // A silo that a base.ini key names; it must exist.
  Map& silo(const std::string& cls, int64_t n, const std::string& section, const std::string& key) {
    std::string k = fmt::format("{}Silo{}", cls, n);
    Map* m = node(k);
    if (!m)
      throw KeyError(
          fmt::format("{}: section '{}', key '{}' names silo {} of {}, but there is no "
                      "node {}",
                      base_fn_, section, key, n, cls, k));
    return *m;
  }

  // --- steps 2 to 11: the nodes that base.ini describes ---

  void fixed_nodes() {
    // These three nodes are created whatever the counts in base.ini say. "Final" is the end of the
    // material flow: mixers() names it as the mixers' sink.
    Map general = new_node("General", "General");
    general.push_back("sig_pc", di("I_PC"));
    add("General", std::move(general));
    add("Final", new_node("Final", "Final"));
    Map other = new_node("Other", "Other");
    other.push_back("sig_agg_req", do_("O_AggregateRequirement"));
    other.push_back("sig_agg_on", di("I_AggregateOn"));
    other.push_back("sig_cem_req", do_("O_CementRequirement"));
    other.push_back("sig_cem_on", di("I_CementOn"));
    other.push_back("sig_freepath", di("I_FreePath"));
    add("Other", std::move(other));
  }

  void mixers() {
    int64_t n = count("Structure", "Mixers");
    log::debug("creating %d mixers", n);
    for (int64_t i = 1; i <= n; ++i) {
      std::string k = fmt::format("Mixer{}", i);
      Map m = new_node(k, "Mixer");
      m.push_back("sig_start", do_(fmt::format("O_Mxr{}on", i)));
      m.push_back("sig_stop", do_(fmt::format("O_Mxr{}off", i)));
      m.push_back("sig_open", do_(fmt::format("O_Mxr{}open", i)));
      m.push_back("sig_close", do_(fmt::format("O_Mxr{}close", i)));
      m.push_back("sig_is_running", di(fmt::format("I_Mxr{}on", i)));
      List open;
      // Only assigned inputs enter the list: with just the "opened" input it has one entry, with
      // neither it is empty. The single-signal fields around it keep an empty value instead.
      for (const char* which : {"semi", "opened"}) {
        Value v = di(fmt::format("I_Mxr{}{}", i, which));
        if (!v.is_none()) open.push_back(std::move(v));
      }
      m.push_back("sigs_is_open", std::move(open));
      m.push_back("sig_is_closed", di(fmt::format("I_Mxr{}closed", i)));
      m.push_back("sig_is_cover_open", di(fmt::format("I_Mxr{}coverOpened", i)));
      // Neither key carries a mixer number, so every mixer looks up the same two inputs.
      for (const auto& [sig_field, offset_field, key] :
           {std::tuple{"sig_consistency", "consistency_offset", "Consistency"},
            std::tuple{"sig_moisture", "moisture_offset", "Moisture_Probe_Mixer"}}) {
        Value sig = ai(key);
        Value off;
        // Only the offset is kept from the calibration pair. It is looked up just for an assigned
        // input, but then a missing calibration ends the derivation.
        if (sig.is_text()) off = offset_coeff(sig.as_text(), k).first;
        m.push_back(sig_field, std::move(sig));
        m.push_back(offset_field, std::move(off));
      }
      // chute() may later put its own node between Mixer1 and this sink.
      m.push_back("sink", "Final");
      auto decimal = in_file(
          base_fn_, [&] { return base_["General"].getint("ConsistencyIsDecimal", std::nullopt); });
      m.push_back("consistency_is_decimal", decimal ? Value(*decimal) : Value());
      add(k, std::move(m));
    }
  }

  void lifts() {
    int64_t n = count("Structure", "Lifts");
    log::debug("creating %d lifts", n);
    for (int64_t i = 1; i <= n; ++i) {
      std::string k = fmt::format("Lift{}", i);
      Map m = new_node(k, "Lift");
      m.push_back("sig_go_up", do_(fmt::format("O_Lft{}up", i)));
      m.push_back("sig_go_down", do_(fmt::format("O_Lft{}down", i)));
      m.push_back("sig_go_wait", do_(fmt::format("O_Lft{}wait", i)));
      m.push_back("sig_is_down", di(fmt::format("I_Lft{}bottom", i)));
      m.push_back("sig_is_waiting", di(fmt::format("I_Lft{}wait", i)));
      m.push_back("sig_is_up", di(fmt::format("I_Lft{}top", i)));
      m.push_back("sig_is_total", di(fmt::format("I_Lft{}total", i)));
      m.push_back("sink", "Mixer1");
      add(k, std::move(m));
    }
  }

  void conveyers() {
    int64_t n = count("Structure", "Conveyers");
    log::debug("creating %d conveyers", n);
    for (int64_t i = 1; i <= n; ++i) {
      std::string k = fmt::format("Conveyer{}", i);
      Map m = new_node(k, "Conveyer");
      m.push_back("sig_start", do_(fmt::format("O_Cnv{}AGGon", i)));
      m.push_back("sig_stop", do_(fmt::format("O_Cnv{}AGGoff", i)));
      m.push_back("sig_is_running", di(fmt::format("I_Cnv{}AGGon", i)));
      m.push_back("sig_is_empty", di(fmt::format("I_Cnv{}AGGempty", i)));
      m.push_back("length_sec", 5);
      // Added without a sink; sinks() chooses one from the lifts and reservoirs that exist by
      // then.
      add(k, std::move(m));
    }
  }

  void reservoirs() {
    int64_t n = count("Structure", "Reservoirs");
    log::debug("creating %d reservoirs", n);
    for (int64_t i = 1; i <= n; ++i) {
      std::string k = fmt::format("Reservoir{}", i);
      Map m = new_node(k, "Reservoir");
      m.push_back("sig_open", do_(fmt::format("O_Rsv{}AGGopen", i)));
      m.push_back("sig_is_closed", di(fmt::format("I_Rsv{}AGGclosed", i)));
      add(k, std::move(m));
    }
  }

  void horn_and_semaphore() {
    // Unlike the counted nodes, which are created even when their signals are unassigned, the horn
    // and the semaphore exist only if their output is assigned.
    Value horn = do_("O_Horn");
    if (!horn.is_none()) {
      log::debug("creating horn");
      Map m = new_node("TruckChangeHorn", "Horn");
      m.push_back("sig_out", std::move(horn));
      add("TruckChangeHorn", std::move(m));
    }
    Value green = do_("O_Semaphore");
    if (!green.is_none()) {
      log::debug("creating semaphore");
      Map m = new_node("Semaphore1", "Semaphore");
      m.push_back("sig_green", std::move(green));
      add("Semaphore1", std::move(m));
    }
  }

  void moisture_probes() {
    auto n = int_or_none("Aggregate", "MoistureProbes");
    // Only a missing key leads to the older name. A count of 0 is a valid answer and creates no
    // probes. The older key is required, so if both are missing the derivation ends with an error.
    if (!n) {
      log::warning(
          "MoistureProbes not found, probably running old version of control. trying "
          "HumidityProbes");
      n = count("Aggregate", "HumidityProbes");
    }
    log::debug("creating %d moisture probes", *n);
    for (int64_t i = 1; i <= *n; ++i) {
      std::string k = fmt::format("MoistureProbe{}", i);
      Value sig = ai(fmt::format("Moisture_Probe{}", i));
      // The older input name is tried for each probe separately, whichever of the two count keys
      // was found.
      if (sig.is_none()) {
        log::warning(
            "Moisture_Probe%d not found, probably running old version of control. trying "
            "Humidity_Probe%d",
            i, i);
        sig = ai(fmt::format("Humidity_Probe{}", i));
      }
      // A counted probe must have an input, since add_calibrated needs the signal's text to look
      // up its calibration.
      if (sig.is_none())
        throw KeyError(fmt::format(
            "{}: section '{}' has neither Moisture_Probe{} nor Humidity_Probe{} assigned, but "
            "section 'Aggregate' counts {} moisture probes (node {})",
            base_fn_, AI_SECTION, i, i, *n, k));
      Map m = new_node(k, "MoistureProbe");
      add_calibrated(m, k, sig.as_text());
      add(k, std::move(m));
    }
  }

  void thermometers() {
    for (int i = 1; i <= MAX_THERMOMETER; ++i) {
      Value sig = ai(fmt::format("Thermometer{}", i));
      if (sig.is_none()) continue;
      log::debug("creating thermometer %d", i);
      std::string k = fmt::format("Thermometer{}", i);
      Map m = new_node(k, "Thermometer");
      add_calibrated(m, k, sig.as_text());
      add(k, std::move(m));
    }
  }

  void scales_bins_silos(const std::string& cls) {
    int64_t scales = count(cls, "Scales");
    for (int64_t i = 1; i <= scales; ++i) {
      std::string k = fmt::format("{}Scale{}", cls, i);
      Map m = new_node(k, "Scale");
      Value sig = ai(fmt::format("{}_Scale{}", cls, i));
      // A scale without an assigned input stays a node but lacks `sig`, `offset` and
      // `coefficient`. That becomes an error only if a flowmeter has to copy them, see
      // scale_field.
      if (sig.is_text()) add_calibrated(m, k, sig.as_text());
      add(k, std::move(m));
    }

    int64_t bins = count(cls, "Bins");
    // silo_and_bin_signals stops at MAX_BIN, so a bin beyond it would never get `sig_open`, and
    // has_no_discharge would fail on it later. With 11 bins the error here names Bin11.
    if (bins > MAX_BIN)
      throw ValueError(fmt::format(
          "{}: section '{}', key 'Bins' counts {} bins; the signals of bins above {} cannot be "
          "bound (node {}Bin{})",
          base_fn_, cls, bins, MAX_BIN, cls, MAX_BIN + 1));
    int64_t max_silos = 0;
    for (int64_t i = 1; i <= bins; ++i) {
      std::string section = fmt::format("{}_Bin{}", cls, i);
      std::string k = fmt::format("{}Bin{}", cls, i);
      Map m = new_node(k, "Bin");
      // The number becomes a node name, so 2 in Cement_Bin1 gives "CementScale2". Whether that
      // node exists is checked only when a flowmeter replaces the bin.
      m.push_back("scale", fmt::format("{}Scale{}", cls, count(section, "CorrespondingScale")));
      if (cls == "Admixture") {
        auto owt = int_or_none("General", "AdmixtureBinsOpenWithoutTension");
        if (owt && *owt != 0) m.push_back("_open_without_tension", 1);
      }
      // 0 means the same as an absent key: the bin overflows nowhere.
      auto overflow = int_or_none(section, "OverflowsToBin");
      if (overflow && *overflow != 0)
        m.push_back("overflows_to", fmt::format("{}Bin{}", cls, *overflow));
      // A note for sinks(), which reads it for admixture bins and then erases it; a bin of another
      // class keeps the field.
      if (base_.contains_key(section, "Target"))
        m.push_back("_target", base_.get(section, "Target"));
      add(k, std::move(m));
      int64_t silos = count(section, "Silos");
      if (silos != 0 && silos > max_silos) max_silos = silos;
    }

    // Silo numbers run through the whole class, not per bin, so without a class count the highest
    // count of a single bin is used: cement bins with 2 and 4 silos give CementSilo1 to
    // CementSilo4. A class count of 0 is treated like a missing one.
    auto silos = int_or_none(cls, "Silos");
    if (!silos || *silos == 0) {
      log::warning(
          "number of silos not specified for %s! falling back to maximum value from "
          "individual bins.",
          cls);
      log::debug("maximum value of silos for %s is %d", cls, max_silos);
      silos = max_silos;
    }
    for (int64_t i = 1; i <= *silos; ++i) {
      std::string k = fmt::format("{}Silo{}", cls, i);
      add(k, new_node(k, "Silo"));
    }
  }

  void silo_and_bin_signals(const std::string& cls, const std::string& abbr) {
    for (int b = 1; b <= MAX_BIN; ++b) {
      for (int s = 1; s <= MAX_SILO; ++s) {
        // Each pairing of silo and bin is probed by its key: an assigned O_AGG3intoBin2 gives
        // AggregateSilo3 its open signal and the sink AggregateBin2. An assigned output for a silo
        // without a node is an error raised by silo(). If a silo has outputs into several bins,
        // the highest bin number is what remains, because set replaces the fields.
        std::string key = fmt::format("O_{}{}intoBin{}", abbr, s, b);
        Value open = do_(key);
        if (open.is_none()) continue;
        Map& m = silo(cls, s, DO_SECTION, key);
        Value closed = di(fmt::format("I_{}{}intoBin{}closed", abbr, s, b));
        m.set("sig_open", std::move(open));
        m.set("sig_is_closed", std::move(closed));
        m.set("sink", fmt::format("{}Bin{}", cls, b));
      }
      std::string bin_key = fmt::format("{}Bin{}", cls, b);
      if (!node(bin_key)) continue;
      std::string section = fmt::format("{}_Bin{}", cls, b);
      Value open = do_(fmt::format("O_Bin{}{}open", b, abbr));
      Value closed = di(fmt::format("I_Bin{}{}closed", b, abbr));
      Value flush = do_(fmt::format("O_Bin{}{}flush", b, abbr));
      Value vibration = do_(fmt::format("O_Bin{}{}vibration", b, abbr));
      Map& bin = *node(bin_key);
      // Set even when the output is unassigned: has_no_discharge tells a bin without discharge by
      // an empty `sig_open` and treats a missing field as an error.
      bin.set("sig_open", std::move(open));
      bin.set("sig_is_closed", std::move(closed));
      bin.set("sig_flush", std::move(flush));
      bin.set("sig_vibrator", std::move(vibration));

      Value fast = do_(fmt::format("O_Bin{}{}fast", b, abbr));
      // One output per bin serves every silo in the list, so the value is copied into each of
      // them. A listed silo must have a node.
      for (int64_t s : silo_list(section, "FastSilo"))
        silo(cls, s, section, "FastSilo").set("sig_fast", fast);
      // The same output stands for vibration and aeration; the list a silo appears in decides
      // which field receives it, and a silo in both lists gets both fields.
      Value aid = do_(fmt::format("O_Bin{}{}aid", b, abbr));
      for (int64_t s : silo_list(section, "VibrationSilo"))
        silo(cls, s, section, "VibrationSilo").set("sig_vibrator", aid);
      for (int64_t s : silo_list(section, "AerationSilo"))
        silo(cls, s, section, "AerationSilo").set("sig_aeration", aid);
    }
  }

  // --- steps 12 to 18: material flow and rewriting ---

  void sinks() {
    for (auto& [k, v] : s_) {
      if (!is_type(v.as_map(), "Reservoir")) continue;
      log::debug("setting sink of %s to Mixer1", k);
      v.as_map().set("sink", "Mixer1");
    }
    for (auto& [k, v] : s_) {
      if (!is_type(v.as_map(), "Conveyer")) continue;
      // The first node that exists wins: with both a lift and a reservoir the conveyer feeds
      // Lift1, with neither it feeds Mixer1.
      const char* to = node("Lift1") ? "Lift1" : node("Reservoir1") ? "Reservoir1" : "Mixer1";
      log::debug("setting sink of %s to %s", k, to);
      v.as_map().set("sink", to);
    }
    for (auto& [k, v] : s_) {
      Map& m = v.as_map();
      if (!is_type(m, "Bin")) continue;
      // The first match wins again, now with the conveyer in front. Together with the loops above
      // this makes a chain: with a conveyer and a lift, aggregate goes from bin to Conveyer1 to
      // Lift1 to Mixer1.
      if (k.rfind("Aggregate", 0) == 0) {
        if (node("Conveyer1")) {
          log::debug("overriding sink of %s to Conveyer1", k);
          m.set("sink", "Conveyer1");
        } else if (node("Lift1")) {
          log::debug("overriding sink of %s to Lift1", k);
          m.set("sink", "Lift1");
        } else if (node("Reservoir1")) {
          log::debug("setting sink of %s to Reservoir1", k);
          m.set("sink", "Reservoir1");
        } else {
          log::debug("setting sink of %s to Mixer1", k);
          m.set("sink", "Mixer1");
        }
      } else if (k.rfind("Admixture", 0) == 0) {
        // "W1" and "W2" lead the admixture into a water bin; other text or no target leads to
        // Mixer1. The pointer `target` leads into the node, so `_target` is erased only after the
        // choice, and `to` points to a literal that outlives it.
        const std::string* target = text_field(m, "_target");
        const char* to = target && *target == "W1"   ? "WaterBin1"
                         : target && *target == "W2" ? "WaterBin2"
                                                     : "Mixer1";
        log::debug("overriding sink of %s to %s", k, to);
        m.set("sink", to);
        m.erase("_target");
      } else {
        log::debug("setting sink of %s to Mixer1", k);
        m.set("sink", "Mixer1");
      }
    }
  }

  // The bin's `sig_open`, which the signal binding gave every bin; true when it has no value.
  bool has_no_discharge(const std::string& k, const Map& bin) {
    const Value* open = bin.find("sig_open");
    if (!open) throw KeyError(fmt::format("{}: node {} has no field sig_open", base_fn_, k));
    return open->is_none();
  }

  // The node a bin discharges into; it must exist.
  std::pair<std::string, Map*> sink_of(const std::string& k, const Map& bin) {
    const std::string* sink = text_field(bin, "sink");
    if (!sink) throw KeyError(fmt::format("{}: node {} has no field sink", base_fn_, k));
    Map* m = node(*sink);
    // While bins are being replaced, repoint may already have turned a sink into the name of a
    // flowmeter that is still waiting in pending_, so that list is searched when s_ has no match.
    for (auto& [fk, fm] : pending_)
      if (!m && fk == *sink) m = &fm;
    if (!m)
      throw KeyError(
          fmt::format("{}: node {}: sink '{}' names no node of the structure", base_fn_, k, *sink));
    return {*sink, m};
  }

  // A bin with no open output whose sink is a lift is no separate container here: the lift takes
  // over its scale, nodes that fed the bin feed the lift, and the bin goes. For example,
  // AggregateBin1 on AggregateScale1 leading to Lift1 leaves Lift1 with that scale and the bin's
  // silos with the sink Lift1.
  void fold_bins_into_lifts() {
    std::vector<std::pair<std::string, std::string>> folded;  // bin, lift
    for (auto& [k, v] : s_) {
      Map& bin = v.as_map();
      if (!is_type(bin, "Bin") || !has_no_discharge(k, bin)) continue;
      auto [lift_key, lift] = sink_of(k, bin);
      if (!is_type(*lift, "Lift")) continue;
      log::debug("rewiring scale from %s to %s", k, lift_key);
      const Value* scale = bin.find("scale");
      lift->set("scale", scale ? *scale : Value());
      bin.set("scale", None{});
      folded.emplace_back(k, lift_key);
    }
    // A second pass, because erasing nodes inside the loop above would disturb its iteration.
    // Sinks are moved to the lift before the bin is erased, so none is left naming it.
    for (const auto& [bin, lift] : folded) {
      for (auto& [k, v] : s_) {
        const std::string* sink = text_field(v.as_map(), "sink");
        if (!sink || *sink != bin) continue;
        log::debug("setting sink of %s from %s to %s", k, bin, lift);
        v.as_map().set("sink", lift);
      }
      log::debug("removing %s", bin);
      s_.erase(bin);
    }
  }

  // A field of the scale node that a replaced bin copies; it must be there.
  const Value& scale_field(const Map& scale, const std::string& scale_key, const std::string& bin,
                           const std::string& flowmeter, std::string_view field) {
    const Value* v = scale.find(field);
    if (!v) {
      // Rebuilds the input key that scales_bins_silos looked up, so the message names what to
      // assign: "AggregateScale1" becomes "Aggregate_Scale1".
      size_t p = scale_key.find("Scale");
      std::string input =
          p == std::string::npos ? scale_key : scale_key.substr(0, p) + "_" + scale_key.substr(p);
      throw KeyError(fmt::format(
          "{}: node {} has no field {} (its analog input {} in section '{}' is not assigned), "
          "which {} needs to replace {}",
          base_fn_, scale_key, field, input, AI_SECTION, flowmeter, bin));
    }
    return *v;
  }

  // A bin with no open output that does not lead to a lift is replaced by a flowmeter reading the
  // bin's scale. If WaterBin1 on WaterScale1 has no O_Bin1WTRopen, WaterFlowmeter1 takes its sink,
  // the silos that fed the bin feed the flowmeter, and the scale's signal becomes `sig_accum`. New
  // nodes are collected first; adding them and erasing bins and scales waits until the walk is
  // over.
  void replace_bins_by_flowmeters() {
    auto& flowmeters = pending_;
    std::vector<std::string> bins, scales;
    // Nodes whose material went to `from` go to `to`: silos always; other nodes, and the
    // flowmeters made so far, so that no sink names a deleted bin.
    auto repoint = [&](const std::string& from, const std::string& to) {
      for (auto& [k, v] : s_) {
        Map& m = v.as_map();
        const std::string* sink = text_field(m, "sink");
        if (!sink || *sink != from) continue;
        if (!is_type(m, "Silo")) log::debug("setting sink of %s from %s to %s", k, from, to);
        m.set("sink", to);
      }
      for (auto& [k, m] : flowmeters) {
        const std::string* sink = text_field(m, "sink");
        if (!sink || *sink != from) continue;
        log::debug("setting sink of %s from %s to %s", k, from, to);
        m.set("sink", to);
      }
    };
    for (size_t i = 0; i < s_.size(); ++i) {
      const std::string k = (s_.begin() + static_cast<long>(i))->first;
      // A copy, because repoint changes nodes in s_ while this bin is being worked on; scale_key
      // below points into this copy.
      const Map bin = (s_.begin() + static_cast<long>(i))->second.as_map();
      if (!is_type(bin, "Bin") || !has_no_discharge(k, bin)) continue;
      auto [sink_key, sink] = sink_of(k, bin);
      if (is_type(*sink, "Lift")) continue;
      log::debug("creating flowmeter to replace %s", k);
      std::string fk = replace_all(k, "Bin", "Flowmeter");
      Map fm = new_node(fk, "Flowmeter");
      fm.push_back("sink", sink_key);
      // Chains work out in steps: if AdmixtureBin1 leads to WaterBin1 and both lack a discharge,
      // AdmixtureFlowmeter1 is made first with the sink WaterBin1, and replacing WaterBin1 then
      // changes that sink to WaterFlowmeter1.
      repoint(k, fk);

      const std::string* scale_key = text_field(bin, "scale");
      if (!scale_key)
        throw KeyError(
            fmt::format("{}: node {} has no scale, which flowmeter {} needs", base_fn_, k, fk));
      const Map* scale = node(*scale_key);
      if (!scale)
        throw KeyError(
            fmt::format("{}: node {}: scale '{}' names no node of the structure, "
                        "which flowmeter {} needs",
                        base_fn_, k, *scale_key, fk));
      fm.push_back("sig_accum", scale_field(*scale, *scale_key, k, fk, "sig"));
      fm.push_back("offset", scale_field(*scale, *scale_key, k, fk, "offset"));
      fm.push_back("coefficient", scale_field(*scale, *scale_key, k, fk, "coefficient"));
      // The scale itself may be erased below, so its name and type are kept as text in the
      // flowmeter before parameters() passes the structure on.
      fm.push_back("_params_from_k", *scale_key);
      fm.push_back("_params_from_type", "Scale");
      fm.push_back("sig_reset", "IORSH_DO_999");
      flowmeters.emplace_back(fk, std::move(fm));
      bins.push_back(k);
      // Several bins may share a scale; it is listed once so that it is erased once.
      if (std::find(scales.begin(), scales.end(), *scale_key) == scales.end())
        scales.push_back(*scale_key);
    }
    // Added after the walk, so that s_ does not grow while it is indexed. Clearing the list then
    // drops the moved-from maps, which sink_of would otherwise still search.
    for (auto& [k, m] : flowmeters) {
      log::debug("adding %s", k);
      s_.set(k, std::move(m));
    }
    flowmeters.clear();
    // Bins must go before the scales are checked: their `scale` fields would otherwise make each
    // of these scales look as if it were still in use.
    for (const auto& k : bins) {
      log::debug("deleting %s", k);
      s_.erase(k);
    }
    for (const auto& k : scales) {
      // A scale that still weighs another node stays, so that no `scale` names a deleted node.
      auto user = std::find_if(s_.begin(), s_.end(), [&](const Map::Entry& e) {
        const std::string* sc = text_field(e.second.as_map(), "scale");
        return sc && *sc == k;
      });
      if (user != s_.end()) {
        log::debug("keeping %s, the scale of %s", k, user->first);
        continue;
      }
      log::debug("deleting %s", k);
      s_.erase(k);
    }
  }

  void parameters() {
    // The lookup gets the structure as rewritten so far, with flowmeters in place of replaced
    // bins. The merge result takes the place of s_, so no node pointer may be kept across this
    // step.
    Map params = comm::parameters_from_ini_f(params_fn_, silo_to_bin_);
    Map fields = from_legacy_params(s_, params);
    s_ = utils::merge_deep(s_, fields);
  }

  void weighing_conveyer() {
    // An absent key counts as 0, meaning no weighing conveyer.
    if (base_.getint("General", "WeighingConveyer", 0).value_or(0) == 0) return;
    Map* bin = node("AggregateBin1");
    // The bin may be missing because none was counted, or because it was folded into a lift or
    // replaced by a flowmeter; the structure then stays as it is.
    if (!bin) return;
    log::debug("morphing AggregateBin1 to weighing conveyer");
    Value length = 0;
    for (const auto& [k, v] : s_) {
      // Silos of every class count, since only the word "Silo" in the name is tested. The field
      // read here comes from the parameter merge, as no earlier step sets it.
      if (k.find("Silo") == std::string::npos) continue;
      const Value* d = v.as_map().find("time_distance_to_conveyer_end");
      if (!d || d->is_none()) continue;
      if (!d->is_number())
        throw TypeError(
            fmt::format("{}: node {}: time_distance_to_conveyer_end must be a number, "
                        "not {}",
                        params_fn_, k, kind_name(d->kind())));
      // Keeps the Value and not a double, so a whole number stays an integer in `length_sec`.
      // Distances of 3.5 and 7 give 7; 3.5 alone is raised to 5 below.
      if (d->as_number() > length.as_number()) length = *d;
    }
    log::debug("max time_distance_to_conveyer_end is %s",
               length.is_int() ? std::to_string(length.as_int()) : float_repr(length.as_float()));
    if (length.as_number() < 5) {
      log::debug("length_sec too small, overriding to 5");
      length = 5;
    }
    // The conveyer keeps the bin's name, so sinks that name AggregateBin1 stay valid; only its
    // type and fields change.
    Map c = new_node("AggregateBin1", "Conveyer");
    for (const char* f : {"sink", "scale"}) {
      const Value* v = bin->find(f);
      c.push_back(f, v ? *v : Value());
    }
    const Value* open = bin->find("sig_open");
    c.push_back("sig_start", open ? *open : Value());
    c.push_back("length_sec", length);
    // A closed bin corresponds to a conveyer that stands still, so the input moves to a field of
    // negative sense. It is left out altogether when unassigned.
    const Value* closed = bin->find("sig_is_closed");
    if (closed && !closed->is_none()) c.push_back("sig_is_not_running", *closed);
    *bin = std::move(c);
  }

  void chute() {
    Value vib = do_("O_ChuteOfConcreteVibration");
    if (vib.is_none()) return;
    log::debug("creating chute of concrete and plugging it after Mixer1");
    Map* mixer = node("Mixer1");
    if (!mixer)
      throw KeyError(
          fmt::format("{}: section '{}', key 'O_ChuteOfConcreteVibration' is "
                      "assigned, but there is no node Mixer1 to put the chute after",
                      base_fn_, DO_SECTION));
    // The chute goes between Mixer1 and whatever the mixer fed: "Mixer1 to Final" becomes "Mixer1
    // to Chute1 to Final".
    const Value* sink = mixer->find("sink");
    Map c = new_node("Chute1", "Chute");
    c.push_back("sig_vibrator", std::move(vib));
    c.push_back("sink", sink ? *sink : Value());
    // Must come after the old sink is copied into the chute: `sink` points into the mixer's own
    // map, and the chute would otherwise name itself as its sink.
    mixer->set("sink", "Chute1");
    add("Chute1", std::move(c));
  }

  void additional_water() {
    Value open = do_("O_WTRadditional");
    if (open.is_none()) return;
    log::debug("additional water found");
    Map silo = new_node("WaterAdditionalSilo", "Silo");
    silo.push_back("sig_open", std::move(open));
    // Set here because this silo is created after parameters() has merged its values.
    silo.push_back("speed", 2);
    add("WaterAdditionalSilo", std::move(silo));
    Value pulse = di("I_WTRadditional");
    // With a pulse input the water runs from the silo through a flowmeter to Mixer1; without one
    // the silo feeds Mixer1 directly.
    if (pulse.is_text()) {
      log::debug("adding flowmeter for additional water");
      double coeff;
      try {
        coeff =
            in_file(settings_name_, [&] { return get_counter_coeff(settings_, pulse.as_text()); });
      } catch (const KeyError& e) {
        throw KeyError(fmt::format("{} (pulse coefficient of {} of WaterAdditionalFlowmeter)",
                                   e.what(), pulse.as_text()));
      }
      Map fm = new_node("WaterAdditionalFlowmeter", "Flowmeter");
      fm.push_back("sink", "Mixer1");
      fm.push_back("sig_pulse", pulse);
      fm.push_back("pulse_coefficient", coeff);
      add("WaterAdditionalFlowmeter", std::move(fm));
      // Looked up again because the local `silo` was moved into the structure above.
      node("WaterAdditionalSilo")->set("sink", "WaterAdditionalFlowmeter");
    } else {
      log::debug("additional water has no meter");
      node("WaterAdditionalSilo")->set("sink", "Mixer1");
    }
  }

  // settings_name_ serves error messages only; the constructor reads the settings file by the name
  // it was given.
  std::string base_fn_, params_fn_, settings_name_;
  KoraConfigParser base_, settings_;
  utils::SiloToBin silo_to_bin_;
  // Node name to node. The steps call as_map() on the entries without checking their kind, so
  // nothing but maps may be put in here.
  Map s_;
  // Flowmeters made in step 14, added to the structure once every bin is visited.
  std::vector<std::pair<std::string, Map>> pending_;
};

}  // namespace

// The derived structure as plain maps, before any object is made from it.
Map structure_from_base_ini_pre(const std::string& base_ini_fn,
                                const std::string& parameters_ini_fn,
                                const std::optional<std::string>& settings_ini_fn) {
  return Derivation(base_ini_fn, parameters_ini_fn, settings_ini_fn).run();
}

Objects structure_from_base_ini(const std::string& base_ini_fn,
                                const std::string& parameters_ini_fn,
                                const std::optional<std::string>& settings_ini_fn,
                                const ClsFactory& cls_factory) {
  // Outside the try block, because errors of the derivation name their files themselves. Errors
  // from building the objects know only the structure, so the handlers below add the base.ini it
  // came from and keep the exception's type.
  Map stru = structure_from_base_ini_pre(base_ini_fn, parameters_ini_fn, settings_ini_fn);
  try {
    return add_sources(instances_from_dicts(stru, cls_factory));
  } catch (const KeyError& e) {
    throw KeyError(fmt::format("structure derived from {}: {}", base_ini_fn, e.what()));
  } catch (const TypeError& e) {
    throw TypeError(fmt::format("structure derived from {}: {}", base_ini_fn, e.what()));
  }
}

}  // namespace koralib::structure
