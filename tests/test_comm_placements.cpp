/*
 * These tests check how unit names, placements and parameters pass between in-memory maps and INI
 * files that hold two naming styles: legacy sections such as "Cement_Bin2_Silo3" and new-style
 * ones such as "CementSilo3". The name helpers come first, since the readers and writers tested
 * later need the same split of a name into material, kind and number. A silo-to-bin map links the
 * two styles, so the tests run the readers with a matching map, a differing one and none. The
 * write tests work on files in a temporary directory, compare the whole text and then read it
 * back. The last test drives the same paths through the koratool program.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "koralib/comm/parameters.h"
#include "koralib/comm/placements.h"
#include "koralib/comm/units.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::comm;
using koralib::utils::SiloToBin;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

using testutil::error_of;

namespace {

// The order is material, silo, bin: cement silo 3 empties into bin 2, which confirms the legacy
// section "Cement_Bin2_Silo3" and contradicts "Cement_Bin1_Silo3".
const SiloToBin CEMENT3_IN_BIN2 = {{"Cement", 3, 2}};

}  // namespace

// Unit numbers are accepted up to 20: "AggregateScale20" gives 20 from both index functions.
// Beyond that the two differ: for "CementSilo21" get_index still yields the last digit, 1, while
// unit_index yields nothing. "CementSilo30" yields nothing from either, and a leading zero is
// dropped, so "CementSilo03" is 3.
TEST(UnitNames, IndexTypeAndMaterial) {
  struct Case {
    std::optional<std::string> name;
    std::optional<int64_t> index, unit_index;
    // The two are independent: "AdditionBin1" has a node type but no material, "General" has
    // neither, and for "Lift1", "Mixer" and "Miscellaneous" the same word serves as both.
    std::optional<std::string> node_type, material;
  } cases[] = {
      {"CementSilo12", 12, 12, "Silo", "Cement"},
      {"CementSilo2", 2, 2, "Silo", "Cement"},
      {"CementSilo21", 1, std::nullopt, "Silo", "Cement"},
      {"CementSilo30", std::nullopt, std::nullopt, "Silo", "Cement"},
      {"CementSilo03", 3, 3, "Silo", "Cement"},
      {"CementBin1", 1, 1, "Bin", "Cement"},
      {"AggregateScale20", 20, 20, "Scale", "Aggregate"},
      {"AdditionBin1", 1, 1, "Bin", std::nullopt},
      {"Lift1", 1, 1, "Lift", "Lift"},
      {"Mixer", std::nullopt, std::nullopt, "Mixer", "Mixer"},
      {"Miscellaneous", std::nullopt, std::nullopt, "Miscellaneous", "Miscellaneous"},
      {"General", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_index(c.name), c.index) << *c.name;
    EXPECT_EQ(unit_index(*c.name), c.unit_index) << *c.name;
    EXPECT_EQ(get_node_type(*c.name), c.node_type) << *c.name;
    EXPECT_EQ(get_material(*c.name), c.material) << *c.name;
  }
  // A missing name is passed through as a missing index, so callers need not test the optional
  // first.
  EXPECT_EQ(get_index(std::nullopt), std::nullopt);
}

// A unit has three possible outcomes here: a legacy section name, nullopt when it simply has none,
// or an error when its name cannot be placed at all. Callers have to tell the last two apart,
// because nullopt still lets the unit be written under its own section.
TEST(CalcLegacySection, ByNodeType) {
  struct Case {
    const char* unit;
    std::optional<std::string> section;
  } cases[] = {
      {"CementBin1", "Cement_Bin1"},
      {"AggregateScale2", "Aggregate_Scale2"},
      {"CementSilo3", "Cement_Bin2_Silo3"},
      {"CementSilo4", std::nullopt},
      {"Lift2", "Lift"},
      {"Mixer1", "Mixer"},
      {"Miscellaneous", "Miscellaneous"},
      {"Hopper", std::nullopt},
      // A silo without a number is in no map: its own section only.
      {"WaterAdditionalSilo", std::nullopt},
      {"CementSilo", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calc_legacy_section(c.unit, CEMENT3_IN_BIN2), c.section) << c.unit;
  // The bin number in a legacy silo section comes from the map alone, so with an empty map even
  // silo 3 has no legacy name.
  EXPECT_EQ(calc_legacy_section("CementSilo3", {}), std::nullopt);
  // These names throw instead of giving nullopt: "AdditionBin1" has no material, and the other
  // three carry numbers above 20. The message has to contain the unit so that the bad entry can be
  // found.
  for (const char* unit : {"AdditionBin1", "CementBin21", "CementSilo30", "AggregateScale30"}) {
    std::string e = error_of([&] { calc_legacy_section(unit, CEMENT3_IN_BIN2); });
    EXPECT_NE(e.find(unit), std::string::npos) << e;
  }
}

TEST(LegacySectionName, PatternAndSplit) {
  EXPECT_TRUE(is_legacy_section("Cement_Bin2_Silo3"));
  // The pattern test is loose: "_Bin" followed later by "_Silo" is enough, whatever letters come
  // after them. A name can therefore count as legacy and still fail to split.
  EXPECT_TRUE(is_legacy_section("x_Binny_Silos"));
  // Order matters: the bin part has to stand before the silo part, and both have to be there.
  EXPECT_FALSE(is_legacy_section("Cement_Silo3_Bin2"));
  EXPECT_FALSE(is_legacy_section("Aggregate_Bin1"));
  EXPECT_FALSE(is_legacy_section("CementSilo3"));
  // Both numbers are read as integers, so "Bin02" and "Silo03" give 2 and 3. Differently written
  // sections can therefore mean the same unit.
  LegacySection ls = split_legacy_section("Cement_Bin02_Silo03");
  EXPECT_EQ(ls.material, "Cement");
  EXPECT_EQ(ls.bin, 2);
  EXPECT_EQ(ls.silo, 3);
  // Splitting is stricter than the pattern: it wants digits after both words and nothing after the
  // silo number.
  for (const char* bad : {"Cement_Bin2_Silo3_Old", "Cement_Bins_Silos", "_Bin_Silo"})
    EXPECT_THROW(split_legacy_section(bad), FormatError) << bad;
}

TEST(IniGetEmptyToNone, Cases) {
  configparser::KoraConfigParser cp;
  // "Blank" holds three spaces, which the parser trims away, so it reaches the helper as an empty
  // value just as "Empty" does.
  cp.read_string("[DEFAULT]\nShown=d\n[S]\nName=CEM I\nEmpty=\nBlank=   \n", "t.ini");
  EXPECT_EQ(ini_get_empty_to_none(cp, "S", "Name"), "CEM I");
  // A key found in [DEFAULT] counts as present in the section.
  EXPECT_EQ(ini_get_empty_to_none(cp, "S", "Shown"), "d");
  for (const char* key : {"Empty", "Blank", "Missing"})
    EXPECT_EQ(ini_get_empty_to_none(cp, "S", key), std::nullopt) << key;
  // A missing section is treated like a missing key and raises no KeyError.
  EXPECT_EQ(ini_get_empty_to_none(cp, "Nope", "Name"), std::nullopt);
}

TEST(PlacementsRead, BothGenerations) {
  TempDir d;
  std::string fn = d / "placemnt.ini";
  // Silo 3 is described twice with different values, so the result shows which section was used.
  // [General] has a blank name and a minor number that is not a number, to show that both become
  // null without failing the read.
  write_file(fn,
             "[Cement_Bin2_Silo3]\nName=CEM II\nSilo_Minor=4\n\n"
             "[CementSilo1]\nName=CEM I\nSilo_Minor= 2\nType=Addition\n\n"
             "[CementSilo3]\nName=new style\nLongName=long\n\n"
             "[General]\nName=  \nSilo_Minor=x\nSubstitution=1\n");
  // "type" comes from the unit name, here "Cement", while the file's "Type=" key fills "subtype",
  // here "Addition". Mixing up the two would break the round trip through the writer.
  const char* cem1 = R"("CementSilo1": {"type": "Cement", "subtype": "Addition", "name": "CEM I", )"
                     R"("name_long": null, "silo_minor": 2, "substitution": null})";
  const char* general =
      R"("General": {"type": null, "subtype": null, "name": null, "name_long": null, )"
      R"("silo_minor": null, "substitution": 1})";
  // With a map that confirms bin 2, the legacy section wins for silo 3, and it wins whole:
  // "name_long" is null although the new-style section has "LongName=long". The entry still stands
  // between CementSilo1 and General, where the new-style section is in the file.
  EXPECT_EQ(to_json(placements_from_ini_f(fn, CEMENT3_IN_BIN2)),
            std::string("{") + cem1 +
                R"(, "CementSilo3": {"type": "Cement", "subtype": null, "name": "CEM II", )"
                R"("name_long": null, "silo_minor": 4, "substitution": null}, )" +
                general + "}");
  const std::string new_style_only =
      std::string("{") + cem1 +
      R"(, "CementSilo3": {"type": "Cement", "subtype": null, "name": "new style", )"
      R"("name_long": "long", "silo_minor": null, "substitution": null}, )" +
      general + "}";
  // A map that puts silo 3 into bin 1 does not confirm the legacy section, which is then skipped,
  // and the new-style section supplies the entry. Passing no map has the same effect.
  EXPECT_EQ(to_json(placements_from_ini_f(fn, {{"Cement", 3, 1}})), new_style_only);
  EXPECT_EQ(to_json(placements_from_ini_f(fn)), new_style_only);
  EXPECT_TRUE(placements_from_ini_f(d / "missing.ini", CEMENT3_IN_BIN2).empty());

  // Two legacy sections of one unit: the later one in the file wins.
  write_file(fn, "[Cement_Bin2_Silo3]\nName=first\n[Cement_Bin02_Silo03]\nName=second\n");
  // The parser sees two distinct section names here and reports no duplicate. Both split to bin 2
  // and silo 3, so they meet only when the unit name is formed.
  EXPECT_EQ(placements_from_ini_f(fn, CEMENT3_IN_BIN2).at("CementSilo3").as_map().at("name"),
            Value("second"));
}

// Without a map the placement reader passes over legacy-looking sections without splitting them,
// so a malformed name does no harm and the result is empty. With a map it has to split them, and
// the failure names both the section and the file.
TEST(PlacementsRead, BadLegacyNamesFailOnlyWithAMap) {
  TempDir d;
  std::string fn = d / "placemnt.ini";
  for (const char* s : {"Cement_Bin2_Silo3_Old", "Cement_Bins_Silos"}) {
    write_file(fn, std::string("[") + s + "]\nName=x\n");
    std::string e = error_of([&] { placements_from_ini_f(fn, CEMENT3_IN_BIN2); });
    EXPECT_NE(e.find(s), std::string::npos) << e;
    EXPECT_NE(e.find(fn), std::string::npos) << e;
    EXPECT_EQ(to_json(placements_from_ini_f(fn)), "{}");
  }
}

TEST(PlacementsWrite, BothGenerationsAndBack) {
  TempDir d;
  std::string fn = d / "placemnt.ini";
  // The old section is there to show that a write replaces the content: "[Old]" does not appear in
  // the expected text below.
  write_file(fn, "[Old]\nx=1\n");
  // Silo 3 leaves out "subtype" and "name_long", which are optional and are written as empty
  // values. The aggregate silo has no entry in the map and so gets no legacy section.
  Map placements{
      {"CementSilo3",
       Map{{"type", "Cement"}, {"name", "CEM II"}, {"silo_minor", 1}, {"substitution", None{}}}},
      {"AggregateSilo2", Map{{"type", "Aggregate"},
                             {"subtype", "Aggregate"},
                             {"name", "0/4"},
                             {"name_long", "sand"},
                             {"silo_minor", None{}},
                             {"substitution", 2}}},
  };
  placements_to_ini_f(placements, fn, CEMENT3_IN_BIN2, Map{{"CEM II", "Cement"}});
  // Silo 3 is written twice with the same values, the legacy section first, so that readers of
  // either style find it. The material type has no key of its own: it survives in the section
  // name, and "Type=" carries the subtype.
  EXPECT_EQ(read_file(fn),
            "[Cement_Bin2_Silo3]\nName=CEM II\nLongName=\nType=\nSilo_Minor=1\nSubstitution=\n\n"
            "[CementSilo3]\nName=CEM II\nLongName=\nType=\nSilo_Minor=1\nSubstitution=\n\n"
            "[AggregateSilo2]\nName=0/4\nLongName=sand\nType=Aggregate\nSilo_Minor=\n"
            "Substitution=2\n\n");
  EXPECT_EQ(to_json(placements_from_ini_f(fn, CEMENT3_IN_BIN2)),
            R"({"CementSilo3": {"type": "Cement", "subtype": null, "name": "CEM II", )"
            R"("name_long": null, "silo_minor": 1, "substitution": null}, )"
            R"("AggregateSilo2": {"type": "Aggregate", "subtype": "Aggregate", "name": "0/4", )"
            R"("name_long": "sand", "silo_minor": null, "substitution": 2}})");
}

TEST(PlacementsWrite, RefusalsLeaveTheFileWhole) {
  TempDir d;
  std::string fn = d / "placemnt.ini";
  const std::string old = "[CementSilo1]\nName=old\n\n";
  // Builds a complete, valid entry, then applies the given values and finally drops one key. Each
  // case is thus a single step away from valid, and the refusal can be traced to that step.
  auto entry = [](std::initializer_list<Map::Entry> drop_or_set, const char* drop = nullptr) {
    Map e{{"type", "Cement"}, {"name", "n"}, {"silo_minor", 1}, {"substitution", 0}};
    for (const auto& [k, v] : drop_or_set) e.set(k, v);
    if (drop) e.erase(drop);
    return e;
  };
  struct Case {
    const char* unit;
    Map entry;
    // Text the error has to contain. For the entry with type "Ce]ment" it is "Ce]mentSilo1",
    // because the section name is built from the entry's type and the unit's kind and number, not
    // copied from the map key.
    const char* says;
  } cases[] = {
      {"CementSilo1", entry({}, "type"), "type"},
      {"CementSilo1", entry({}, "silo_minor"), "silo_minor"},
      {"CementSilo1", entry({}, "substitution"), "substitution"},
      {"CementSilo1", entry({{"type", None{}}}), "no material type"},
      {"General", entry({}), "General"},
      {"CementSilo21", entry({}), "CementSilo21"},
      {"CementSilo30", entry({}), "CementSilo30"},
      {"CementSilo1", entry({{"type", "Ce]ment"}}), "Ce]mentSilo1"},
      // Its section would look like a legacy one that does not split: the file unreadable.
      {"CementSilo1", entry({{"type", "A_Bin1_Silo"}}), "A_Bin1_SiloSilo1"},
      {"CementSilo1", entry({{"name", List{}}}), "list"},
  };
  for (const auto& c : cases) {
    write_file(fn, old);
    // The valid silo comes first, so a writer that put out sections as it went would already have
    // changed the file when the second entry failed. All entries have to be checked before the
    // file is touched.
    Map placements{{"CementSilo2", entry({})}, {c.unit, c.entry}};
    std::string e = error_of([&] { placements_to_ini_f(placements, fn, {}); });
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    EXPECT_EQ(read_file(fn), old) << c.unit;
  }
}

TEST(ParametersRead, BothGenerations) {
  TempDir d;
  std::string fn = d / "parameters.ini";
  // [Lift] and [Lift1] both describe Lift1 with different delays, and [DEFAULT] adds a key that
  // has to show up in every unit.
  write_file(fn,
             "[DEFAULT]\nShared=1\n[General]\nChanges=3\n[Lift]\nDelay=5\n[Mixer]\nWeight=1.50\n"
             "[Aggregate_Bin1]\nDelay=\n[Cement_Bin2_Silo3]\nA=-2\n[Miscellaneous]\nB=1.0e-3\n"
             "[Cement_Scale2]\nC=.5\n[Lift1]\nDelay=6\n");
  Map p = parameters_from_ini_f(fn, CEMENT3_IN_BIN2);
  // For parameters the new-style section wins, the reverse of placements read with a map: Lift1
  // has delay 6, yet keeps the first place that [Lift] gave it. [General] is left out because it
  // holds the change counter and no unit. Numbers are typed on the way in, so "1.50" becomes 1.5,
  // ".5" becomes 0.5 and an empty value becomes null.
  EXPECT_EQ(
      to_json(p),
      R"({"Lift1": {"Delay": 6, "Shared": 1}, "Mixer1": {"Weight": 1.5, "Shared": 1}, )"
      R"("AggregateBin1": {"Delay": null, "Shared": 1}, "CementSilo3": {"A": -2, "Shared": 1}, )"
      R"("Miscellaneous": {"B": 0.001, "Shared": 1}, "CementScale2": {"C": 0.5, "Shared": 1}})");
  // A map that names another bin drops the legacy silo section, but with no map at all the section
  // is accepted unconfirmed. The placement reader does the opposite in the second case and skips
  // it.
  EXPECT_FALSE(parameters_from_ini_f(fn, {{"Cement", 3, 1}}).contains("CementSilo3"));
  EXPECT_TRUE(parameters_from_ini_f(fn).contains("CementSilo3"));
  EXPECT_TRUE(parameters_from_ini_f(d / "missing.ini", CEMENT3_IN_BIN2).empty());
}

// Very many sections, and a section of very many keys, read whole; each name was once looked
// for among all before it, which made such a file take minutes.
TEST(ParametersRead, VeryManySectionsAndKeys) {
  const int n = 30000;
  TempDir d;
  std::string text = "[Mixer]\n";
  for (int i = 0; i < n; ++i) text += "P" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  // These units have no legacy form, so every section stands for itself, and together with the
  // mixer they make n + 1 units.
  for (int i = 0; i < n; ++i) text += "[Unit" + std::to_string(i) + "]\nSilo_Minor=1\n";
  write_file(d / "many.ini", text);
  Map p = parameters_from_ini_f(d / "many.ini");
  ASSERT_EQ(p.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(p.at("Mixer1").as_map().size(), static_cast<size_t>(n));
  EXPECT_EQ(p.at("Mixer1").as_map().at("P7"), Value(7));
  // The placement reader makes an entry for [Mixer] too, although none of its keys is a placement
  // key, hence the same n + 1.
  EXPECT_EQ(placements_from_ini_f(d / "many.ini").size(), static_cast<size_t>(n + 1));
}

TEST(ParametersRead, FailuresFailTheWholeRead) {
  TempDir d;
  std::string fn = d / "parameters.ini";
  // The number format is narrow: a decimal comma is refused, and so is "1e5", although "1.0e-3"
  // with its decimal point is read in the test above.
  for (const char* bad : {"abc", "1,5", "1e5", "1.2.3", "nan"}) {
    // The good key comes first to show that nothing read before the bad one is returned. The error
    // has to lead the user to the spot by file, section, key and quoted value.
    write_file(fn, std::string("[Lift]\nGood=1\nBad=") + bad + "\n");
    std::string e = error_of([&] { parameters_from_ini_f(fn); });
    for (const std::string& part :
         {fn, std::string("Lift"), std::string("Bad"), "'" + std::string(bad) + "'"})
      EXPECT_NE(e.find(part), std::string::npos) << e;
  }
  // Unlike the placement reader, this one splits legacy names even without a map, so a malformed
  // name fails in both calls.
  for (const char* s : {"Cement_Bin2_Silo3_Old", "Cement_Bins_Silos"}) {
    write_file(fn, std::string("[") + s + "]\nA=1\n");
    EXPECT_THROW(parameters_from_ini_f(fn), FormatError) << s;
    EXPECT_THROW(parameters_from_ini_f(fn, CEMENT3_IN_BIN2), FormatError) << s;
  }
}

// The counter is the one thing carried over from the old file: it is read, raised by one and
// written first. A missing file, a missing section or a value that is not a number counts as zero
// and gives 1, while -5 gives -4. The other old content, such as "Other=1" and [Lift], is gone
// afterwards.
TEST(ParametersWrite, ChangeCounter) {
  TempDir d;
  std::string fn = d / "parameters.ini";
  struct Case {
    const char* old;  // nullptr: no file
    const char* changes;
  } cases[] = {{"[General]\nChanges=41\nOther=1\n[Lift]\nA=1\n", "42"},
               {nullptr, "1"},
               {"[General]\nChanges=x\n", "1"},
               {"[Lift]\nA=1\n", "1"},
               {"[General]\nChanges=-5\n", "-4"}};
  for (const auto& c : cases) {
    // Clears what the previous case wrote; otherwise the case without a file would find a counter
    // and go on from it.
    std::filesystem::remove(fn);
    if (c.old) write_file(fn, c.old);
    parameters_to_ini_f(Map{{"Mixer1", Map{{"T", 1}}}}, fn, {});
    EXPECT_EQ(read_file(fn), std::string("[General]\nChanges=") + c.changes +
                                 "\n\n[Mixer]\nT=1\n\n[Mixer1]\nT=1\n\n");
  }
}

TEST(ParametersWrite, BothGenerationsAndBack) {
  TempDir d;
  std::string fn = d / "parameters.ini";
  Map params{
      {"Lift1", Map{{"Delay", 5}, {"Speed", 1.5}}}, {"Lift2", Map{{"Delay", 7}, {"Flag", true}}},
      {"CementSilo3", Map{{"Level", None{}}}},      {"CementSilo4", Map{{"Level", 2.0}}},
      {"AggregateBin1", Map{{"Delay", 1}}},         {"Hopper", Map{{"X", 1}}},
  };
  parameters_to_ini_f(params, fn, CEMENT3_IN_BIN2);
  // Lift1 and Lift2 share the legacy section [Lift], which is filled key by key: Lift2 overwrites
  // the delay 5 with 7 in place, Speed stays from Lift1 and Flag is added at the end. CementSilo4
  // is not in the map and "Hopper" has no legacy form, so both appear once. The flag true is
  // written as 1 and reads back as the number 1.
  EXPECT_EQ(read_file(fn),
            "[General]\nChanges=1\n\n"
            "[Lift]\nDelay=7\nSpeed=1.5\nFlag=1\n\n[Lift1]\nDelay=5\nSpeed=1.5\n\n"
            "[Lift2]\nDelay=7\nFlag=1\n\n"
            "[Cement_Bin2_Silo3]\nLevel=\n\n[CementSilo3]\nLevel=\n\n[CementSilo4]\nLevel=2.0\n\n"
            "[Aggregate_Bin1]\nDelay=1\n\n[AggregateBin1]\nDelay=1\n\n[Hopper]\nX=1\n\n");
  // Read back, the new-style sections win; the legacy "Lift" stands for Lift1 first.
  EXPECT_EQ(to_json(parameters_from_ini_f(fn, CEMENT3_IN_BIN2)),
            R"({"Lift1": {"Delay": 5, "Speed": 1.5}, "Lift2": {"Delay": 7, "Flag": 1}, )"
            R"("CementSilo3": {"Level": null}, "CementSilo4": {"Level": 2.0}, )"
            R"("AggregateBin1": {"Delay": 1}, "Hopper": {"X": 1}})");
}

// Every finite float reads back as itself, and a silo the derivation makes without a number
// is written under its own section.
TEST(ParametersWrite, FloatsAndUnnumberedSilosReadBack) {
  TempDir d;
  std::string fn = d / "parameters.ini";
  Map mixer;
  // The list covers the largest double, the smallest one above zero, both zeros and a whole
  // number, which must keep its ".0" to come back as a float.
  for (double x : {5e-05, 1e16, 0.1, 1234.5, -2.5e-7, 1e-300, 1.7976931348623157e308, 4.9e-324, 0.0,
                   -0.0, 3.0})
    mixer.push_back(fmt::format("P{}", mixer.size()), x);
  Map params{{"Mixer1", mixer}, {"WaterAdditionalSilo", Map{{"Volume", 0.00005}}}};
  parameters_to_ini_f(params, fn, CEMENT3_IN_BIN2);
  EXPECT_NE(read_file(fn).find("[WaterAdditionalSilo]\nVolume=0.00005\n"), std::string::npos);
  // P1 is the second value, 1e16. It is written in plain digits, since the reader refuses an
  // exponent without a decimal point.
  EXPECT_NE(read_file(fn).find("P1=10000000000000000.0\n"), std::string::npos);
  Map back = parameters_from_ini_f(fn, CEMENT3_IN_BIN2);
  EXPECT_EQ(to_json(back), to_json(params));
  // As numbers, -0.0 and 0.0 compare equal, so the sign is checked by itself.
  for (const auto& [k, v] : back.at("Mixer1").as_map())
    EXPECT_EQ(std::signbit(v.as_float()), std::signbit(mixer.at(k).as_float())) << k;
}

TEST(ParametersWrite, RefusalsLeaveTheFileWhole) {
  TempDir d;
  std::string fn = d / "parameters.ini";
  const std::string old = "[General]\nChanges=3\n\n";
  struct Case {
    const char* unit;
    // A plain Value rather than a Map, so that one case can pass the number 3 where a map of
    // parameters is expected.
    Value params;
    const char* says;
  } cases[] = {
      {"AdditionBin1", Map{{"A", 1}}, "AdditionBin1"},
      {"CementSilo30", Map{{"A", 1}}, "CementSilo30"},
      {"CementScale21", Map{{"A", 1}}, "CementScale21"},
      {"General", Map{{"Changes", 100}}, "General"},
      {"", Map{{"A", 1}}, "''"},
      {"Lift]1", Map{{"A", 1}}, "Lift]1"},
      {"Mixer1", Value(3), "Mixer1"},
      {"Mixer1", Map{{"A", List{}}}, "list"},
      {"A_Bin1_Silo", Map{{"A", 1}}, "A_Bin1_Silo"},
      // Keys that would read back as something else.
      {"Mixer1", Map{{"[Order]", 1}}, "[Order]"},
      {"Mixer1", Map{{" x ", 1}}, " x "},
      {"Mixer1", Map{{"a=b", 1}}, "a=b"},
      {"Mixer1", Map{{"A", std::nan("")}}, "'A'"},
      {"Mixer1", Map{{"A", HUGE_VAL}}, "'A'"},
  };
  for (const auto& c : cases) {
    write_file(fn, old);
    // Lift1 is valid and comes first, so a refusal of the second unit also proves that nothing was
    // written for the first, not even a raised counter.
    Map params{{"Lift1", Map{{"A", 1}}}, {c.unit, c.params}};
    std::string e = error_of([&] { parameters_to_ini_f(params, fn, CEMENT3_IN_BIN2); });
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    EXPECT_EQ(read_file(fn), old) << c.unit;
  }
  // A counter that is not a number merely restarts at 1, but an old file that does not parse, here
  // because of a repeated key, stops the write and stays as it is.
  write_file(fn, "[General]\nChanges=3\nChanges=4\n");
  EXPECT_THROW(parameters_to_ini_f(Map{{"Lift1", Map{}}}, fn, {}), FormatError);
  EXPECT_EQ(read_file(fn), "[General]\nChanges=3\nChanges=4\n");
}

TEST(KoratoolPlacementsAndParameters, RoundTrips) {
  TempDir d;
  const std::string k = KORATOOL_PATH;
  std::string base = d / "base.ini";
  // The signal name "O_CEM3intoBin2" is what gives the tool its silo-to-bin map: silo 3 into bin
  // 2, as the legacy section expected below shows.
  write_file(base, "[BinaryOutput_Signals]\nO_CEM3intoBin2=17\nO_CEM4intoBin1=x\n");
  std::string pl = d / "placemnt.ini";
  auto r = testutil::run({k, "placements", "write", "--base-ini=" + base, pl},
                         R"({"CementSilo3": {"type": "Cement", "name": "CEM II", )"
                         R"("silo_minor": 1, "substitution": null}})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(pl).substr(0, 20), "[Cement_Bin2_Silo3]\n");
  // The added section claims bin 1 for silo 3. The map says bin 2, so the read below must pass
  // over it and still return "CEM II".
  write_file(pl, read_file(pl) + "[Cement_Bin1_Silo3]\nName=not confirmed by the map\n");
  r = testutil::run({k, "placements", "read", "--base-ini=" + base, pl});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"CementSilo3": {"type": "Cement", "subtype": null, "name": "CEM II", )"
                   R"("name_long": null, "silo_minor": 1, "substitution": null}})"
                   "\n");
  // An entry without a material type can come out of a read, as General does above, but it cannot
  // be written, and the tool reports that with status 1.
  r = testutil::run({k, "placements", "write", pl}, R"({"General": {"type": null}})");
  EXPECT_EQ(r.status, 1);

  std::string pa = d / "parameters.ini";
  const char* params = R"({"CementSilo3": {"Weight": 1.5, "Delay": 5, "Off": null}})";
  // The first round creates the file with counter 1 and the second raises it to 2, which shows
  // that the tool reads the old file before it replaces it.
  for (int i = 0; i < 2; ++i) {
    r = testutil::run({k, "parameters", "write", "--base-ini=" + base, pa}, params);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read_file(pa).substr(0, 21), "[General]\nChanges=2\n\n");
  r = testutil::run({k, "parameters", "read", "--base-ini=" + base, pa});
  EXPECT_EQ(r.out, std::string(params) + "\n");
  write_file(pa, "[Lift]\nA=1,5\n");
  r = testutil::run({k, "parameters", "read", pa});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'1,5'"), std::string::npos) << r.err;
}
