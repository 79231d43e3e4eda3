// Deep merge, legacy parameters over node fields, and node objects with their sources.
#include <gtest/gtest.h>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/structure/legacy_params.h"
#include "koralib/structure/objects.h"
#include "koralib/utils/merge_deep.h"
#include "testutil.h"

using namespace koralib;
using testutil::TempDir;
using testutil::write_file;

namespace {

Map json_map(const std::string& text) { return parse_json(text).as_map(); }

// Drains expand_dict one leaf at a time and writes each as a JSON pair of path and value followed
// by ";", so one string comparison checks the order, the paths and the values. For {"b": 2.5} it
// gives [["b"], 2.5]; and for a map without leaves it gives no text at all.
std::string paths(const Map& d, utils::KeyPath prefix = {}) {
  auto s = utils::expand_dict(d, std::move(prefix));
  std::string out;
  utils::PathLeaf pl;
  while (s->next(pl)) {
    // The keys go into a List of their own, which keeps the path a nested list beside the value
    // instead of running both together.
    List path(pl.first.begin(), pl.first.end());
    out += to_json(List{Value(std::move(path)), pl.second}) + ";";
  }
  return out;
}

// A node class of a plant program: keeps its key and counts its loads.
class CountingNode : public structure::Node {
 public:
  // The key comes in through the constructor and shows up again as _loaded_as, which proves that
  // the factory was called with the node's own key.
  explicit CountingNode(std::string key) : key_(std::move(key)) {}
  void from_dict(const Map& d) override {
    d_ = d;
    // Set after the copy, so _loaded_as follows the node's own fields in the printed map; anything
    // that add_sources adds later comes after it.
    d_.set("_loaded_as", key_);
    ++loads;
  }
  Map& d() override { return d_; }
  const Map& d() const override { return d_; }
  // The copy constructor takes over the fields and the load count without calling from_dict. A
  // clone of a node loaded once therefore still has loads == 1, and a second load would show as 2.
  structure::NodePtr clone() const override { return std::make_unique<CountingNode>(*this); }
  int loads = 0;

