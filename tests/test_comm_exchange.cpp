/*
 * Checks how sections of an INI file become records and how records are written back. On reading,
 * keys such as Cement1_Weight are gathered into one map per material, texts become numbers where a
 * kind's prototype says so, and Date with Time becomes the number "t"; writing unfolds the
 * materials into prefixed keys again. Results are mostly compared as JSON text, so the order of
 * keys counts as much as their values. The early tests parse text held in memory, the later ones
 * work on files in a temporary directory of their own, and the last runs the command-line tool as
 * a separate process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "koralib/comm/exchange.h"
#include "koralib/comm/materials.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::comm;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

using testutil::error_of;

using testutil::ScopedTz;

namespace {

// Parses a text straight from memory, so that a table row can hold its whole input without a file
// being made for it.
KoraConfigParser doc(const std::string& text) {
  KoraConfigParser cp;
  cp.read_string(text, "t.ini");
  return cp;
}

// A missing section gives no record at all, which shows here as "null". An empty record would show
// as "{}", so the two can't be mixed up in a comparison.
std::string json(const std::optional<Map>& m) { return m ? to_json(*m) : "null"; }

}  // namespace

// The list is five types of a hundred indexes each, 0 to 99, type after type: entry 301 is 3 * 100
// + 1, the index 1 of the fourth type, hence Cement1. Gathering materials follows this order, so
// changing it would reorder the "materials" of the records.
TEST(MaterialPrefixes, OrderAndTypes) {
  auto p = generate_material_prefixes();
  ASSERT_EQ(p.size(), 500u);
  EXPECT_EQ(p[0], "Aggregate0");
  EXPECT_EQ(p[99], "Aggregate99");
  EXPECT_EQ(p[100], "Addition0");
  EXPECT_EQ(p[200], "Admixture0");
  EXPECT_EQ(p[301], "Cement1");
  EXPECT_EQ(p[499], "Water99");
  Map t = generate_material_prefixes_with_types();
  ASSERT_EQ(t.size(), 500u);
  // The map keeps the order in which entries were made. One sorted by key would begin with
  // Addition0 instead.
  EXPECT_EQ(t.begin()->first, "Aggregate0");
  EXPECT_EQ(t.at("Addition7"), Value("Addition"));
  EXPECT_EQ(t.at("Water99"), Value("Water"));
  EXPECT_FALSE(t.contains("Cement100"));
}

TEST(MaterialVocabulary, TypesOfNamesAndSubtypes) {
  struct Case {
    const char* name;
    // No value means that the name has no type. The match minds case, so cementSilo1 has none
    // though CementSilo3 has, and AdditionBin1 has none either, although Addition is a material
    // prefix.
    std::optional<std::string> type;
  } cases[] = {{"CementSilo3", "Cement"},
               {"AggregateBin1", "Aggregate"},
               {"AdmixtureScale1", "Admixture"},
               {"AdditionBin1", std::nullopt},
               {"Lift1", "Lift"},
               {"Mixer", "Mixer"},
               {"Miscellaneous", "Miscellaneous"},
               {"Water2", "Water"},
               {"General", std::nullopt},
               {"cementSilo1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(get_material_type(c.name), c.type) << c.name;
  // This table is not the one used for the "_type" of a gathered material: here Addition counts as
  // Cement, while the prefix table above keeps it as Addition.
  EXPECT_EQ(
      to_json(subtype_to_type),
      R"({"Addition": "Cement", "Admixture": "Admixture", "Aggregate": "Aggregate", )"
      R"("Cement": "Cement", "CleanWater": "Water", "RecycledWater": "Water", "Water": "Water"})");
}

TEST(ExchangeRead, BatchRequestPipeline) {
  // The machine is put in a zone far from Prague to show that "t" doesn't depend on it: 8:05 on 1
  // February is 7:05 UTC, which is 1549004700.
  ScopedTz tz("America/New_York");
  auto cp =
      doc("[Batch_Request]\nDate=01.02.2019\nTime=8:05\nSequence=3\nWater_Corection=1,5\n"
          "Cement1_Weight=350\nCement1_Bin=1\nAggregate2_Weight=800,5\n");
  // The misspelt Water_Corection comes out under the right name and its "1,5" as 1.5. The
  // materials stand in prefix order, Aggregate2 before Cement1, though the text has them the other
  // way round.
  EXPECT_EQ(
      json(batch_request_from_ini(cp)),
      R"({"Date": "01.02.2019", "Time": "8:05", "Sequence": 3, "Water_Correction": 1.5, )"
      R"("materials": [{"Weight": 800.5, "_k_orig": "Aggregate2", "_type": "Aggregate"}, )"
      R"({"Weight": 350.0, "Bin": 1, "_k_orig": "Cement1", "_type": "Cement"}], "t": 1549004700})");
}

TEST(ExchangeRead, KindsTable) {
  struct Case {
    const char* name;
    // Each row wraps its reader in a lambda, since some rows pass a section name and others rely
    // on the default one, while the table needs one signature for all.
    std::function<std::optional<Map>(const KoraConfigParser&)> read;
    const char* text;
    // The expected text. As a member it shares its name with the helper above: in the loop c.json
    // is this text and json(...) is the function.
    const char* json;
  } cases[] = {
      {"recipe: materials in prefix order, unknown keys stay texts, empty is no value",
       [](auto& cp) { return recipe_from_ini(cp); },
       "[Recipe]\nWater1_Weight=150\nShift=B\nCement3_Weight=300\nAggregate10_Weight=10\n"
       "Aggregate2_Weight=20\nWarm_Water=1\nK_ratio=0,45\nComment=\nAddition1_Delay=2\n",
       R"({"Shift": "B", "Warm_Water": 1, "K_ratio": 0.45, "Comment": null, "materials": [)"
       R"({"Weight": 20.0, "_k_orig": "Aggregate2", "_type": "Aggregate"}, )"
       R"({"Weight": 10.0, "_k_orig": "Aggregate10", "_type": "Aggregate"}, )"
       R"({"Delay": 2.0, "_k_orig": "Addition1", "_type": "Addition"}, )"
       R"({"Weight": 300.0, "_k_orig": "Cement3", "_type": "Cement"}, )"
       R"({"Weight": 150.0, "_k_orig": "Water1", "_type": "Water"}]})"},
      {"recipe: no material keys gives an empty list; no time stamp",
       [](auto& cp) { return recipe_from_ini(cp); }, "[Recipe]\nName=C25/30\nDate=01.02.2019\n",
       R"({"Name": "C25/30", "Date": "01.02.2019", "materials": []})"},
      {"material fields: prototype typed, others texts, empty no value",
       [](auto& cp) { return recipe_from_ini(cp); },
       "[Recipe]\nCement1_Weight=\nCement1_Silo_Minor=2\nCement1_Name=CEM I\nCement1_Extra=7\n",
       R"({"materials": [{"Weight": null, "Silo_Minor": 2, "Name": "CEM I", "Extra": "7", )"
       R"("_k_orig": "Cement1", "_type": "Cement"}]})"},
      {"not material keys: index 100, no underscore; a bare prefix stays a text",
       [](auto& cp) { return recipe_from_ini(cp); },
       "[Recipe]\nCement100_Weight=1\nCement1Weight=2\nWater1=3\nAggregate10_Weight=4\n",
       R"({"Cement100_Weight": "1", "Cement1Weight": "2", "Water1": "3", "materials": [)"
       R"({"Weight": 4.0, "_k_orig": "Aggregate10", "_type": "Aggregate"}]})"},
      {"order: no materials, prefixed keys stay texts, summer time",
       [](auto& cp) { return order_from_ini(cp); },
       "[Order]\nDate=15.07.2019\nTime=14:30:00\nPrice=1,5\nCement1_Weight=350\nPrint=1\n",
       R"({"Date": "15.07.2019", "Time": "14:30:00", "Price": 1.5, "Cement1_Weight": "350", )"
       R"("Print": "1", "t": 1563193800})"},
      {"order without Date: t no value", [](auto& cp) { return order_from_ini(cp); },
       "[Order]\nTime=14:30\n", R"({"Time": "14:30", "t": null})"},
      {"order with an empty Date: t no value", [](auto& cp) { return order_from_ini(cp); },
       "[Order]\nDate=\nTime=14:30\n", R"({"Date": null, "Time": "14:30", "t": null})"},
      {"an existing t is replaced where it stands", [](auto& cp) { return order_from_ini(cp); },
       "[Order]\nt=5\nDate=01.02.2019\nTime=8:05\n",
       R"({"t": 1549004700, "Date": "01.02.2019", "Time": "8:05"})"},
      {"batch request: both spellings present stay as they are",
       [](auto& cp) { return batch_request_from_ini(cp); },
       "[Batch_Request]\nWater_Corection=1,5\nWater_Correction=2\n",
       R"({"Water_Corection": "1,5", "Water_Correction": 2.0, "materials": [], "t": null})"},
      {"batch evidence 1", [](auto& cp) { return batch_evidence1_from_ini(cp); },
       "[Batch_Evidence1]\nDate=02.02.2019\nTime=23:59:59\nWater1_Humidity=0,5\nWater1_Bin=2\n"
       "ProductionMode=auto\n",
       R"({"Date": "02.02.2019", "Time": "23:59:59", "ProductionMode": "auto", "materials": [)"
       R"({"Humidity": 0.5, "Bin": 2, "_k_orig": "Water1", "_type": "Water"}], "t": 1549148399})"},
      {"batch evidence 2: no materials", [](auto& cp) { return batch_evidence2_from_ini(cp); },
       "[Batch_Evidence2]\nDate=15.07.2019\nTime=14:30\nTotal=4\nConsistency=3\nWater1_Weight=5\n",
       R"({"Date": "15.07.2019", "Time": "14:30", "Total": 4, "Consistency": 3.0, )"
       R"("Water1_Weight": "5", "t": 1563193800})"},
      {"default keys show through", [](auto& cp) { return order_from_ini(cp); },
       "[DEFAULT]\nUser=op\n[Order]\nNumber=7\n", R"({"Number": "7", "User": "op", "t": null})"},
      {"missing section", [](auto& cp) { return order_from_ini(cp); }, "[Recipe]\nName=x\n",
       "null"},
      {"another section name", [](auto& cp) { return order_from_ini(cp, "Order2"); },
       "[Order]\nNumber=1\n[Order2]\nNumber=2\n", R"({"Number": "2", "t": null})"},
  };
  // Every row gets a parser of its own, so no section or default key can leak from one row into
  // the next.
  for (const auto& c : cases) EXPECT_EQ(json(c.read(doc(c.text))), c.json) << c.name;
}

// Date and Time are wall-clock time in Prague, and the two changes of the clock are the hard
// cases. On 31.03.2019 the time 2:30 doesn't exist and is taken as 3:30 summer time, 1:30 UTC. On
// 27.10.2019 the time 2:30 comes twice and the first is taken, 0:30 UTC, so 03:00 that day lies
// 5400 seconds later and not 1800.
TEST(ExchangeRead, TimeStampsInPragueWhateverTheMachineZone) {
  struct Case {
    const char* date;
    const char* time;
    int64_t t;
  } cases[] = {
      {"01.02.2019", "8:05", 1549004700},      // winter time, +01:00
      {"15.07.2019", "14:30:00", 1563193800},  // summer time, +02:00
      {"29.02.2020", "23:59:59", 1583017199},  // leap day
      {"31.03.2019", "1:59:59", 1553993999},   // last second of winter time
      {"31.03.2019", "3:00", 1553994000},      // first minute of summer time
      {"31.03.2019", "2:30", 1553995800},      // skipped hour: moves forward by the gap
      {"27.10.2019", "2:30", 1572136200},      // repeated hour: its first occurrence
      {"27.10.2019", "03:00", 1572141600},
  };
  // The same expected numbers must come out under each machine zone; a conversion that used the
  // local zone would pass for Europe/Prague alone.
  for (const char* zone : {"UTC", "Asia/Tokyo", "Europe/Prague"}) {
    ScopedTz tz(zone);
    for (const auto& c : cases) {
      Map r = add_timestamp(Map{{"Date", c.date}, {"Time", c.time}});
      EXPECT_EQ(r.at("t"), Value(c.t)) << zone << " " << c.date << " " << c.time;
    }
  }
}

// Day and month need two digits and the year four. The hour may have one digit, as 8:05 shows
// elsewhere, but minutes and seconds need two. Values out of range, days the month doesn't have,
// other separators and trailing characters are refused too.
TEST(ExchangeRead, BadDatesAndTimesNameBothTexts) {
  struct Case {
    const char* date;
    const char* time;
  } cases[] = {{"1.02.2019", "8:05"},    {"01.02.19", "8:05"},      {"01.02.2019", "8:5"},
               {"31.02.2019", "8:05"},   {"01.13.2019", "8:05"},    {"01.02.2019", "24:00"},
               {"01.02.2019", "8:60"},   {"01.02.2019", "8:05:60"}, {"01.02.2019", "8.05"},
               {"01/02/2019", "8:05"},   {"01.02.2019x", "8:05"},   {"01.02.2019", "8:05 "},
               {"01.02.2019", "123:05"}, {"01.02.2019", "8:05:0"}};
  for (const auto& c : cases) {
    std::string e = error_of([&] { add_timestamp(Map{{"Date", c.date}, {"Time", c.time}}); });
    // Both texts are looked for within their quotes, whichever of them is wrong. The quotes make
    // the match exact, so that the trailing space of "8:05 " has to appear in the message.
    EXPECT_NE(e.find(std::string("'") + c.date + "'"), std::string::npos) << e;
    EXPECT_NE(e.find(std::string("'") + c.time + "'"), std::string::npos) << e;
  }
}

TEST(ExchangeRead, FailuresNameSectionKeyAndText) {
  TempDir d;
  struct Case {
    const char* text;
    // Pieces that must all occur in the error message. The last two rows give Cement1 both as a
    // plain key and as the prefix of a material; one name can't hold a text and a map at once, so
    // this fails in either order.
    std::vector<std::string> parts;
  } cases[] = {
      {"[Batch_Request]\nSequence=12.5\n", {"section Batch_Request", "key Sequence", "'12.5'"}},
      {"[Batch_Request]\nVolume=1.234,5\n", {"key Volume", "'1.234,5'"}},
      {"[Batch_Request]\nCement1_Bin=abc\n", {"key Cement1_Bin", "'abc'"}},
      {"[Batch_Request]\nAggregate2_Weight=1.2.3\n", {"key Aggregate2_Weight", "'1.2.3'"}},
      {"[Batch_Request]\nDate=01.02.2019\nTime=8:5\n",
       {"section Batch_Request", "'01.02.2019'", "'8:5'"}},
      {"[Batch_Request]\nCement1=x\nCement1_Weight=1\n", {"section Batch_Request", "key Cement1"}},
      {"[Batch_Request]\nCement1_Weight=1\nCement1=x\n", {"key Cement1"}},
  };
  for (const auto& c : cases) {
    std::string fn = d / "x.ini";
    write_file(fn, c.text);
    // Reading goes through a file here because the message must also name the path, which is
    // checked below along with the pieces.
    std::string e = error_of([&] { batch_request_from_ini_f(fn); });
    for (const auto& p : c.parts) EXPECT_NE(e.find(p), std::string::npos) << e;
    EXPECT_NE(e.find(fn), std::string::npos) << e;
    // Reading the complete file has to fail on the same text as well, rather than leave out the
    // section it can't read.
    EXPECT_NE(error_of([&] { read_complete_ini(fn); }), "(no error)");
  }
}

// A section of very many keys reads whole; each key was once looked for among all before it,
// which made such a file take minutes.
TEST(ExchangeRead, SectionOfVeryManyKeys) {
  // Both maps are made large: the record itself by the notes and a single material by its fields.
  // Comparing each of the 60000 keys with all before it would take about 1.8 billion comparisons.
  const int n = 30000;
  std::string text = "[Recipe]\n";
  for (int i = 0; i < n; ++i) text += "Note" + std::to_string(i) + "=x\n";
  for (int i = 0; i < n; ++i) text += "Cement1_F" + std::to_string(i) + "=1\n";
  KoraConfigParser cp;
  cp.read_string(text, "r.ini");
  auto r = recipe_from_ini(cp);
  ASSERT_TRUE(r);
  // A recipe gets no "t", so the notes and the list of materials are all there is.
  EXPECT_EQ(r->size(), static_cast<size_t>(n + 1));  // the notes and "materials"
  const List& materials = r->at("materials").as_list();
  ASSERT_EQ(materials.size(), 1u);
  EXPECT_EQ(materials[0].as_map().size(), static_cast<size_t>(n + 2));  // "_k_orig", "_type"
}

TEST(ExchangePipeline, StepsOnTheirOwn) {
  auto prefixes = generate_material_prefixes();
  Map raw{{"Water1_Weight", "1"},     {"Date", "x"},
          {"Cement3_Weight", "2"},    {"Aggregate10_Weight", "3"},
          {"Aggregate2_Weight", "4"}, {"Water1_Bin", "5"}};
  // A group stands where the first key of its prefix stood: Water1 comes first and takes in
  // Water1_Bin too, though that key is the last of the map. Date has no prefix and stays a plain
  // entry.
  Map dep = deprefix_dict(raw, prefixes);
  EXPECT_EQ(to_json(dep),
            R"({"Water1": {"Weight": "1", "Bin": "5"}, "Date": "x", "Cement3": {"Weight": "2"}, )"
            R"("Aggregate10": {"Weight": "3"}, "Aggregate2": {"Weight": "4"}})");
  // Shows only the order of the gathered materials, as their original prefixes each followed by a
  // space.
  auto origs = [](const List& l) {
    std::string s;
    for (const auto& m : l) s += m.as_map().at("_k_orig").as_text() + " ";
    return s;
  };
  // The first function goes by the list of prefixes, so Aggregate2 comes before Aggregate10, which
  // sorting by text would turn round. The second gives the materials in the order they have in
  // dep. Both pass over Date, which is no prefix.
  EXPECT_EQ(origs(collect_by_keys(dep, prefixes)), "Aggregate2 Aggregate10 Cement3 Water1 ");
  EXPECT_EQ(origs(collect_by_keys_(dep, prefixes)), "Water1 Cement3 Aggregate10 Aggregate2 ");
  EXPECT_EQ(to_json(add_material_types(collect_by_keys(dep, {"Cement3"}),
                                       generate_material_prefixes_with_types())),
            R"([{"Weight": "2", "_k_orig": "Cement3", "_type": "Cement"}])");
  // A prefix missing from the type table is an error, not a material without a type.
  EXPECT_THROW(
      add_material_types(List{Map{{"_k_orig", "Sand1"}}}, generate_material_prefixes_with_types()),
      KeyError);

  // The renamed entry moves to the end of the map with its value unchanged. Without the misspelt
  // key the map stays as it was.
  EXPECT_EQ(to_json(fix_dict_keys(Map{{"Water_Corection", "1"}, {"a", "2"}}, batch_request_fixes)),
            R"({"a": "2", "Water_Correction": "1"})");
  EXPECT_EQ(to_json(fix_dict_keys(Map{{"a", "2"}}, batch_request_fixes)), R"({"a": "2"})");

  Prototype p{{"I", FieldType::Int}, {"F", FieldType::Float}, {"T", FieldType::Text}};
  EXPECT_EQ(to_json(retype_dict(
                Map{{"I", "-3"}, {"F", "1,5"}, {"T", "7"}, {"X", ""}, {"M", Map{{"I", "x"}}}}, p)),
            R"({"I": -3, "F": 1.5, "T": "7", "X": null, "M": {"I": "x"}})");
  // Values that already have a type are taken too: the integer 2 is widened to 2.0 for a Float
  // field, and no value stays no value.
  EXPECT_EQ(to_json(retype_dict(Map{{"I", 4}, {"F", 2}, {"T", None{}}}, p)),
            R"({"I": 4, "F": 2.0, "T": null})");
  // An integer field takes neither a fraction nor an exponent. A single space is an error as well,
  // unlike the empty text, which means no value.
  for (const char* bad : {"12.5", "abc", "1e5", " "})
    EXPECT_THROW(retype_dict(Map{{"I", bad}}, p), ValueError) << bad;
}

TEST(ExchangeWrite, TextForms) {
  KoraConfigParser cp;
  Map rec{{"Print", true},
          {"Cancel", false},
          {"Volume", 2.0},
          {"Price", 0.1},
          {"Total", 7},
          {"Comment", None{}},
          {"Name", "100%"},
          {"_note", "x"},
          {"materials", List{Map{{"Weight", 350.0},
                                 {"Bin", 1},
                                 {"Name", None{}},
                                 {"_k_orig", "Cement1"},
                                 {"_type", "Cement"}}}},
          {"t", 1549004700}};
  // The materials are unfolded where the list stands in the record, before "t": "_k_orig" gives
  // the prefix, so Weight of Cement1 becomes Cement1_Weight. "_k_orig" and "_type" are not written
  // themselves, while the underscore of a top-level key such as _note has no such meaning.
  order_to_ini(rec, cp);
  EXPECT_EQ(cp.to_text(),
            "[Order]\nPrint=True\nCancel=False\nVolume=2.0\nPrice=0.1\nTotal=7\nComment=\n"
            "Name=100%\n_note=x\nCement1_Weight=350.0\nCement1_Bin=1\nCement1_Name=\n"
            "t=1549004700\n\n");
  // Numbers are written out in plain digits, without an exponent, however large or small.
  EXPECT_EQ(generic_text(1e16), "10000000000000000.0");
  EXPECT_EQ(generic_text(1e-05), "0.00001");
  // Not-a-number has no text form here: the call must fail, and the message must name the key that
  // held it.
  EXPECT_NE(testutil::error_of([] {
              order_to_ini_f(Map{{"Volume", std::nan("")}}, "unused.ini");
            }).find("Volume"),
            std::string::npos);
}

TEST(ExchangeWrite, IntoAnExistingFileAndBack) {
  TempDir d;
  std::string fn = d / "ex.ini";
  write_file(fn,
             "[Other]\nx=1\n\n[Batch_Request]\nDate=01.02.2019\nTime=8:05\nKeep=me\n"
             "Water_Corection=1,5\nCement1_Weight=350\n");
  auto rec = batch_request_from_ini_f(fn);
  ASSERT_TRUE(rec);
  // Writing merges into the file. A key already there gets its new text in place, as 350 becomes
  // 350.0, new keys go to the end of the section, and other sections stay untouched. The record
  // has only the corrected name, so Water_Correction is added as a new key.
  batch_request_to_ini_f(*rec, fn);
  EXPECT_EQ(read_file(fn),
            "[Other]\nx=1\n\n[Batch_Request]\nDate=01.02.2019\nTime=8:05\nKeep=me\n"
            "Water_Corection=1,5\nCement1_Weight=350.0\nWater_Correction=1.5\nt=1549004700\n\n");
  // The misspelt key stays in the file, so it now reads beside the right one; "t" is now a key
  // of the file and keeps its place there, before the gathered materials.
  EXPECT_EQ(json(batch_request_from_ini_f(fn)),
            R"({"Date": "01.02.2019", "Time": "8:05", "Keep": "me", "Water_Corection": "1,5", )"
            R"("Water_Correction": 1.5, "t": 1549004700, "materials": [{"Weight": 350.0, )"
            R"("_k_orig": "Cement1", "_type": "Cement"}]})");

  // Each kind written and read back gives the same record.
  std::string fn2 = d / "all.ini";
  write_file(fn2,
             "[Recipe]\nName=R\nCement1_Weight=1,5\nWater2_Delay=\n[Order]\nDate=\nTime=8:05\n"
             "[Batch_Evidence1]\nDate=27.10.2019\nTime=2:30\nWater1_Bin=1\n"
             "[Batch_Evidence2]\nDate=15.07.2019\nTime=14:30:00\nTotal=3\n");
  Map all = read_complete_ini(fn2);
  std::string fn3 = d / "copy.ini";
  // The first call makes the file and the next three add their sections to it, so each write has
  // to keep what the earlier ones left.
  recipe_to_ini_f(all.at("Recipe").as_map(), fn3);
  order_to_ini_f(all.at("Order").as_map(), fn3);
  batch_evidence1_to_ini_f(all.at("Batch_Evidence1").as_map(), fn3);
  batch_evidence2_to_ini_f(all.at("Batch_Evidence2").as_map(), fn3);
  // The same records, "t" aside, which now stands where the file has it.
  auto t_last = [](Map all) {
    // A first reading puts "t" after the materials, but in the copy it is a key of the file and
    // comes before them. Moving it to the end in both makes the JSON texts comparable. The map is
    // taken by value, so the caller's stays as it is.
    for (auto& [_, rec] : all) {
      Map& r = rec.as_map();
      if (const Value* t = r.find("t")) {
        // The value is copied first, since t points at the entry that is erased next.
        Value v = *t;
        r.erase("t");
        r.push_back("t", v);
      }
    }
    return to_json(all);
  };
  EXPECT_EQ(t_last(read_complete_ini(fn3)), t_last(all));
  // No value is written as an empty text, for "t" just as for Date, and so reads back as no value.
  EXPECT_NE(read_file(fn3).find("[Order]\nDate=\nTime=8:05\nt=\n"), std::string::npos);
}

TEST(ExchangeWrite, FailuresLeaveTheFileWhole) {
  TempDir d;
  std::string fn = d / "ex.ini";
  const std::string old = "[Recipe]\nName=old\n\n";
  write_file(fn, old);
  Map cases[] = {
      Map{{"Name", "new"}, {"materials", List{Map{{"Weight", 1.0}}}}},  // no _k_orig
      Map{{"Name", "new"}, {"materials", List{Value("Cement1")}}},      // not a material map
      Map{{"Name", "new"}, {"Nested", Map{{"a", 1}}}},                  // no INI value
      Map{{"Name", "\xe2\x82\xac\xe2\x98\x83"}},                        // no cp1250 character
  };
  // In the first three records a good Name comes before the part that fails, so a writer that
  // stored keys one by one would leave "new" in the file. All must be checked and converted before
  // the file is touched.
  for (const auto& rec : cases) {
    EXPECT_NE(error_of([&] { recipe_to_ini_f(rec, fn); }), "(no error)") << to_json(rec);
    EXPECT_EQ(read_file(fn), old);
  }
  // The record is fine this time, but the existing file has a key twice. It must be parsed before
  // it can be merged into, so the write is refused and the file stays as it was.
  write_file(fn, "[Recipe]\nName=old\nName=twice\n");
  EXPECT_THROW(recipe_to_ini_f(Map{{"Name", "new"}}, fn), FormatError);
  EXPECT_EQ(read_file(fn), "[Recipe]\nName=old\nName=twice\n");
}

TEST(ExchangeRead, CompleteFile) {
  TempDir d;
  std::string fn = d / "ex.ini";
  write_file(fn, "[Batch_Evidence2]\nTotal=1\n[Other]\na=b\n[Order]\nNumber=5\n");
  // The result follows a fixed order of kinds, not that of the file: Order comes first although it
  // stands last. Sections of no known kind, such as Other, are left out, and so are kinds the file
  // doesn't have.
  Map all = read_complete_ini(fn);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin()->first, "Order");
  EXPECT_EQ(to_json(all),
            R"({"Order": {"Number": "5", "t": null}, "Batch_Evidence2": {"Total": 1, "t": null}})");
  // A missing file is no error: it reads as an empty map, or as no record when a single kind is
  // asked for.
  EXPECT_TRUE(read_complete_ini(d / "missing.ini").empty());
  EXPECT_FALSE(recipe_from_ini_f(d / "missing.ini"));
}

TEST(KoratoolExchange, ReadAndWrite) {
  TempDir d;
  std::string fn = d / "ex.ini";
  write_file(fn,
             "[Order]\nDate=15.07.2019\nTime=14:30:00\n[Order2]\nNumber=2\n"
             "[Recipe]\nCement1_Weight=350\n");
  const std::string k = KORATOOL_PATH;
  auto r = testutil::run({k, "exchange", "read", fn});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"Order": {"Date": "15.07.2019", "Time": "14:30:00", "t": 1563193800}, )"
      R"("Recipe": {"materials": [{"Weight": 350.0, "_k_orig": "Cement1", "_type": "Cement"}]}})"
      "\n");
  // The kind may be followed by a section name. With a kind given, the output is the bare record,
  // not a map of kinds.
  r = testutil::run({k, "exchange", "read", fn, "order", "Order2"});
  EXPECT_EQ(r.out, "{\"Number\": \"2\", \"t\": null}\n");
  // A kind whose section isn't in the file prints null and still ends with status 0, so a caller
  // must look at the output to tell.
  r = testutil::run({k, "exchange", "read", fn, "batch_request"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "null\n");

  r = testutil::run({k, "exchange", "write", fn, "batch_evidence2"},
                    R"({"Total": 3, "Volume": 1.0, "Print": true, "x": null})");
  EXPECT_EQ(r.status, 0) << r.err;
  // Not all types survive the trip: Print went in as true and comes back as the text "True", as
  // this kind doesn't give the key a type. Without a Date, "t" has no value.
  r = testutil::run({k, "exchange", "read", fn, "batch_evidence2"});
  EXPECT_EQ(r.out,
            "{\"Total\": 3, \"Volume\": 1.0, \"Print\": \"True\", \"x\": null, \"t\": null}\n");
  // The material comes without "_type", which writing doesn't need; the prefix in "_k_orig" is
  // enough. The section R2 doesn't exist yet and is added.
  r = testutil::run({k, "exchange", "write", fn, "recipe", "R2"},
                    R"({"materials": [{"Weight": 2.5, "_k_orig": "Water1"}]})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(fn).find("[R2]\nWater1_Weight=2.5\n"), std::string::npos);

  // From here on come the failures, each ending with status 1: an unknown kind, which the message
  // names, a date with one-digit day and month, and input that is a JSON list instead of a record.
  r = testutil::run({k, "exchange", "read", fn, "invoice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invoice"), std::string::npos);
  write_file(fn, "[Order]\nDate=1.2.2019\nTime=8:05\n");
  r = testutil::run({k, "exchange", "read", fn});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'1.2.2019'"), std::string::npos) << r.err;
  r = testutil::run({k, "exchange", "write", fn, "order"}, "[1]");
  EXPECT_EQ(r.status, 1);
}
