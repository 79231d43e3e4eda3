// The plant structure derived from base.ini, settings.ini and parameters.ini: each step's rules
// and log lines, the rewiring of bins, parameters, failures, koratool, and the demo plant.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "koralib/core/error.h"
#include "koralib/core/hjson.h"
#include "koralib/core/text.h"
#include "koralib/structure/base_ini.h"
#include "koralib/structure/signals.h"
#include "testutil.h"

using namespace koralib;
using testutil::TempDir;
using testutil::write_file;

namespace {

// An INI file built in the test: sections and keys in the order first set.
class Ini {
 public:
  // Replaces the value where the key already stands, so an overridden key keeps its place in the
  // file, and otherwise appends it. A section that does not exist yet is created at the end. Tests
  // rely on this to change one count of minimal_base() without repeating the rest.
  Ini& set(const std::string& section, const std::string& key, const std::string& value) {
    auto& keys = section_(section);
    auto it = std::find_if(keys.begin(), keys.end(), [&](auto& kv) { return kv.first == key; });
    if (it != keys.end())
      it->second = value;
    else
      keys.emplace_back(key, value);
    return *this;
  }
  // Makes sure the header is written even without keys: section("BinaryInput_Signals") alone gives
  // a "[BinaryInput_Signals]" line and nothing below it, which is not the same input as a missing
  // section.
  Ini& section(const std::string& name) {
    section_(name);
    return *this;
  }
  // The key, or the whole section when no key is given.
  Ini& erase(const std::string& section, const std::string& key = {}) {
    // Section names are unique, because section_() reuses an existing one, so the first match is
    // the whole job. Returning right after the erase also keeps the loop from using an iterator
    // that the erase has invalidated. Removing a section's last key leaves its header in place,
    // and a name that is not found changes nothing.
    for (auto it = sections_.begin(); it != sections_.end(); ++it) {
      if (it->first != section) continue;
      if (key.empty()) {
        sections_.erase(it);
      } else {
        auto& keys = it->second;
        keys.erase(
            std::remove_if(keys.begin(), keys.end(), [&](auto& kv) { return kv.first == key; }),
            keys.end());
      }
      return *this;
    }
    return *this;
  }
  // Values go out exactly as given, with no quoting or check, so a test can write broken input: an
  // empty value becomes "key=" and "x" stays "x". One section General with WeighingConveyer set to
  // 1 gives "[General]\nWeighingConveyer=1\n".
  std::string text() const {
    std::string out;
    for (const auto& [name, keys] : sections_) {
      out += "[" + name + "]\n";
      for (const auto& [k, v] : keys) out += k + "=" + v + "\n";
    }
    return out;
  }

 private:
  // Finds the section or appends an empty one. The reference points into sections_, and appending
  // another section may move the storage, so callers use it at once and do not keep it across a
  // second call.
  std::vector<std::pair<std::string, std::string>>& section_(const std::string& name) {
    for (auto& [n, keys] : sections_)
      if (n == name) return keys;
    sections_.emplace_back(name, std::vector<std::pair<std::string, std::string>>{});
    return sections_.back().second;
  }
  // Vectors of pairs instead of maps, so that the written file follows the order of the calls.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
};

// One mixer and nothing else: the smallest base.ini the derivation accepts.
Ini minimal_base() {
  // The zero counts are written out because a count that is left out is an error for several of
  // these keys, as the failure table further down shows by erasing them one at a time. The three
  // empty signal sections are there for tests to add channels to.
  Ini b;
  b.section("General")
      .set("Structure", "Mixers", "1")
      .set("Structure", "Lifts", "0")
      .set("Structure", "Conveyers", "0")
      .set("Structure", "Reservoirs", "0")
      .section("BinaryInput_Signals")
      .section("BinaryOutput_Signals")
      .section("AnalogInput_Signals")
      .set("Aggregate", "Scales", "0")
      .set("Aggregate", "Bins", "0")
      .set("Aggregate", "MoistureProbes", "0");
  for (const char* cls : {"Admixture", "Cement", "Water"})
    b.set(cls, "Scales", "0").set(cls, "Bins", "0").set(cls, "Silos", "0");
  // Set apart from the loop above, since the aggregate class has its scales, bins and moisture
  // probes set in the chain before it.
  b.set("Aggregate", "Silos", "0");
  return b;
}

// An analog input with its calibration.
void analog(Ini& base, Ini& settings, const std::string& key, int ch, int offset, double coeff) {
  // Calibration is keyed by channel, not by signal: "Consistency" on channel 7 gets Offset7 and
  // Coefficient7. Two signals put on one channel would therefore share a calibration, the later
  // call replacing the earlier one, so tests give each input its own channel.
  base.set("AnalogInput_Signals", key, std::to_string(ch));
  settings.set("AnalogInput_Offsets", "Offset" + std::to_string(ch), std::to_string(offset));
  settings.set("AnalogInput_Coefficients", "Coefficient" + std::to_string(ch), float_repr(coeff));
}

// A material class with one scale on an analog input, one bin on it and `silos` silos wired
// into the bin; the bin's discharge output is assigned when `open` is not empty.
void material(Ini& base, Ini& settings, const std::string& cls, const std::string& abbr, int silos,
              int first_do, int ai, const std::string& open) {
  // For example, class Aggregate with abbreviation AGG, 2 silos, first output 1, analog input 0
  // and open "5" gives O_AGG1intoBin1=1, O_AGG2intoBin1=2, the scale on channel 0 and
  // O_Bin1AGGopen=5. The silos take outputs first_do to first_do + silos - 1, so the other outputs
  // of the plant should stay clear of that range.
  base.set(cls, "Scales", "1").set(cls, "Bins", "1").set(cls, "Silos", std::to_string(silos));
  base.set(cls + "_Bin1", "CorrespondingScale", "1")
      .set(cls + "_Bin1", "Silos", std::to_string(silos));
  // Offset 0 and coefficient 1.0 are neutral values; a test that follows the calibration sets its
  // own afterwards.
  analog(base, settings, cls + "_Scale1", ai, 0, 1.0);
  for (int s = 1; s <= silos; ++s)
    base.set("BinaryOutput_Signals", "O_" + abbr + std::to_string(s) + "intoBin1",
             std::to_string(first_do + s - 1));
  // Leaving the discharge output out is what turns the bin into part of the lift or into a
  // flowmeter, so an empty `open` selects those paths.
  if (!open.empty()) base.set("BinaryOutput_Signals", "O_Bin1" + abbr + "open", open);
}

// What one derivation produced: the plain node map and the log lines written while it ran. The
// accessors return text, so that a failed comparison prints something readable.
struct Derived {
  Map s;
  std::vector<std::string> log;
  // The parentheses keep "(missing)" apart from any JSON text, so an absent node cannot be
  // mistaken for a null one. Because the whole node is compared as text, the order of its fields
  // is checked as well.
  std::string json(const std::string& node) const {
    const Value* v = s.find(node);
    return v ? to_json(*v) : "(missing)";
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& [key, _] : s) k.push_back(key);
    return k;
  }
  bool logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Tells a field that is there and null ("null") from one that was not written ("(missing)"); the
  // derivation uses both. A missing node also gives "(missing)", so a test that must know the node
  // exists checks that separately.
  std::string field(const std::string& node, const std::string& f) const {
    const Value* n = s.find(node);
    const Value* v = n ? n->get(f) : nullptr;
    return v ? to_json(*v) : "(missing)";
  }
};

// A plant on disk. Tests change the public members and then call derive(), failure() or sources(),
// each of which writes the three files afresh first, so one Plant can be altered and derived
// again. Each instance has a directory of its own.
struct Plant {
  TempDir dir;
  Ini base = minimal_base();
  Ini settings;
  std::string params;
  // Withholds the path alone: settings.ini is still written, but the derivation is called as if
  // none had been given.
  bool with_settings = true;

  void write() {
    write_file(dir / "base.ini", base.text());
    write_file(dir / "settings.ini", settings.text());
    write_file(dir / "parameters.ini", params);
  }
  std::optional<std::string> settings_fn() const {
    return with_settings ? std::optional<std::string>(dir / "settings.ini") : std::nullopt;
  }
  // The capture starts after the files are written and ends with this call, so `log` belongs to
  // this derivation alone and its first line can be tested.
  Derived derive() {
    write();
    testutil::LogCapture cap;
    Derived d;
    d.s = structure::structure_from_base_ini_pre(dir / "base.ini", dir / "parameters.ini",
                                                 settings_fn());
    d.log = cap.lines();
    return d;
  }
  // The failure's message; "(no failure)" when the derivation succeeded.
  std::string failure() {
    // KoraError and what derives from it are turned into text. Any other exception passes through
    // and fails the test, so an error of the wrong kind is not taken for the expected one.
    write();
    try {
      structure::structure_from_base_ini_pre(dir / "base.ini", dir / "parameters.ini",
                                             settings_fn());
    } catch (const KoraError& e) {
      return e.what();
    }
    return "(no failure)";
  }
  // Takes the step after derive(): node names are resolved to objects, which is what fills
  // `_sources`, the reverse of the sink and scale references. It fails when a node names one that
  // does not exist, where derive() may still succeed.
  Map sources() {
    write();
    return structure::structure_from_base_ini(
               dir / "base.ini", dir / "parameters.ini", settings_fn(),
               structure::plain_factory(structure::derived_node_types()))
        .to_map();
  }
};