 private:
  std::string key_;
  Map d_;
};

// Maps each _type to a function that builds a node from its key. A type outside these four, such
// as Horn, has no maker, and the failure cases below rely on that.
structure::ClsFactory counting_factory() {
  structure::ClsFactory f;
  for (const char* t : {"Silo", "Bin", "Scale", "Mixer"})
    f[t] = [](const std::string& k) { return std::make_unique<CountingNode>(k); };
  return f;
}

// Runs f and returns the message of the E it throws. An exception of another kind is not caught
// and fails the test by itself. When nothing is thrown, the fixed text holds none of the names the
// callers search for, so their checks fail visibly.
template <class E>
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

TEST(ExpandDict, LeavesWithTheirPaths) {
  // One branch for each kind of value: a scalar, an empty map, a list holding a map, a null and a
  // deeper map. The list and the null count as leaves and are not opened further; the empty map
  // "e" yields nothing.
  Map d = json_map(
      R"({"a": {"x": 1, "e": {}, "l": [1, {"in": 2}], "n": null, "deep": {"y": {"z": "t"}}},)"
      R"( "b": 2.5})");
  EXPECT_EQ(paths(d), R"([["a", "x"], 1];[["a", "l"], [1, {"in": 2}]];[["a", "n"], null];)"
                      R"([["a", "deep", "y", "z"], "t"];[["b"], 2.5];)");
  // The prefix stands before each path, so "k" becomes ["root", "k"]. It is passed by value, and
  // the caller's copy must still be intact after the call.
  utils::KeyPath prefix{"root"};
  EXPECT_EQ(paths(json_map(R"({"k": 1})"), prefix), R"([["root", "k"], 1];)");
  EXPECT_EQ(prefix, utils::KeyPath{"root"});
  EXPECT_EQ(paths(Map{}), "");
  // Nesting makes no difference: a map that holds only empty maps has no leaves either.
  EXPECT_EQ(paths(json_map(R"({"e": {"f": {}}})")), "");
}

TEST(MergeDeep, Cases) {
  // Inputs are merged from left to right and the result is compared as text, so key order counts
  // as well. Maps are joined key by key while a list is replaced whole: [1, 2] followed by [3]
  // gives [3]. Empty maps such as "y" and "m" leave no trace, but a null is a value and overwrites
  // the earlier 1.
  struct Case {
    std::vector<const char*> inputs;
    const char* merged;
  } cases[] = {
      {{R"({"a": {"x": 1, "y": {}}})", R"({"a": {"z": 2}})"}, R"({"a": {"x": 1, "z": 2}})"},
      {{R"({"a": {"l": [1, 2]}})", R"({"a": {"l": [3]}})"}, R"({"a": {"l": [3]}})"},
      {{}, "{}"},
      // Overwritten keys keep their first position; new keys follow.
      {{R"({"n": {"a": 1, "b": 2}, "m": {}})", R"({"n": {"c": 3, "a": null}})"},
       R"({"n": {"a": null, "b": 2, "c": 3}})"},
      {{R"({"a": 1})", R"({"b": 2})", R"({"a": 3})"}, R"({"a": 3, "b": 2})"},
      // A leaf and a map at one path: the later one wins whole.
      {{R"({"a": 1})", R"({"a": {"b": 2}})"}, R"({"a": {"b": 2}})"},
      {{R"({"a": {"b": 2}})", R"({"a": 1})"}, R"({"a": 1})"},
  };
  for (const auto& c : cases) {
    std::vector<Map> maps;
    for (const char* in : c.inputs) maps.push_back(json_map(in));
    // A full copy, compared after the merge to show that the inputs were only read.
    std::vector<Map> before = maps;
    std::vector<const Map*> ptrs;
    // The pointers are taken only once maps is complete, because a later push_back could move the
    // elements and leave the pointers dangling.
    for (const auto& m : maps) ptrs.push_back(&m);
    EXPECT_EQ(to_json(utils::merge_deep(ptrs)), c.merged) << c.merged;
    EXPECT_EQ(maps, before);
  }
  // The two-map overload has to join nested maps in the same way as the list form.
  Map a = json_map(R"({"n": {"x": 1}})"), b = json_map(R"({"n": {"y": 2}})");
  EXPECT_EQ(to_json(utils::merge_deep(a, b)), R"({"n": {"x": 1, "y": 2}})");
}

TEST(FromLegacyParams, RowsUnitsAndValues) {
  // WaterFlowmeter1 borrows both the parameters of WaterScale1 and the field row of type Scale,
  // which is why it gets a tolerance. CementFlowmeter1 has a null _params_from_type and is read by
  // its own Flowmeter row, where Tolerance has no field, so its 9 is dropped.
  Map stru = json_map(R"({
    "WaterFlowmeter1": {"_name": "WaterFlowmeter1", "_type": "Flowmeter",
                        "_params_from_k": "WaterScale1", "_params_from_type": "Scale"},
    "CementFlowmeter1": {"_type": "Flowmeter", "_params_from_k": "", "_params_from_type": null},
    "Conveyer1": {"_type": "Conveyer"}, "General": {"_type": "General"},
    "Lift1": {"_type": "Lift"}, "NoType": {},
    "Mixer1": {"_type": "Mixer"},
    "CementSilo1": {"_type": "Silo"},
    "CementSilo2": {"_type": "Silo"}})");
  // Null parameters are left out and zeros are kept: Mixer1 gets autostop_timeout 0 but nothing
  // for Horn_Duration. Conveyer1, General and NoType have parameters here and still do not appear
  // in the result. CementSilo2 does not either, since its one parameter matches no field.
  Map params = json_map(R"({
    "WaterScale1": {"Range": 500, "Quiet_Duration": 2.5, "Tolerance_Zero": 0, "Tolerance": 3},
    "CementFlowmeter1": {"Range": 1000, "Tolerance": 9},
    "Conveyer1": {"Volume": 1}, "General": {"Range": 1}, "NoType": {"Range": 1},
    "Lift1": {"Check_Duration12": null, "Coming_Down_Delay": 4},
    "Mixer1": {"Volume": 1.5, "Idle_Duration": 0, "Horn_Duration": null},
    "CementSilo1": {"HumidityProbe_Number": 2, "Thermometer_Number": 0, "Batch_Fine": 20.0},
    "CementSilo2": {"Unknown": 1}})");
  // Each node that is kept ends with both probe fields, also where its type has no probe numbers.
  // For CementSilo1, number 2 becomes "MoistureProbe2" and number 0 becomes null.
  EXPECT_EQ(
      to_json(structure::from_legacy_params(stru, params)),
      R"({"WaterFlowmeter1": {"range": 500, "steadying_duration": 2.5, "empty_threshold": 0, )"
      R"("tolerance": 3, "moisture_probe": null, "thermometer": null}, )"
      R"("CementFlowmeter1": {"range": 1000, "moisture_probe": null, "thermometer": null}, )"
      R"("Lift1": {"coming_down_delay": 4, "moisture_probe": null, "thermometer": null}, )"
      R"("Mixer1": {"volume": 1.5, "autostop_timeout": 0, "moisture_probe": null, )"
      R"("thermometer": null}, )"
      R"("CementSilo1": {"_moisture_probe_number": 2, "_thermometer_number": 0, )"
      R"("fine_dosing_threshold": 20.0, "moisture_probe": "MoistureProbe2", )"
      R"("thermometer": null}})");
}