// The node is looked up before its field is asked for, because a missing node gives a null
// pointer. "(none)" covers both a missing node and a node without `_sources`.
std::string sources_of(const Map& m, const std::string& node) {
  const Value* v = m.find(node) ? m.find(node)->get("_sources") : nullptr;
  return v ? to_json(*v) : "(none)";
}

}  // namespace

TEST(StructureFromBaseIni, FixedNodesAndMixers) {
  Plant p;
  // Channel 0 is a real channel and becomes IORSH_DI_000, while 255 and "x" leave their signals
  // null, as does a key that is not there. Digital names are padded to three digits and analog
  // ones to two, so input 4 is IORSH_DI_004 and analog input 7 is IORSH_AI_07.
  p.base.set("Structure", "Mixers", "3")
      .set("BinaryInput_Signals", "I_PC", "0")
      .set("BinaryOutput_Signals", "O_AggregateRequirement", "3")
      .set("BinaryInput_Signals", "I_FreePath", "255")
      .set("BinaryOutput_Signals", "O_Mxr1on", "1")
      .set("BinaryOutput_Signals", "O_Mxr2on", "2")
      .set("BinaryOutput_Signals", "O_Mxr1close", "x")
      .set("BinaryInput_Signals", "I_Mxr1opened", "4")
      .set("BinaryInput_Signals", "I_Mxr2semi", "5")
      .set("BinaryInput_Signals", "I_Mxr2opened", "6")
      .set("BinaryInput_Signals", "I_Mxr2coverOpened", "12")
      .set("General", "ConsistencyIsDecimal", "1");
  // The offsets -3 and 4 show up in the mixers below; the coefficients 0.5 and 2.0 do not appear
  // in the expected node.
  analog(p.base, p.settings, "Consistency", 7, -3, 0.5);
  analog(p.base, p.settings, "Moisture_Probe_Mixer", 8, 4, 2.0);
  auto d = p.derive();
  EXPECT_EQ(d.keys(),
            (std::vector<std::string>{"General", "Final", "Other", "Mixer1", "Mixer2", "Mixer3"}));
  EXPECT_EQ(d.json("General"),
            R"({"_name": "General", "_type": "General", "sig_pc": "IORSH_DI_000"})");
  EXPECT_EQ(d.json("Final"), R"({"_name": "Final", "_type": "Final"})");
  EXPECT_EQ(
      d.json("Other"),
      R"({"_name": "Other", "_type": "Other", "sig_agg_req": "IORSH_DO_003", )"
      R"("sig_agg_on": null, "sig_cem_req": null, "sig_cem_on": null, "sig_freepath": null})");
  EXPECT_EQ(
      d.json("Mixer1"),
      R"({"_name": "Mixer1", "_type": "Mixer", "sig_start": "IORSH_DO_001", "sig_stop": null, )"
      R"("sig_open": null, "sig_close": null, "sig_is_running": null, )"
      R"("sigs_is_open": ["IORSH_DI_004"], "sig_is_closed": null, "sig_is_cover_open": null, )"
      R"("sig_consistency": "IORSH_AI_07", "consistency_offset": -3, )"
      R"("sig_moisture": "IORSH_AI_08", "moisture_offset": 4, "sink": "Final", )"
      R"("consistency_is_decimal": 1})");
  // Every mixer reads the same unnumbered analog keys.
  EXPECT_EQ(d.field("Mixer2", "sig_consistency"), R"("IORSH_AI_07")");
  EXPECT_EQ(d.field("Mixer2", "consistency_offset"), "-3");
  // Both inputs are collected, the semi one first. Mixer1 has just the opened input and gets a
  // list of one, and Mixer3 has neither and gets an empty list, not null.
  EXPECT_EQ(d.field("Mixer2", "sigs_is_open"), R"(["IORSH_DI_005", "IORSH_DI_006"])");
  EXPECT_EQ(d.field("Mixer2", "sig_is_cover_open"), R"("IORSH_DI_012")");
  EXPECT_EQ(d.field("Mixer3", "sigs_is_open"), "[]");
  EXPECT_EQ(d.field("Mixer3", "sink"), R"("Final")");
  EXPECT_EQ(d.log.front(), "DEBUG: creating 3 mixers");

  // A plain 0 must survive as a number. Text, an empty value and a missing key all end as null and
  // raise no error.
  struct Case {
    const char* decimal;  // nullptr: key missing
    const char* field;
  } decimals[] = {{"0", "0"}, {"abc", "null"}, {"", "null"}, {nullptr, "null"}};
  for (const auto& c : decimals) {
    // A fresh plant for each row, so that the missing-key row does not see the value set by the
    // one before it.
    Plant q;
    if (c.decimal) q.base.set("General", "ConsistencyIsDecimal", c.decimal);
    EXPECT_EQ(q.derive().field("Mixer1", "consistency_is_decimal"), c.field) << c.field;
  }
}

TEST(StructureFromBaseIni, LiftsConveyersReservoirsHornSemaphore) {
  Plant p;
  p.base.set("Structure", "Lifts", "1")
      .set("Structure", "Conveyers", "2")
      .set("Structure", "Reservoirs", "1");
  // The semaphore on 255 is as good as unassigned, so no Semaphore1 node may appear, while the
  // horn on 7 does get one.
  for (const auto& [k, ch] :
       std::vector<std::pair<const char*, const char*>>{{"O_Lft1up", "1"},
                                                        {"O_Lft1down", "2"},
                                                        {"O_Lft1wait", "3"},
                                                        {"O_Cnv1AGGon", "4"},
                                                        {"O_Cnv1AGGoff", "5"},
                                                        {"O_Rsv1AGGopen", "6"},
                                                        {"O_Horn", "7"},
                                                        {"O_Semaphore", "255"}})
    p.base.set("BinaryOutput_Signals", k, ch);
  for (const auto& [k, ch] :
       std::vector<std::pair<const char*, const char*>>{{"I_Lft1bottom", "1"},
                                                        {"I_Lft1wait", "2"},
                                                        {"I_Lft1top", "3"},
                                                        {"I_Lft1total", "4"},
                                                        {"I_Cnv2AGGon", "5"},
                                                        {"I_Cnv2AGGempty", "6"},
                                                        {"I_Rsv1AGGclosed", "7"}})
    p.base.set("BinaryInput_Signals", k, ch);
  auto d = p.derive();
  // The list is compared as a whole, so it also proves that no semaphore was created and that
  // nodes follow a fixed order, whatever the order of the keys in base.ini.
  EXPECT_EQ(d.keys(),
            (std::vector<std::string>{"General", "Final", "Other", "Mixer1", "Lift1", "Conveyer1",
                                      "Conveyer2", "Reservoir1", "TruckChangeHorn"}));
  EXPECT_EQ(d.json("Lift1"),
            R"({"_name": "Lift1", "_type": "Lift", "sig_go_up": "IORSH_DO_001", )"
            R"("sig_go_down": "IORSH_DO_002", "sig_go_wait": "IORSH_DO_003", )"
            R"("sig_is_down": "IORSH_DI_001", "sig_is_waiting": "IORSH_DI_002", )"
            R"("sig_is_up": "IORSH_DI_003", "sig_is_total": "IORSH_DI_004", "sink": "Mixer1"})");
  // The stop output and both inputs of a conveyer are optional: conveyer 1 has no inputs and gets
  // nulls. Its length of 5 seconds comes from the derivation, since nothing in the plant sets it.
  // With a lift present the conveyer empties into the lift, not into the reservoir or the mixer.
  EXPECT_EQ(d.json("Conveyer1"),
            R"({"_name": "Conveyer1", "_type": "Conveyer", "sig_start": "IORSH_DO_004", )"
            R"("sig_stop": "IORSH_DO_005", "sig_is_running": null, "sig_is_empty": null, )"
            R"("length_sec": 5, "sink": "Lift1"})");
  EXPECT_EQ(d.field("Conveyer2", "sig_is_empty"), R"("IORSH_DI_006")");
  EXPECT_EQ(d.json("Reservoir1"),
            R"({"_name": "Reservoir1", "_type": "Reservoir", "sig_open": "IORSH_DO_006", )"
            R"("sig_is_closed": "IORSH_DI_007", "sink": "Mixer1"})");
  EXPECT_EQ(d.json("TruckChangeHorn"),
            R"({"_name": "TruckChangeHorn", "_type": "Horn", "sig_out": "IORSH_DO_007"})");
  for (const char* line :
       {"DEBUG: creating 1 lifts", "DEBUG: creating 2 conveyers", "DEBUG: creating 1 reservoirs",
        "DEBUG: creating horn", "DEBUG: setting sink of Reservoir1 to Mixer1",
        "DEBUG: setting sink of Conveyer1 to Lift1", "DEBUG: setting sink of Conveyer2 to Lift1"})
    EXPECT_TRUE(d.logged(line)) << line;
  EXPECT_FALSE(d.logged("DEBUG: creating semaphore"));

  // Swaps the two: the semaphore now has a real channel and the horn an unusable one. The second
  // derivation must drop the horn node as well as add the semaphore, so nothing carries over from
  // the first.
  p.base.set("BinaryOutput_Signals", "O_Semaphore", "8").set("BinaryOutput_Signals", "O_Horn", "x");
  d = p.derive();
  EXPECT_EQ(d.json("Semaphore1"),
            R"({"_name": "Semaphore1", "_type": "Semaphore", "sig_green": "IORSH_DO_008"})");
  EXPECT_EQ(d.s.find("TruckChangeHorn"), nullptr);
}

TEST(StructureFromBaseIni, MoistureProbesAndThermometers) {
  // The rows walk through the older names: the present ones alone, the older count with present
  // probe names, and a count that is no number together with one probe under its older name.
  struct Case {
    std::vector<std::pair<std::string, std::string>> aggregate;  // keys of section Aggregate
    std::vector<std::pair<std::string, int>> inputs;             // analog keys and channels
    std::vector<std::string> probes;                             // `sig` of each probe
    std::vector<std::string> warnings;
  } cases[] = {
      {{{"MoistureProbes", "2"}},
       {{"Moisture_Probe1", 3}, {"Moisture_Probe2", 4}},
       {"IORSH_AI_03", "IORSH_AI_04"},
       {}},
      {{{"HumidityProbes", "1"}},
       {{"Moisture_Probe1", 5}},
       {"IORSH_AI_05"},
       {"WARNING: MoistureProbes not found, probably running old version of control. trying "
        "HumidityProbes"}},
      {{{"MoistureProbes", "x"}, {"HumidityProbes", "2"}},
       {{"Humidity_Probe1", 3}, {"Moisture_Probe2", 6}},
       {"IORSH_AI_03", "IORSH_AI_06"},
       {"WARNING: MoistureProbes not found, probably running old version of control. trying "
        "HumidityProbes",
        "WARNING: Moisture_Probe1 not found, probably running old version of control. trying "
        "Humidity_Probe1"}},
  };
  for (const auto& c : cases) {
    Plant p;
    // minimal_base() sets this count to 0, which is a valid answer. It has to go first, or the
    // rows without it would find 0 probes instead of falling back to HumidityProbes.
    p.base.erase("Aggregate", "MoistureProbes");
    for (const auto& [k, v] : c.aggregate) p.base.set("Aggregate", k, v);
    // The offset is made from the channel, ten times it, so that a probe given another probe's
    // calibration shows up in the comparison.
    for (const auto& [k, ch] : c.inputs) analog(p.base, p.settings, k, ch, ch * 10, 0.5);
    auto d = p.derive();
    for (size_t i = 0; i < c.probes.size(); ++i) {
      std::string k = "MoistureProbe" + std::to_string(i + 1);
      // Skips the nine characters of "IORSH_AI_": "IORSH_AI_03" leaves "03", hence channel 3 and
      // an expected offset of 30.
      int ch = std::stoi(c.probes[i].substr(9));
      EXPECT_EQ(d.json(k), R"({"_name": ")" + k + R"(", "_type": "MoistureProbe", "sig": ")" +
                               c.probes[i] + R"(", "offset": )" + std::to_string(ch * 10) +
                               R"(, "coefficient": 0.5})");
    }
    // One past the last expected probe must not exist, so a probe too many is caught as well.
    EXPECT_EQ(d.s.find("MoistureProbe" + std::to_string(c.probes.size() + 1)), nullptr);
    EXPECT_TRUE(
        d.logged("DEBUG: creating " + std::to_string(c.probes.size()) + " moisture probes"));
    std::vector<std::string> warnings;
    // Warnings that start with M are those about MoistureProbes and Moisture_Probe1; others are
    // left out. In the last row probe 1 falls back to its older name while probe 2 is found under
    // the present one, so the choice is made for each probe and just one such warning is expected.
    for (const auto& l : d.log)
      if (l.rfind("WARNING: M", 0) == 0) warnings.push_back(l);
    EXPECT_EQ(warnings, c.warnings);
  }

  Plant p;
  // Thermometers are looked up by number and gaps are allowed: 2 and 20 are found although 1 and 3
  // are not there. 21 lies past the last number looked for, so it yields no node.
  for (int ch : {2, 20, 21})
    analog(p.base, p.settings, "Thermometer" + std::to_string(ch), ch, -40, 0.1);
  auto d = p.derive();
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"General", "Final", "Other", "Mixer1",
                                                "Thermometer2", "Thermometer20"}));
  EXPECT_EQ(d.json("Thermometer2"),
            R"({"_name": "Thermometer2", "_type": "Thermometer", "sig": "IORSH_AI_02", )"
            R"("offset": -40, "coefficient": 0.1})");
  EXPECT_TRUE(d.logged("DEBUG: creating thermometer 20"));
}