TEST(LegacyParamsMap, RowsThatDiffer) {
  // Collects the field names of a row in table order. It dereferences the row without a check, so
  // it may only be called for types that have one; Conveyer is therefore tested on the pointer
  // itself.
  auto fields = [](const char* type) {
    std::vector<std::string> out;
    for (const auto& [field, key] : *structure::legacy_params_row(type)) out.push_back(field);
    return out;
  };
  EXPECT_EQ(fields("Lift").front(), "duration_0_1_limit");
  EXPECT_EQ(fields("LiftedMixer").size(), 15u);
  EXPECT_EQ(fields("LiftedMixer")[10], "duration_0_1");
  // Flowmeter has one field fewer than Scale, in line with the Tolerance that the previous test
  // sees dropped for a Flowmeter.
  EXPECT_EQ(fields("Flowmeter").size() + 1, fields("Scale").size());
  // Compares field names and their order only; the legacy keys behind them are not looked at here.
  EXPECT_EQ(fields("FlowSilo"), fields("Silo"));
  EXPECT_EQ(structure::legacy_params_row("Conveyer"), nullptr);
  // Pins the number of rows, so adding or removing a type means changing this figure too.
  EXPECT_EQ(structure::legacy_params_map().size(), 9u);
}

TEST(FillProbes, NumbersToProbeKeys) {
  // The float 2.0 must give "MoistureProbe2", without a decimal part in the name. A zero, a null
  // and a missing number all lead to a null probe, and the number fields themselves stay in place.
  Map in = json_map(R"({
    "A": {"_moisture_probe_number": 2.0, "_thermometer_number": 3, "x": 1},
    "B": {"_moisture_probe_number": 0, "_thermometer_number": null},
    "C": {}})");
  Map before = in;
  EXPECT_EQ(to_json(structure::_fill_probes(in)),
            R"({"A": {"_moisture_probe_number": 2.0, "_thermometer_number": 3, "x": 1, )"
            R"("moisture_probe": "MoistureProbe2", "thermometer": "Thermometer3"}, )"
            R"("B": {"_moisture_probe_number": 0, "_thermometer_number": null, )"
            R"("moisture_probe": null, "thermometer": null}, )"
            R"("C": {"moisture_probe": null, "thermometer": null}})");
  EXPECT_EQ(in, before);
  // A number given as text is refused, not converted.
  EXPECT_THROW(structure::_fill_probes(json_map(R"({"A": {"_thermometer_number": "2"}})")),
               TypeError);
}