TEST(StructureFromBaseIni, ScalesBinsAndSilos) {
  Plant p;
  Ini& b = p.base;
  // Two scales are announced but just the first gets an analog input. The second still becomes a
  // node, with nothing but its name and type.
  b.set("Aggregate", "Scales", "2").set("Aggregate", "Bins", "2").set("Aggregate", "Silos", "4");
  analog(b, p.settings, "Aggregate_Scale1", 1, 0, 0.5);
  // FastSilo and VibrationSilo name silos, and the output itself comes from the bin. Silo 2
  // vibrates, so O_Bin1AGGaid on 7 becomes its sig_vibrator. Silos 1 and 3 are fast, but bin 1 has
  // no fast output, so their sig_fast is there and null. The space in "1, 3" must do no harm.
  b.set("Aggregate_Bin1", "CorrespondingScale", "1")
      .set("Aggregate_Bin1", "Silos", "2")
      .set("Aggregate_Bin1", "OverflowsToBin", "2")
      .set("Aggregate_Bin1", "FastSilo", "1, 3")
      .set("Aggregate_Bin1", "VibrationSilo", "2")
      .set("Aggregate_Bin1", "Target", "X1");
  // Bin number 0 means no overflow: bin 2 gets no overflows_to field, where bin 1 names
  // AggregateBin2.
  b.set("Aggregate_Bin2", "CorrespondingScale", "2")
      .set("Aggregate_Bin2", "Silos", "2")
      .set("Aggregate_Bin2", "OverflowsToBin", "0");
  // Silo 1 into bins 1 and 2 (the higher bin wins), silo 4 into bin 3, which is no node.
  for (const auto& [k, ch] :
       std::vector<std::pair<const char*, const char*>>{{"O_AGG1intoBin1", "1"},
                                                        {"O_AGG1intoBin2", "2"},
                                                        {"O_AGG2intoBin1", "3"},
                                                        {"O_AGG3intoBin2", "x"},
                                                        {"O_AGG4intoBin3", "4"},
                                                        {"O_Bin1AGGopen", "5"},
                                                        {"O_Bin1AGGflush", "6"},
                                                        {"O_Bin1AGGaid", "7"},
                                                        {"O_Bin2AGGopen", "8"},
                                                        {"O_Bin2AGGfast", "9"}})
    b.set("BinaryOutput_Signals", k, ch);
  b.set("BinaryInput_Signals", "I_AGG1intoBin2closed", "1")
      .set("BinaryInput_Signals", "I_Bin1AGGclosed", "2");
  // Cement counts no silos of its own: the largest count of its bins serves.
  b.set("Cement", "Bins", "2").erase("Cement", "Silos");
  b.set("Cement_Bin1", "CorrespondingScale", "1").set("Cement_Bin1", "Silos", "3");
  b.set("Cement_Bin2", "CorrespondingScale", "1").set("Cement_Bin2", "Silos", "5");
  // The aid output of a cement bin goes to its aeration silos, so 22 becomes the sig_aeration of
  // silos 4 and 5. For the aggregate bin above, the same kind of output became a vibrator.
  b.set("Cement_Bin2", "AerationSilo", "4,5").set("Cement_Bin2", "Target", "W1");
  b.set("BinaryOutput_Signals", "O_Bin2CEMopen", "20")
      .set("BinaryOutput_Signals", "O_Bin1CEMopen", "21");
  b.set("BinaryOutput_Signals", "O_Bin2CEMaid", "22");
  // Admixture bins open without tension when General says so.
  b.set("General", "AdmixtureBinsOpenWithoutTension", "1").set("Admixture", "Bins", "1");
  // Scale 3 does not exist, as the admixture class has no scales. The plain structure still
  // carries the name AdmixtureScale3; it takes the step to objects to require the node.
  b.set("Admixture_Bin1", "CorrespondingScale", "3").set("Admixture_Bin1", "Silos", "0");
  b.set("BinaryOutput_Signals", "O_Bin1ADMopen", "23");
  auto d = p.derive();

  // Five cement silos come from the larger of the two bin counts, 3 and 5. The order is by class,
  // aggregate, admixture, cement, and within a class scales, then bins, then silos.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{
                          "General",         "Final",           "Other",          "Mixer1",
                          "AggregateScale1", "AggregateScale2", "AggregateBin1",  "AggregateBin2",
                          "AggregateSilo1",  "AggregateSilo2",  "AggregateSilo3", "AggregateSilo4",
                          "AdmixtureBin1",   "CementBin1",      "CementBin2",     "CementSilo1",
                          "CementSilo2",     "CementSilo3",     "CementSilo4",    "CementSilo5"}));
  EXPECT_EQ(d.json("AggregateScale1"),
            R"({"_name": "AggregateScale1", "_type": "Scale", "sig": "IORSH_AI_01", "offset": 0, )"
            R"("coefficient": 0.5})");
  EXPECT_EQ(d.json("AggregateScale2"), R"({"_name": "AggregateScale2", "_type": "Scale"})");
  EXPECT_EQ(
      d.json("AggregateBin1"),
      R"({"_name": "AggregateBin1", "_type": "Bin", "scale": "AggregateScale1", )"
      R"("overflows_to": "AggregateBin2", "_target": "X1", "sig_open": "IORSH_DO_005", )"
      R"("sig_is_closed": "IORSH_DI_002", "sig_flush": "IORSH_DO_006", "sig_vibrator": null, )"
      R"("sink": "Mixer1"})");
  EXPECT_EQ(d.json("AggregateBin2"),
            R"({"_name": "AggregateBin2", "_type": "Bin", "scale": "AggregateScale2", )"
            R"("sig_open": "IORSH_DO_008", "sig_is_closed": null, "sig_flush": null, )"
            R"("sig_vibrator": null, "sink": "Mixer1"})");
  // Silo 1 has outputs 1 and 2 into bins 1 and 2. The one for bin 2 wins as a whole: its output,
  // its closed input and its sink go together, and output 1 is not mentioned. The fast mark from
  // bin 1's list is still there, as a null sig_fast.
  EXPECT_EQ(d.json("AggregateSilo1"),
            R"({"_name": "AggregateSilo1", "_type": "Silo", "sig_open": "IORSH_DO_002", )"
            R"("sig_is_closed": "IORSH_DI_001", "sink": "AggregateBin2", "sig_fast": null})");
  EXPECT_EQ(d.json("AggregateSilo2"),
            R"({"_name": "AggregateSilo2", "_type": "Silo", "sig_open": "IORSH_DO_003", )"
            R"("sig_is_closed": null, "sink": "AggregateBin1", "sig_vibrator": "IORSH_DO_007"})");
  // Its output is "x", so the silo gets neither sig_open nor a sink. What remains is the null
  // sig_fast from the FastSilo list.
  EXPECT_EQ(d.json("AggregateSilo3"),
            R"({"_name": "AggregateSilo3", "_type": "Silo", "sig_fast": null})");
  EXPECT_EQ(d.field("AggregateSilo4", "sink"), R"("AggregateBin3")");
  EXPECT_EQ(d.json("AdmixtureBin1"),
            R"({"_name": "AdmixtureBin1", "_type": "Bin", "scale": "AdmixtureScale3", )"
            R"("_open_without_tension": 1, "sig_open": "IORSH_DO_023", "sig_is_closed": null, )"
            R"("sig_flush": null, "sig_vibrator": null, "sink": "Mixer1"})");
  EXPECT_EQ(d.field("CementBin2", "_target"), R"("W1")");
  // The setting in General is handed to admixture bins; a cement bin does not carry the field at
  // all.
  EXPECT_EQ(d.field("CementBin1", "_open_without_tension"), "(missing)");
  EXPECT_EQ(d.json("CementSilo4"),
            R"({"_name": "CementSilo4", "_type": "Silo", "sig_aeration": "IORSH_DO_022"})");
  EXPECT_EQ(d.json("CementSilo1"), R"({"_name": "CementSilo1", "_type": "Silo"})");
  std::vector<std::string> silo_lines;
  for (const auto& l : d.log)
    if (l.find("silos") != std::string::npos && l.find("Cement") != std::string::npos)
      silo_lines.push_back(l);
  EXPECT_EQ(silo_lines,
            (std::vector<std::string>{
                "WARNING: number of silos not specified for Cement! falling back to maximum value "
                "from individual bins.",
                "DEBUG: maximum value of silos for Cement is 5"}));
}

TEST(StructureFromBaseIni, SinksOfConveyersReservoirsAndBins) {
  // Rows differ in which of lift, conveyer and reservoir exist. The bin goes to the conveyer if
  // there is one, else the lift, else the reservoir, else the mixer. A conveyer in turn prefers
  // the lift, then the reservoir, then the mixer. The second row therefore makes the chain
  // AggregateBin1, Conveyer1, Reservoir1, Mixer1.
  struct Case {
    int lifts, conveyers, reservoirs;
    const char* bin_sink;
    const char* log;
    const char* conveyer_sink;  // nullptr: no conveyer
  } cases[] = {
      {1, 1, 1, "Conveyer1", "DEBUG: overriding sink of AggregateBin1 to Conveyer1", "Lift1"},
      {0, 1, 1, "Conveyer1", "DEBUG: overriding sink of AggregateBin1 to Conveyer1", "Reservoir1"},
      {0, 1, 0, "Conveyer1", "DEBUG: overriding sink of AggregateBin1 to Conveyer1", "Mixer1"},
      {1, 0, 1, "Lift1", "DEBUG: overriding sink of AggregateBin1 to Lift1", nullptr},
      {0, 0, 1, "Reservoir1", "DEBUG: setting sink of AggregateBin1 to Reservoir1", nullptr},
      {0, 0, 0, "Mixer1", "DEBUG: setting sink of AggregateBin1 to Mixer1", nullptr},
  };
  for (const auto& c : cases) {
    Plant p;
    p.base.set("Structure", "Lifts", std::to_string(c.lifts))
        .set("Structure", "Conveyers", std::to_string(c.conveyers))
        .set("Structure", "Reservoirs", std::to_string(c.reservoirs));
    // The discharge output on 9 matters: without one the bin would be folded away or replaced and
    // there would be no sink to check.
    material(p.base, p.settings, "Aggregate", "AGG", 1, 1, 0, "9");
    auto d = p.derive();
    EXPECT_EQ(d.field("AggregateBin1", "sink"), std::string("\"") + c.bin_sink + "\"") << c.log;
    // The wording is part of the check: a conveyer or a lift is logged as overriding the sink, a
    // reservoir or a mixer as setting it.
    EXPECT_TRUE(d.logged(c.log)) << c.log;
    if (c.conveyer_sink) {
      EXPECT_EQ(d.field("Conveyer1", "sink"), std::string("\"") + c.conveyer_sink + "\"");
    }
    if (c.lifts) {
      EXPECT_EQ(d.field("Lift1", "sink"), R"("Mixer1")");
    }
    if (c.reservoirs) {
      EXPECT_EQ(d.field("Reservoir1", "sink"), R"("Mixer1")");
    }
  }
}

TEST(StructureFromBaseIni, AdmixtureTargets) {
  // The target is matched exactly, and just for the water bins 1 and 2: "W3" and the lower-case
  // "w1" are ignored and leave the mixer as the sink.
  struct Case {
    const char* target;  // nullptr: no Target key
    const char* sink;
  } cases[] = {{"W1", "WaterBin1"},
               {"W2", "WaterBin2"},
               {"W3", "Mixer1"},
               {"w1", "Mixer1"},
               {nullptr, "Mixer1"}};
  for (const auto& c : cases) {
    Plant p;
    material(p.base, p.settings, "Admixture", "ADM", 1, 1, 0, "10");
    material(p.base, p.settings, "Water", "WTR", 1, 2, 1, "11");
    // material() builds one bin, so the second water bin is added by hand. Both have a discharge
    // output, which keeps them bins; otherwise the sinks expected here would be flowmeters.
    p.base.set("Water", "Bins", "2").set("Water_Bin2", "CorrespondingScale", "1");
    p.base.set("Water_Bin2", "Silos", "0").set("BinaryOutput_Signals", "O_Bin2WTRopen", "12");
    if (c.target) p.base.set("Admixture_Bin1", "Target", c.target);
    p.base.set("Water_Bin1", "Target", "W9");
    auto d = p.derive();
    EXPECT_EQ(d.field("AdmixtureBin1", "sink"), std::string("\"") + c.sink + "\"");
    // An admixture target is used up in choosing the sink and is not kept as a field. The target
    // of a water bin has no such effect: it stays in `_target` and the bin still empties into the
    // mixer.
    EXPECT_EQ(d.field("AdmixtureBin1", "_target"), "(missing)");
    EXPECT_EQ(d.field("WaterBin1", "_target"), R"("W9")");
    // The admixture line says overriding even when the result is Mixer1, as in the last three
    // rows.
    EXPECT_TRUE(d.logged(std::string("DEBUG: overriding sink of AdmixtureBin1 to ") + c.sink));
    EXPECT_TRUE(d.logged("DEBUG: setting sink of WaterBin1 to Mixer1"));
  }
}

TEST(StructureFromBaseIni, BinWithoutDischargeFoldsIntoTheLift) {
  Plant p;
  p.base.set("Structure", "Lifts", "1");
  // Without an open output bin 1 cannot discharge by itself. As the plant has a lift, the lift
  // takes over its scale and its silos, and the bin node disappears.
  material(p.base, p.settings, "Aggregate", "AGG", 2, 1, 0, "");
  // Raises the counts that material() has just set to 1, 1 and 2, so this has to come after it.
  // Bin 2 with its own discharge is the contrast: it must remain a bin on its own scale and merely
  // empty into the lift.
  p.base.set("Aggregate", "Scales", "2")
      .set("Aggregate", "Bins", "2")
      .set("Aggregate", "Silos", "3");
  analog(p.base, p.settings, "Aggregate_Scale2", 1, 0, 1.0);
  p.base.set("Aggregate_Bin2", "CorrespondingScale", "2").set("Aggregate_Bin2", "Silos", "1");
  p.base.set("BinaryOutput_Signals", "O_AGG3intoBin2", "3")
      .set("BinaryOutput_Signals", "O_Bin2AGGopen", "4");
  auto d = p.derive();
  EXPECT_EQ(d.s.find("AggregateBin1"), nullptr);
  EXPECT_EQ(d.field("Lift1", "scale"), R"("AggregateScale1")");
  EXPECT_EQ(d.field("AggregateSilo1", "sink"), R"("Lift1")");
  EXPECT_EQ(d.field("AggregateSilo2", "sink"), R"("Lift1")");
  EXPECT_EQ(d.field("AggregateSilo3", "sink"), R"("AggregateBin2")");
  EXPECT_EQ(d.field("AggregateBin2", "sink"), R"("Lift1")");
  // Copies the log from the first rewiring line on. If that line is missing, find returns the end
  // and the copy is empty, so the comparison below fails cleanly.
  std::vector<std::string> rewiring(
      std::find(d.log.begin(), d.log.end(), "DEBUG: rewiring scale from AggregateBin1 to Lift1"),
      d.log.end());
  // The minimum keeps a shorter log from being padded with empty strings by resize.
  rewiring.resize(std::min<size_t>(rewiring.size(), 4));
  EXPECT_EQ(rewiring, (std::vector<std::string>{
                          "DEBUG: rewiring scale from AggregateBin1 to Lift1",
                          "DEBUG: setting sink of AggregateSilo1 from AggregateBin1 to Lift1",
                          "DEBUG: setting sink of AggregateSilo2 from AggregateBin1 to Lift1",
                          "DEBUG: removing AggregateBin1"}));
  // The reverse references follow the rewiring. Lift1 is fed by bin 2 and by the two silos that
  // used to fill bin 1, and a scale counts the node it weighs as its source, so AggregateScale1
  // now has the lift.
  Map objs = p.sources();
  EXPECT_EQ(sources_of(objs, "Lift1"), R"(["AggregateBin2", "AggregateSilo1", "AggregateSilo2"])");
  EXPECT_EQ(sources_of(objs, "AggregateScale1"), R"(["Lift1"])");
  EXPECT_EQ(sources_of(objs, "AggregateScale2"), R"(["AggregateBin2"])");
}

TEST(StructureFromBaseIni, BinWithoutDischargeBecomesAFlowmeter) {
  Plant p;
  material(p.base, p.settings, "Water", "WTR", 2, 1, 0, "");
  // Replaces the neutral calibration from material() for channel 0, so that 5 and 0.25 in the
  // flowmeter prove the values were taken over from the scale.
  p.settings.set("AnalogInput_Offsets", "Offset0", "5")
      .set("AnalogInput_Coefficients", "Coefficient0", "0.25");
  // The admixture scale empties into the water scale, which is a flowmeter here.
  material(p.base, p.settings, "Admixture", "ADM", 1, 5, 1, "6");
  p.base.set("Admixture_Bin1", "Target", "W1");
  // The scale node is gone by the end, yet its parameters must reach the flowmeter, which
  // remembers where to look in _params_from_k. Range becomes range 500, Quiet_Duration becomes
  // steadying_duration 2.5, Tolerance_Zero becomes empty_threshold 1 and Tolerance becomes
  // tolerance 3. The bin's Capacity is not taken over.
  p.params =
      "[Water_Scale1]\nRange=500\nQuiet_Duration=2.5\nTolerance_Zero=1\nTolerance=3\n"
      "[WaterBin1]\nCapacity=400\n";
  auto d = p.derive();
  EXPECT_EQ(
      d.json("WaterFlowmeter1"),
      R"({"_name": "WaterFlowmeter1", "_type": "Flowmeter", "sink": "Mixer1", )"
      R"("sig_accum": "IORSH_AI_00", "offset": 5, "coefficient": 0.25, )"
      R"("_params_from_k": "WaterScale1", "_params_from_type": "Scale", )"
      R"("sig_reset": "IORSH_DO_999", "range": 500, "steadying_duration": 2.5, )"
      R"("empty_threshold": 1, "tolerance": 3, "moisture_probe": null, "thermometer": null})");
  // The flowmeter is added at the end of the structure and does not take the place of the bin it
  // replaces.
  EXPECT_EQ(d.keys().back(), "WaterFlowmeter1");
  EXPECT_EQ(d.s.find("WaterBin1"), nullptr);
  EXPECT_EQ(d.s.find("WaterScale1"), nullptr);
  EXPECT_EQ(d.field("WaterSilo1", "sink"), R"("WaterFlowmeter1")");
  EXPECT_EQ(d.field("WaterSilo2", "sink"), R"("WaterFlowmeter1")");
  // Target W1 first sent this bin to WaterBin1. Replacing that bin has to redirect everything that
  // pointed at it, the bin of another class included and not just its own silos.
  EXPECT_EQ(d.field("AdmixtureBin1", "sink"), R"("WaterFlowmeter1")");
  std::vector<std::string> lines(
      std::find(d.log.begin(), d.log.end(), "DEBUG: creating flowmeter to replace WaterBin1"),
      d.log.end());
  lines.resize(std::min<size_t>(lines.size(), 5));
  // The order of the steps is fixed by this list: sinks are redirected before the flowmeter is
  // added, and the bin and its scale are deleted last, once nothing needs them.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBUG: creating flowmeter to replace WaterBin1",
                       "DEBUG: setting sink of AdmixtureBin1 from WaterBin1 to WaterFlowmeter1",
                       "DEBUG: adding WaterFlowmeter1", "DEBUG: deleting WaterBin1",
                       "DEBUG: deleting WaterScale1"}));
  Map objs = p.sources();
  EXPECT_EQ(sources_of(objs, "WaterFlowmeter1"),
            R"(["AdmixtureBin1", "WaterSilo1", "WaterSilo2"])");

  // Two bins without discharge on one scale both copy it, and it goes once; a scale that
  // still weighs a bin with a discharge output stays.
  Plant q;
  // Three cement bins share scale 1 on analog input 2. Bins 1 and 2 have no discharge and bin 3
  // has one, so the scale is both copied and still in use.
  material(q.base, q.settings, "Cement", "CEM", 1, 1, 2, "");
  q.base.set("Cement", "Bins", "3").set("Cement", "Silos", "3");
  for (const char* bin : {"Cement_Bin2", "Cement_Bin3"})
    q.base.set(bin, "CorrespondingScale", "1").set(bin, "Silos", "0");
  q.base.set("BinaryOutput_Signals", "O_Bin3CEMopen", "7");
  d = q.derive();
  EXPECT_EQ(d.field("CementFlowmeter1", "sig_accum"), R"("IORSH_AI_02")");
  EXPECT_EQ(d.field("CementFlowmeter2", "sig_accum"), R"("IORSH_AI_02")");
  EXPECT_EQ(d.field("CementBin3", "scale"), R"("CementScale1")");
  // Deleting the scale along with the first flowmeter would leave bin 3 naming a node that is
  // gone, and the second flowmeter with no signal to copy.
  EXPECT_NE(d.s.find("CementScale1"), nullptr);
  EXPECT_TRUE(d.logged("DEBUG: keeping CementScale1, the scale of CementBin3"));
  // An unusable channel counts as no discharge, so now all three bins turn into flowmeters and the
  // shared scale loses its last user. It must go, and be logged, once and not three times.
  q.base.set("BinaryOutput_Signals", "O_Bin3CEMopen", "x");
  d = q.derive();
  EXPECT_EQ(d.s.find("CementScale1"), nullptr);
  EXPECT_EQ(std::count(d.log.begin(), d.log.end(), "DEBUG: deleting CementScale1"), 1);
  EXPECT_EQ(d.keys().back(), "CementFlowmeter3");
}