TEST(InstancesFromDicts, ObjectsInOrderOrAFailure) {
  // Mixer1 and Scale1 are named as targets but not defined. Loading still succeeds, because
  // targets are looked up only later, in add_sources.
  Map dicts = json_map(R"({"Silo1": {"_type": "Silo", "sink": "Bin1"},
                           "Bin1": {"_type": "Bin", "sink": "Mixer1", "scale": "Scale1"}})");
  auto objs = structure::instances_from_dicts(dicts, counting_factory());
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(
      to_json(objs.to_map()),
      R"({"Silo1": {"_type": "Silo", "sink": "Bin1", "_loaded_as": "Silo1"}, )"
      R"("Bin1": {"_type": "Bin", "sink": "Mixer1", "scale": "Scale1", "_loaded_as": "Bin1"}})");
  // The collection hands out the base class, so the cast is needed to reach the counter. Exactly
  // one from_dict call per node is expected.
  EXPECT_EQ(dynamic_cast<CountingNode*>(objs.find("Bin1"))->loads, 1);

  // Each entry pairs a faulty input with the words its message must contain, so that a reader of
  // the error can find the node. The faults are a missing _type, an unknown type, a node that is
  // no map and a _type that is no string.
  struct Case {
    const char* dicts;
    std::vector<std::string> named;
  } bad[] = {
      {R"({"Silo1": {"_type": "Silo"}, "Odd1": {"sink": "x"}})", {"Odd1", "_type"}},
      {R"({"Silo1": {"_type": "Silo"}, "Horn1": {"_type": "Horn"}})", {"Horn1", "Horn"}},
      {R"({"Silo1": {"_type": "Silo"}, "Bad": 3})", {"Bad"}},
      {R"({"Silo1": {"_type": 3}})", {"Silo1", "_type"}},
  };
  for (const auto& c : bad) {
    std::string msg = failure_of<KoraError>(
        [&] { structure::instances_from_dicts(json_map(c.dicts), counting_factory()); });
    for (const auto& n : c.named) EXPECT_NE(msg.find(n), std::string::npos) << msg;
  }
}