TEST(StructureFromBaseIni, ParametersLaidOverNodes) {
  Plant p;
  material(p.base, p.settings, "Aggregate", "AGG", 2, 1, 0, "5");
  // Silo 10 is really wired into bin 1, so the missing threshold below is due to how parameters
  // are matched and not to a missing connection.
  p.base.set("Aggregate", "Silos", "10").set("BinaryOutput_Signals", "O_AGG10intoBin1", "10");
  // Parameters come under several section names: a type ("Mixer"), a node ("AggregateBin1") and a
  // silo within a bin ("Aggregate_Bin1_Silo2"). Empty values such as Flush_Weight= are dropped and
  // leave no field, while a zero such as Idle_Duration=0 is a value and is kept as
  // autostop_timeout 0.
  p.params =
      "[General]\nChanges=4\n"
      "[Mixer]\nVolume=1.5\nIdle_Duration=0\nHorn_Duration=\n"
      "[Aggregate_Bin1_Silo2]\nHumidityProbe_Number=2\nThermometer_Number=0\nBatch_Fine=50\n"
      "[Aggregate_Bin2_Silo1]\nBatch_Fine=99\n"
      "[Aggregate_Bin1_Silo10]\nBatch_Fine=70\n"
      "[AggregateBin1]\nCapacity=3000\nFlush_Weight=\n";
  auto d = p.derive();
  // Compares the tail of the node from "sink" on, where the parameters are appended; the part
  // before it is covered by the mixer test.
  EXPECT_EQ(d.json("Mixer1").substr(d.json("Mixer1").find("\"sink\"")),
            R"("sink": "Final", "consistency_is_decimal": null, "volume": 1.5, )"
            R"("autostop_timeout": 0, "moisture_probe": null, "thermometer": null})");
  // The numbers are kept as fields and also turned into references: probe 2 becomes
  // MoistureProbe2, although this plant has no such node, and thermometer 0 means none and becomes
  // null.
  EXPECT_EQ(d.json("AggregateSilo2"),
            R"({"_name": "AggregateSilo2", "_type": "Silo", "sig_open": "IORSH_DO_002", )"
            R"("sig_is_closed": null, "sink": "AggregateBin1", "_moisture_probe_number": 2, )"
            R"("_thermometer_number": 0, "fine_dosing_threshold": 50, )"
            R"("moisture_probe": "MoistureProbe2", "thermometer": null})");
  // The silo-to-bin map sends silo 1 to bin 1, and knows no silo 10.
  EXPECT_EQ(d.field("AggregateSilo1", "fine_dosing_threshold"), "(missing)");
  EXPECT_EQ(d.field("AggregateSilo10", "fine_dosing_threshold"), "(missing)");
  EXPECT_EQ(d.field("AggregateBin1", "capacity"), "3000");
  EXPECT_EQ(d.field("AggregateBin1", "flush_weight"), "(missing)");
  EXPECT_EQ(d.field("AggregateScale1", "moisture_probe"), "(missing)");
  // Laying parameters over a node must leave it in its place: after General, Final and Other comes
  // Mixer1.
  EXPECT_EQ(d.keys()[3], "Mixer1");
}

TEST(StructureFromBaseIni, WeighingConveyer) {
  // The length is the largest time distance of the silos, but at least 5 seconds. 3 and 4 give 4,
  // which is raised to 5; 3 and 12.5 give 12.5, which stands; no values at all give 0 and so 5 as
  // well. The third row keeps 7.0 as a decimal number instead of turning it into 7.
  struct Case {
    const char* d1;
    const char* d2;
    const char* length;
    const char* max_log;
    bool too_small;
  } cases[] = {
      {"3", "4", "5", "4", true},
      {"3", "12.5", "12.5", "12.5", false},
      {"7.0", "2", "7.0", "7.0", false},
      {nullptr, nullptr, "5", "0", true},
  };
  for (const auto& c : cases) {
    Plant p;
    p.base.set("General", "WeighingConveyer", "1");
    material(p.base, p.settings, "Aggregate", "AGG", 2, 1, 0, "9");
    material(p.base, p.settings, "Cement", "CEM", 1, 3, 1, "10");
    p.base.set("BinaryInput_Signals", "I_Bin1AGGclosed", "4");
    // Capacity belongs to a bin. The expected node below has no such field, so it does not survive
    // the change to a conveyer.
    p.params = "[AggregateBin1]\nCapacity=100\n";
    // The last row leaves out both sections; d2 is read only when d1 is set. The second distance
    // is given to a cement silo, so the first two rows also show that the maximum runs over silos
    // of other classes.
    if (c.d1)
      p.params += std::string("[AggregateSilo1]\nTimeDistanceToConveyerEnd=") + c.d1 +
                  "\n[CementSilo1]\nTimeDistanceToConveyerEnd=" + c.d2 + "\n";
    auto d = p.derive();
    // The node keeps its name and becomes another type: the open output 9 is now sig_start, and
    // the closed input 4 is now sig_is_not_running. The scale and the sink stay.
    EXPECT_EQ(
        d.json("AggregateBin1"),
        std::string(R"({"_name": "AggregateBin1", "_type": "Conveyer", "sink": "Mixer1", )"
                    R"("scale": "AggregateScale1", "sig_start": "IORSH_DO_009", "length_sec": )") +
            c.length + R"(, "sig_is_not_running": "IORSH_DI_004"})");
    // Its place does not change either: four fixed nodes and AggregateScale1 come before it, which
    // makes index 5.
    EXPECT_EQ(d.keys()[5], "AggregateBin1");
    EXPECT_TRUE(d.logged("DEBUG: morphing AggregateBin1 to weighing conveyer"));
    EXPECT_TRUE(d.logged(std::string("DEBUG: max time_distance_to_conveyer_end is ") + c.max_log))
        << c.max_log;
    EXPECT_EQ(d.logged("DEBUG: length_sec too small, overriding to 5"), c.too_small);
  }
  // Without a closed signal there is no sig_is_not_running; a bin that became a flowmeter
  // is no conveyer.
  Plant p;
  // Any positive number is not claimed here, but 2 switches the conveyer on just as 1 does, and 0
  // at the end of this test leaves a plain bin.
  p.base.set("General", "WeighingConveyer", "2");
  material(p.base, p.settings, "Aggregate", "AGG", 1, 1, 0, "9");
  EXPECT_EQ(p.derive().field("AggregateBin1", "sig_is_not_running"), "(missing)");
  // Without the discharge output the bin is replaced by a flowmeter before it could become a
  // conveyer. No line about the change may then appear in the log, the length computation
  // included.
  p.base.erase("BinaryOutput_Signals", "O_Bin1AGGopen");
  auto d = p.derive();
  EXPECT_EQ(d.s.find("AggregateBin1"), nullptr);
  EXPECT_NE(d.s.find("AggregateFlowmeter1"), nullptr);
  for (const auto& l : d.log)
    for (const char* word : {"morphing", "time_distance", "length_sec"})
      EXPECT_EQ(l.find(word), std::string::npos) << l;
  p.base.set("General", "WeighingConveyer", "0").set("BinaryOutput_Signals", "O_Bin1AGGopen", "9");
  EXPECT_EQ(p.derive().field("AggregateBin1", "_type"), R"("Bin")");
}

TEST(StructureFromBaseIni, ChuteAndAdditionalWater) {
  Plant p;
  p.base.set("BinaryOutput_Signals", "O_ChuteOfConcreteVibration", "30")
      .set("BinaryOutput_Signals", "O_WTRadditional", "31")
      .set("BinaryInput_Signals", "I_WTRadditional", "17");
  // The pulse input 17 belongs to Counter1, so the coefficient must be 0.5. Counter0 is given the
  // quite different value 9 so that picking the wrong counter is noticed.
  p.settings.set("Counter_Coefficients", "Counter1", "0.5")
      .set("Counter_Coefficients", "Counter0", "9");
  auto d = p.derive();
  EXPECT_EQ(d.keys(),
            (std::vector<std::string>{"General", "Final", "Other", "Mixer1", "Chute1",
                                      "WaterAdditionalSilo", "WaterAdditionalFlowmeter"}));
  // The chute is put between the mixer and the end: Mixer1 used to empty into Final and now
  // empties into Chute1, which takes over the sink Final.
  EXPECT_EQ(d.field("Mixer1", "sink"), R"("Chute1")");
  EXPECT_EQ(
      d.json("Chute1"),
      R"({"_name": "Chute1", "_type": "Chute", "sig_vibrator": "IORSH_DO_030", "sink": "Final"})");
  EXPECT_EQ(d.json("WaterAdditionalSilo"),
            R"({"_name": "WaterAdditionalSilo", "_type": "Silo", "sig_open": "IORSH_DO_031", )"
            R"("speed": 2, "sink": "WaterAdditionalFlowmeter"})");
  // With a pulse input the water runs from the silo through this meter into the mixer. The meter
  // counts pulses, so it has sig_pulse and pulse_coefficient where a flowmeter made from a scale
  // has sig_accum, offset and coefficient.
  EXPECT_EQ(d.json("WaterAdditionalFlowmeter"),
            R"({"_name": "WaterAdditionalFlowmeter", "_type": "Flowmeter", "sink": "Mixer1", )"
            R"("sig_pulse": "IORSH_DI_017", "pulse_coefficient": 0.5})");
  // These steps come last in the derivation, so their messages are the last three lines.
  std::vector<std::string> tail(d.log.end() - 3, d.log.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "DEBUG: creating chute of concrete and plugging it after Mixer1",
                "DEBUG: additional water found", "DEBUG: adding flowmeter for additional water"}));
  EXPECT_EQ(sources_of(p.sources(), "Chute1"), R"(["Mixer1"])");

  // The counterpart: without the pulse input there is no meter and the silo empties straight into
  // the mixer, and without the chute output the mixer empties into Final again. The counter
  // coefficients left in settings.ini have no effect by themselves.
  p.base.erase("BinaryInput_Signals", "I_WTRadditional")
      .erase("BinaryOutput_Signals", "O_ChuteOfConcreteVibration");
  d = p.derive();
  EXPECT_EQ(d.field("WaterAdditionalSilo", "sink"), R"("Mixer1")");
  EXPECT_EQ(d.s.find("WaterAdditionalFlowmeter"), nullptr);
  EXPECT_EQ(d.s.find("Chute1"), nullptr);
  EXPECT_EQ(d.field("Mixer1", "sink"), R"("Final")");
  EXPECT_EQ(d.log.back(), "DEBUG: additional water has no meter");
}

TEST(StructureFromBaseIni, NodeOrderOfAWholePlant) {
  // One of everything, to fix the order of the nodes across all the steps. Admixture and water
  // have no discharge output, so their bins and scales are missing from the list while their silos
  // stay, and their flowmeters follow after the silos of all the classes.
  Plant p;
  p.base.set("Structure", "Lifts", "1")
      .set("Structure", "Conveyers", "1")
      .set("Structure", "Reservoirs", "1");
  p.base.set("BinaryOutput_Signals", "O_Horn", "40")
      .set("BinaryOutput_Signals", "O_Semaphore", "41");
  p.base.set("Aggregate", "MoistureProbes", "1");
  analog(p.base, p.settings, "Moisture_Probe1", 10, 0, 1.0);
  analog(p.base, p.settings, "Thermometer1", 11, 0, 1.0);
  material(p.base, p.settings, "Aggregate", "AGG", 1, 1, 0, "20");
  material(p.base, p.settings, "Admixture", "ADM", 1, 2, 1, "");
  material(p.base, p.settings, "Cement", "CEM", 1, 3, 2, "21");
  material(p.base, p.settings, "Water", "WTR", 1, 4, 3, "");
  p.base.set("BinaryOutput_Signals", "O_ChuteOfConcreteVibration", "42")
      .set("BinaryOutput_Signals", "O_WTRadditional", "43")
      .set("BinaryInput_Signals", "I_WTRadditional", "8");
  // The additional water meter on input 8 reads Counter0, whereas input 17 in the test before
  // reads Counter1.
  p.settings.set("Counter_Coefficients", "Counter0", "1.0");
  EXPECT_EQ(p.derive().keys(), (std::vector<std::string>{"General",
                                                         "Final",
                                                         "Other",
                                                         "Mixer1",
                                                         "Lift1",
                                                         "Conveyer1",
                                                         "Reservoir1",
                                                         "TruckChangeHorn",
                                                         "Semaphore1",
                                                         "MoistureProbe1",
                                                         "Thermometer1",
                                                         "AggregateScale1",
                                                         "AggregateBin1",
                                                         "AggregateSilo1",
                                                         "AdmixtureSilo1",
                                                         "CementScale1",
                                                         "CementBin1",
                                                         "CementSilo1",
                                                         "WaterSilo1",
                                                         "AdmixtureFlowmeter1",
                                                         "WaterFlowmeter1",
                                                         "Chute1",
                                                         "WaterAdditionalSilo",
                                                         "WaterAdditionalFlowmeter"}));
  Map objs = p.sources();
  // Sources are listed in node order. Conveyer1 is not among them because it empties into the
  // lift, and the aggregate bin reaches the mixer through the conveyer and the lift.
  EXPECT_EQ(sources_of(objs, "Mixer1"),
            R"(["Lift1", "Reservoir1", "CementBin1", "AdmixtureFlowmeter1", "WaterFlowmeter1", )"
            R"("WaterAdditionalFlowmeter"])");
  EXPECT_EQ(sources_of(objs, "Conveyer1"), R"(["AggregateBin1"])");
}