TEST(AddSources, SinksThenScalesOnACopy) {
  // Bin1 stands before Bin2 and has Scale1 as its scale, while Bin2 has it as its sink. The
  // expected order Bin2, Bin1 shows that all sinks are handled before any scale. Mixer1 starts
  // with a source of its own, which is kept in front of the new one, and the null sink of Scale1
  // adds nothing.
  Map dicts = json_map(R"({
    "Silo1": {"_type": "Silo", "sink": "Bin1"},
    "Bin1": {"_type": "Bin", "sink": "Mixer1", "scale": "Scale1"},
    "Scale1": {"_type": "Scale", "sink": null},
    "Bin2": {"_type": "Bin", "sink": "Scale1", "scale": ""},
    "Mixer1": {"_type": "Mixer", "_sources": ["Old"]}})");
  auto objs = structure::instances_from_dicts(dicts, counting_factory());
  Map before = objs.to_map();
  auto with = structure::add_sources(objs);
  EXPECT_EQ(objs.to_map(), before);
  Map m = with.to_map();
  // A node that nothing leads to gets no _sources field at all, not an empty list.
  EXPECT_EQ(m.at("Silo1").get("_sources"), nullptr);
  EXPECT_EQ(to_json(*m.at("Bin1").get("_sources")), R"(["Silo1"])");
  EXPECT_EQ(to_json(*m.at("Mixer1").get("_sources")), R"(["Old", "Bin1"])");
  // A node that is both a sink and a scale: its sink sources first.
  EXPECT_EQ(to_json(*m.at("Scale1").get("_sources")), R"(["Bin2", "Bin1"])");
  // The copy shares nothing with the original.
  with.find("Bin1")->d().set("sink", "Elsewhere");
  EXPECT_EQ(to_json(objs.find("Bin1")->d().at("sink")), R"("Mixer1")");
  // Still one load: the copy came from clone, not from reading the fields again.
  EXPECT_EQ(dynamic_cast<CountingNode*>(with.find("Bin1"))->loads, 1);

  for (const char* bad : {R"({"Silo1": {"_type": "Silo", "sink": "Bin9"}})",
                          R"({"Silo1": {"_type": "Silo", "scale": "Bin9"}})"}) {
    // Built outside failure_of, so that only the KeyError of add_sources can supply the message.
    // It has to name both the node and the target it could not find.
    auto o = structure::instances_from_dicts(json_map(bad), counting_factory());
    std::string msg = failure_of<KeyError>([&] { structure::add_sources(o); });
    EXPECT_NE(msg.find("Silo1"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Bin9"), std::string::npos) << msg;
  }
}

TEST(ReadStructureFromHjson, ObjectsWithSources) {
  TempDir d;
  // Mixes Hjson forms: a comment, members separated by line ends, and unquoted strings. An
  // unquoted string runs to the end of its line, so values inside one-line braces need their
  // quotes.
  write_file(d / "structure.hjson",
             "# plant\n{\n  Silo1: {_type: \"Silo\", sink: \"Bin1\"}\n"
             "  Bin1: {\n    _type: Bin\n    sink: Mixer1\n  }\n  Mixer1: {_type: \"Mixer\"}\n}\n");
  auto objs = structure::read_structure_from_hjson(d / "structure.hjson", counting_factory());
  EXPECT_EQ(
      to_json(objs.to_map()),
      R"({"Silo1": {"_type": "Silo", "sink": "Bin1", "_loaded_as": "Silo1"}, )"
      R"("Bin1": {"_type": "Bin", "sink": "Mixer1", "_loaded_as": "Bin1", "_sources": ["Silo1"]}, )"
      R"("Mixer1": {"_type": "Mixer", "_loaded_as": "Mixer1", "_sources": ["Bin1"]}})");

  write_file(d / "bad.hjson", "{Silo1: {_type: \"Silo\", sink: \"Bin7\"}}\n");
  std::string msg = failure_of<KeyError>(
      [&] { structure::read_structure_from_hjson(d / "bad.hjson", counting_factory()); });
  // The reader has to add the file path to the message, next to the node and its missing target.
  for (const std::string& n : {d / "bad.hjson", std::string("Silo1"), std::string("Bin7")})
    EXPECT_NE(msg.find(n), std::string::npos) << msg;
  EXPECT_THROW(structure::read_structure_from_hjson(d / "missing.hjson", counting_factory()),
               IoError);
}

TEST(KoratoolStructureObjects, Hjson) {
  TempDir d;
  // The command takes types that no factory here knows, such as AnyTypeAtAll, and prints the
  // fields without a _loaded_as. Only _sources is added.
  write_file(d / "structure.hjson",
             "{\n  Silo1: {_type: \"Silo\", sink: \"Bin1\", sig_open: \"IORSH_DO_001\"}\n"
             "  Bin1: {_type: \"AnyTypeAtAll\", sink: null}\n}\n");
  auto r = testutil::run({KORATOOL_PATH, "structure", "objects", "hjson", d / "structure.hjson"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"Silo1": {"_type": "Silo", "sink": "Bin1", "sig_open": "IORSH_DO_001"}, )"
                   R"("Bin1": {"_type": "AnyTypeAtAll", "sink": null, "_sources": ["Silo1"]}})"
                   "\n");
  write_file(d / "untyped.hjson", "{Silo1: {sink: \"Bin1\"}}\n");
  r = testutil::run({KORATOOL_PATH, "structure", "objects", "hjson", d / "untyped.hjson"});
  // On failure the exit status is 1 and standard output stays empty, so a program reading it never
  // gets half a result; the reason goes to standard error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Silo1 has no field _type"), std::string::npos) << r.err;
  // The plain reading is not taken for the objects command, nor the other way round.
  r = testutil::run({KORATOOL_PATH, "structure", "hjson", d / "untyped.hjson"});
  // The plain reading does not ask for _type and prints the same file as it stands, without
  // sources.
  EXPECT_EQ(r.out, R"({"Silo1": {"sink": "Bin1"}})"
                   "\n");
}