TEST(StructureFromBaseIni, FailuresNameWhatIsMissingAndWhere) {
  // Each row breaks one thing in an otherwise valid minimal plant. The message has to contain
  // every string in `named`, usually the key and its section or the node concerned, and the path
  // of the file at fault, so that a user can find the place to correct.
  struct Case {
    const char* what;
    std::function<void(Plant&)> change;
    std::vector<std::string> named;  // besides the file
    const char* file;                // "base", "settings", "parameters" or "none"
  } cases[] = {
      {"no Structure", [](Plant& p) { p.base.erase("Structure"); }, {"Structure"}, "base"},
      {"no Lifts",
       [](Plant& p) { p.base.erase("Structure", "Lifts"); },
       {"Lifts", "Structure"},
       "base"},
      {"Mixers not a number",
       [](Plant& p) { p.base.set("Structure", "Mixers", "two"); },
       {"Mixers", "two"},
       "base"},
      {"no General", [](Plant& p) { p.base.erase("General"); }, {"General"}, "base"},
      {"no Scales", [](Plant& p) { p.base.erase("Water", "Scales"); }, {"Scales", "Water"}, "base"},
      {"no bin section",
       [](Plant& p) { p.base.set("Cement", "Bins", "1"); },
       {"Cement_Bin1"},
       "base"},
      {"no CorrespondingScale",
       [](Plant& p) { p.base.set("Cement", "Bins", "1").set("Cement_Bin1", "Silos", "1"); },
       {"Cement_Bin1", "CorrespondingScale"},
       "base"},
      {"no Silos of a bin",
       [](Plant& p) {
         // A bin must state its own number of silos. That differs from the count of the class,
         // which may be missing and is then taken from the bins.
         p.base.set("Cement", "Bins", "1").set("Cement_Bin1", "CorrespondingScale", "1");
       },
       {"Cement_Bin1", "Silos"},
       "base"},
      {"no HumidityProbes",
       [](Plant& p) { p.base.erase("Aggregate", "MoistureProbes"); },
       {"HumidityProbes", "Aggregate"},
       "base"},
      {"probe without signal",
       [](Plant& p) { p.base.set("Aggregate", "MoistureProbes", "1"); },
       {"Moisture_Probe1", "Humidity_Probe1", "MoistureProbe1"},
       "base"},
      {"signal not a number",
       [](Plant& p) { p.base.set("BinaryInput_Signals", "I_PC", "PC"); },
       {"I_PC", "BinaryInput_Signals"},
       "base"},
      {"calibration without settings.ini",
       [](Plant& p) {
         // Set directly instead of through analog(), as the calibration is never reached. No path
         // can be named here, so the message has to say that none was given.
         p.base.set("AnalogInput_Signals", "Consistency", "3");
         p.with_settings = false;
       },
       {"settings.ini (none given)", "AnalogInput_Offsets", "IORSH_AI_03", "Mixer1"},
       "none"},
      {"no coefficient",
       [](Plant& p) {
         p.base.set("AnalogInput_Signals", "Thermometer1", "3");
         // The offset is present and the coefficient section exists but is empty, which leaves
         // Coefficient3 as the one thing missing.
         p.settings.set("AnalogInput_Offsets", "Offset3", "0").section("AnalogInput_Coefficients");
       },
       {"Coefficient3", "IORSH_AI_03", "Thermometer1"},
       "settings"},
      {"silo of an output that does not exist",
       [](Plant& p) { p.base.set("BinaryOutput_Signals", "O_CEM1intoBin1", "3"); },
       {"CementSilo1", "O_CEM1intoBin1"},
       "base"},
      {"FastSilo not a number",
       [](Plant& p) {
         // A complete bin, so that the list is the sole error: "1,a" has a good first entry and
         // must still be refused as a whole.
         material(p.base, p.settings, "Cement", "CEM", 1, 1, 0, "2");
         p.base.set("Cement_Bin1", "FastSilo", "1,a");
       },
       {"Cement_Bin1", "FastSilo"},
       "base"},
      {"FastSilo names no silo",
       [](Plant& p) {
         // One silo exists, so the 1 in the list is good and the 4 leads to CementSilo4, which is
         // no node. The message names that node and the key that asked for it.
         material(p.base, p.settings, "Cement", "CEM", 1, 1, 0, "2");
         p.base.set("Cement_Bin1", "AerationSilo", "1, 4");
       },
       {"Cement_Bin1", "AerationSilo", "CementSilo4"},
       "base"},
      {"bin above 10",
       [](Plant& p) { p.base.set("Water", "Bins", "11"); },
       {"Water", "Bins", "11"},
       "base"},
      {"sink of a bin without discharge names no node",
       [](Plant& p) {
         // The bin has no discharge, so its sink has to be an existing node already while the
         // structure is derived. W2 stands for WaterBin2, and this plant has no water bins. A bin
         // that does discharge may name a missing node until the objects are built.
         material(p.base, p.settings, "Admixture", "ADM", 1, 1, 0, "");
         p.base.set("Admixture_Bin1", "Target", "W2");
       },
       {"AdmixtureBin1", "WaterBin2"},
       "base"},
      {"flowmeter without analog input",
       [](Plant& p) {
         // Removing the analog key leaves the scale without `sig`, and the flowmeter that is to
         // replace the bin has nothing to copy. On its own such a scale is accepted, as the second
         // aggregate scale in the test of scales shows.
         material(p.base, p.settings, "Water", "WTR", 1, 1, 0, "");
         p.base.erase("AnalogInput_Signals", "Water_Scale1");
       },
       {"WaterScale1", "sig", "WaterFlowmeter1"},
       "base"},
      {"chute without mixer",
       [](Plant& p) {
         // The chute is plugged in after Mixer1, so it needs that mixer to exist.
         p.base.set("Structure", "Mixers", "0")
             .set("BinaryOutput_Signals", "O_ChuteOfConcreteVibration", "1");
       },
       {"Mixer1", "O_ChuteOfConcreteVibration"},
       "base"},
      {"pulse input without counter",
       [](Plant& p) {
         // settings.ini is left empty here, so the counter section is missing; the message also
         // names the pulse input that needs it.
         p.base.set("BinaryOutput_Signals", "O_WTRadditional", "1")
             .set("BinaryInput_Signals", "I_WTRadditional", "3");
       },
       {"Counter_Coefficients", "IORSH_DI_003"},
       "settings"},
      {"parameter not a number",
       [](Plant& p) { p.params = "[Mixer]\nVolume=1,5\n"; },
       {"Mixer", "Volume"},
       "parameters"},
  };
  for (const auto& c : cases) {
    Plant p;
    c.change(p);
    std::string msg = p.failure();
    // For "none" the search string is empty and is found in every message, so that row checks just
    // its own strings.
    std::string file = std::string(c.file) == "none" ? "" : p.dir / (std::string(c.file) + ".ini");
    EXPECT_NE(msg.find(file), std::string::npos) << c.what << ": " << msg;
    for (const auto& n : c.named)
      EXPECT_NE(msg.find(n), std::string::npos) << c.what << ": " << msg;
  }

  Plant p;
  // Plant writes nothing until one of its methods is called, so the file is absent already; remove
  // then returns false and does not throw. The line states the condition of the test.
  std::filesystem::remove(p.dir / "base.ini");
  std::string msg;
  try {
    // Called directly and not through failure(), which would write the files first. The handler
    // takes KeyError alone: a missing base.ini shows up as a missing section, named together with
    // the path. If nothing is thrown, msg stays empty and both checks fail.
    structure::structure_from_base_ini_pre(p.dir / "base.ini", p.dir / "parameters.ini",
                                           std::nullopt);
  } catch (const KeyError& e) {
    msg = e.what();
  }
  EXPECT_NE(msg.find("BinaryOutput_Signals"), std::string::npos) << msg;
  EXPECT_NE(msg.find(p.dir / "base.ini"), std::string::npos) << msg;
}

TEST(StructureFromBaseIni, ObjectsNeedEveryNodeTheyName) {
  // Lifts discharge into Mixer1, which a plant without mixers lacks: the plain structure is
  // returned, the objects fail.
  Plant p;
  p.base.set("Structure", "Mixers", "0").set("Structure", "Lifts", "1");
  EXPECT_EQ(p.derive().field("Lift1", "sink"), R"("Mixer1")");
  std::string msg;
  try {
    p.sources();
  } catch (const KeyError& e) {
    msg = e.what();
  }
  // The message must lead from the file to the node and on to the name it could not resolve.
  for (const std::string& n : {p.dir / "base.ini", std::string("Lift1"), std::string("Mixer1")})
    EXPECT_NE(msg.find(n), std::string::npos) << msg;
  // A type without a constructor.
  Plant q;
  // The files have to be written by hand, since the library is called here without the helpers.
  // The smallest plant also has the nodes Other and Mixer1, and the factory below knows neither
  // type.
  q.write();
  EXPECT_THROW(structure::structure_from_base_ini(q.dir / "base.ini", q.dir / "parameters.ini",
                                                  q.dir / "settings.ini",
                                                  structure::plain_factory({"General", "Final"})),
               KeyError);
}

TEST(KoratoolStructureBase, AgreesWithTheLibrary) {
  Plant p;
  material(p.base, p.settings, "Water", "WTR", 1, 1, 0, "");
  p.base.set("BinaryOutput_Signals", "O_Mxr1on", "5");
  p.params = "[Mixer]\nVolume=2.0\n";
  // derive() also writes the three files that koratool reads below, so it has to run before the
  // tool does.
  Map lib = p.derive().s;
  const std::string k = KORATOOL_PATH;
  auto r = testutil::run({k, "structure", "base", p.dir / "base.ini", p.dir / "parameters.ini",
                          p.dir / "settings.ini"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared as text, so the tool must print the same nodes and fields in the same order as the
  // library, followed by one line break.
  EXPECT_EQ(r.out, to_json(lib) + "\n");

  r = testutil::run({k, "structure", "objects", "base", p.dir / "base.ini",
                     p.dir / "parameters.ini", p.dir / "settings.ini"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The objects form is read back, because it carries the `_sources` lists that the plain form
  // lacks.
  Map objs = parse_json(r.out).as_map();
  EXPECT_EQ(sources_of(objs, "WaterFlowmeter1"), R"(["WaterSilo1"])");
  EXPECT_EQ(sources_of(objs, "Final"), R"(["Mixer1"])");

  // Without settings.ini the scale's calibration is missing.
  r = testutil::run({k, "structure", "base", p.dir / "base.ini", p.dir / "parameters.ini"});
  EXPECT_EQ(r.status, 1);
  // On failure nothing may reach standard output, so that a caller who redirects it does not get
  // half a structure.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("AnalogInput_Offsets"), std::string::npos) << r.err;

  // Debug lines go to standard error with --verbose only.
  r = testutil::run({k, "--verbose", "structure", "base", p.dir / "base.ini",
                     p.dir / "parameters.ini", p.dir / "settings.ini"});
  EXPECT_NE(r.err.find("DEBUG: creating flowmeter to replace WaterBin1"), std::string::npos);
}

TEST(DemoPlant, StructureHjsonIsTheDerivedStructure) {
  // The files come from the source tree, not from a temporary directory, so this test guards the
  // demo plant itself.
  std::filesystem::path set = std::filesystem::path(KORA_SOURCE_DIR) / "demo" / "korasys" / "set";
  Map derived = structure::structure_from_base_ini_pre((set / "base.ini").string(),
                                                       (set / "parameters.ini").string(),
                                                       (set / "settings.ini").string());
  Map written = structure::structure_from_structure_hjson_pre((set / "structure.hjson").string());
  // The comparison covers the order of nodes and fields. A change to the demo's three ini files,
  // or to the derivation, that alters the result therefore needs the same change in
  // structure.hjson. Its layout is free, since both sides are written out again as JSON first.
  EXPECT_EQ(to_json(written), to_json(derived));
  // Every node it names exists.
  EXPECT_NO_THROW(structure::read_structure_from_hjson(
      (set / "structure.hjson").string(),
      structure::plain_factory(structure::derived_node_types())));
}
