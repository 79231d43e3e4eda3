/*
 * Checks how INI settings and structure texts become signal names such as IORSH_DI_007,
 * calibration numbers, silo-to-bin entries and dotted symbolic names. The single lookups take an
 * already parsed KoraConfigParser, while the map builders and the coefficient reader take a file
 * name, so those tests first write small files into a TempDir. Ordered maps are compared as JSON
 * text, which pins the order of the entries as well as their values. The last test, and part of an
 * earlier one, run koratool as a process and check its status and output.
 */
#include <gtest/gtest.h>

#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/core/hjson.h"
#include "koralib/signals/calibration.h"
#include "koralib/structure/signals.h"
#include "koralib/core/text.h"
#include "koralib/utils/signal_maps.h"
#include "testutil.h"

using namespace koralib;
using configparser::KoraConfigParser;
using testutil::TempDir;
using testutil::write_file;

namespace {

// Parses the text in memory, so a test of the single lookups needs no file on disk; "base.ini" is
// only the name handed over with the text.
KoraConfigParser ini(const std::string& text) {
  KoraConfigParser cp;
  cp.read_string(text, "base.ini");
  return cp;
}

}  // namespace

// An unassigned entry gives nullopt: a missing key, an empty value, x or 255. The mark 255 is
// matched as text, since 0255 still names signal 255. Numbers are padded to three places for DI
// and DO and to two for AI, the sign taking one: -5 becomes -05 and -5. Longer numbers such as
// 1234 are not cut.
TEST(SingleSignalLookup, UnassignedRulesAndFormats) {
  auto cp = ini(
      "[S]\nzero=0\nempty=\nff=255\nx=x\nlead=0255\nneg=-5\nwide=1234\nseven=7\n"
      "X=X\nspace= 5\nword=abc\nfloat=5.0\n");
  struct Case {
    const char* key;
    std::optional<std::string> di, d_o, ai;
  } cases[] = {
      {"zero", "IORSH_DI_000", "IORSH_DO_000", "IORSH_AI_00"},
      {"empty", std::nullopt, std::nullopt, std::nullopt},
      {"ff", std::nullopt, std::nullopt, std::nullopt},
      {"x", std::nullopt, std::nullopt, std::nullopt},
      {"lead", "IORSH_DI_255", "IORSH_DO_255", "IORSH_AI_255"},
      {"neg", "IORSH_DI_-05", "IORSH_DO_-05", "IORSH_AI_-5"},
      {"wide", "IORSH_DI_1234", "IORSH_DO_1234", "IORSH_AI_1234"},
      {"seven", "IORSH_DI_007", "IORSH_DO_007", "IORSH_AI_07"},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(structure::get_di_sig(cp, "S", c.key), c.di) << c.key;
    EXPECT_EQ(structure::get_do_sig(cp, "S", c.key), c.d_o) << c.key;
    EXPECT_EQ(structure::get_ai_sig(cp, "S", c.key), c.ai) << c.key;
  }
  EXPECT_EQ(structure::get_di_sig(cp, "BinaryInput_Signals", "zero"), std::nullopt);
  // Only the lower-case x marks an unassigned signal. A capital X, a word or 5.0 is an error, not
  // an absent signal.
  for (const char* bad : {"X", "word", "float"})
    EXPECT_THROW(structure::get_di_sig(cp, "S", bad), ValueError) << bad;
}

// Offsets must be whole numbers, while coefficients may be written either way ("2" reads as 2.0).
// Channel 105 uses the entries of channel 5, so the number in the signal name is reduced before
// the key is built.
TEST(Calibration, OffsetCoefficientAndCounterLookups) {
  auto cp = ini(
      "[AnalogInput_Offsets]\nOffset12=-40\nOffset5=3\nbad=x\n"
      "[AnalogInput_Coefficients]\nCoefficient12=0.25\nCoefficient5=2\ncoefficient7=1\n"
      "[Counter_Coefficients]\nCounter0=10.0\nCounter1=0.5\n");
  EXPECT_EQ(structure::get_ai_offset_coeff(cp, "IORSH_AI_12"), std::make_pair(int64_t{-40}, 0.25));
  EXPECT_EQ(structure::get_ai_offset_coeff(cp, "IORSH_AI_105"), std::make_pair(int64_t{3}, 2.0));
  EXPECT_THROW(structure::get_ai_offset_coeff(cp, "IORSH_AI_07"), KeyError);  // keys keep case

  // Several inputs share one counter: 009 and 017 both resolve to Counter1, 008 and 100 to
  // Counter0. The counter's number is therefore not simply the signal's.
  struct Case {
    const char* sig;
    double coeff;
  } counters[] = {{"IORSH_DI_009", 0.5}, {"IORSH_DI_017", 0.5}, {"IORSH_DI_008", 10.0},
                  {"IORSH_DI_100", 10.0}};
  for (const auto& c : counters) EXPECT_EQ(structure::get_counter_coeff(cp, c.sig), c.coeff) << c.sig;
  EXPECT_THROW(structure::get_counter_coeff(cp, "IORSH_DI_002"), KeyError);
  // A missing section is a KeyError here, where the signal lookups above answer nullopt.
  EXPECT_THROW(structure::get_counter_coeff(ini("[S]\n"), "IORSH_DI_000"), KeyError);
  auto bad = ini("[AnalogInput_Offsets]\nOffset1=1.5\n[AnalogInput_Coefficients]\nCoefficient1=1\n");
  EXPECT_THROW(structure::get_ai_offset_coeff(bad, "IORSH_AI_01"), ValueError);
}

// Both maps keep a repeated key in its first place with the later value. Valve is first DI_001,
// then AO_03, so the name map holds only AO_03, yet the other map keeps both signals; the two are
// not exact inverses. Each analog input also yields a _val entry, placed before its plain one. The
// sign is dropped, so Temp=-7 gives AI_07, unlike in the single lookup.
TEST(BuildSignalMaps, BothDirections) {
  TempDir d;
  write_file(d / "base.ini",
             "[AnalogOutput_Signals]\nValve=3\n"
             "[AnalogInput_Signals]\nConsistency=5\nTemp=-7\nNone=255\nNada=x\nFree=\n"
             "[BinaryInput_Signals]\nI_PC=7\nI_Later=7\nValve=1\nI_Lead=0255\n"
             "[BinaryOutput_Signals]\nO_Mix=12\n"
             "[Other]\nIgnored=1\n");
  auto [b2i, i2b] = utils::build_signal_maps(d / "base.ini");
  // Sections in the order DI, DO, AI, AO whatever the file's order; a later entry wins.
  EXPECT_EQ(to_json(b2i),
            R"({"I_PC": "IORSH_DI_007", "I_Later": "IORSH_DI_007", "Valve": "IORSH_AO_03", )"
            R"("I_Lead": "IORSH_DI_255", "O_Mix": "IORSH_DO_012", )"
            R"("Consistency_val": "IORSH_AI_05_VAL", "Consistency": "IORSH_AI_05", )"
            R"("Temp_val": "IORSH_AI_07_VAL", "Temp": "IORSH_AI_07"})");
  EXPECT_EQ(to_json(i2b),
            R"({"IORSH_DI_007": "I_Later", "IORSH_DI_001": "Valve", "IORSH_DI_255": "I_Lead", )"
            R"("IORSH_DO_012": "O_Mix", "IORSH_AI_05_VAL": "Consistency_val", )"
            R"("IORSH_AI_05": "Consistency", "IORSH_AI_07_VAL": "Temp_val", "IORSH_AI_07": "Temp", )"
            R"("IORSH_AO_03": "Valve"})");

  // The smallest 64-bit integer has no positive counterpart in int64_t, so its sign must be
  // dropped without negating it in that type. The expected digits are 2 to the power 63.
  write_file(d / "min.ini", "[BinaryInput_Signals]\nI_Min=-9223372036854775808\n");
  EXPECT_EQ(to_json(utils::build_signal_maps(d / "min.ini").first),
            R"({"I_Min": "IORSH_DI_9223372036854775808"})");

  // A missing file gives two empty maps rather than an error, in contrast to the silo mapping
  // below.
  auto empty = utils::build_signal_maps(d / "missing.ini");
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());

  write_file(d / "bad.ini", "[BinaryInput_Signals]\nI_A=1\nI_B=seven\n");
  try {
    utils::build_signal_maps(d / "bad.ini");
    FAIL();
  } catch (const ValueError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("bad.ini"), std::string::npos) << m;
    EXPECT_NE(m.find("I_B"), std::string::npos) << m;
  }
}

// Silo and bin come from the key, not from the value: O_AGG9intoBin9=1 gives silo 9, bin 9. The
// value only decides whether the entry counts: x and 255 drop it, but an empty value does not, so
// Water stays. Keys with a two-digit silo or bin are left out, and of the two entries for Cement
// silo 2 one remains, bin 3.
TEST(SiloToBin, Mapping) {
  TempDir d;
  write_file(d / "base.ini",
             "[BinaryOutput_Signals]\nO_WTR1intoBin1=\nO_CEM2intoBin3=6\nO_CEM2intoBin1=4\n"
             "O_AGG1intoBin10=5\nO_AGG10intoBin1=5\nO_AGG9intoBin9=1\nO_ADM1intoBin2=x\n"
             "O_ADM2intoBin2=255\nO_AGG3intoBin2=0\n");
  auto m = utils::load_silo_to_bin_mapping(d / "base.ini");
  EXPECT_EQ(m, (utils::SiloToBin{{"Aggregate", 3, 2}, {"Aggregate", 9, 9}, {"Cement", 2, 3},
                                 {"Water", 1, 1}}));
  EXPECT_EQ(utils::bin_of(m, "Cement", 2), 3);
  // The only key for this silo names Bin10, which the mapping left out.
  EXPECT_EQ(utils::bin_of(m, "Aggregate", 1), std::nullopt);

  write_file(d / "nosec.ini", "[BinaryInput_Signals]\na=1\n");
  for (const std::string& fn : {d / "nosec.ini", d / "missing.ini"}) {
    try {
      utils::load_silo_to_bin_mapping(fn);
      FAIL() << fn;
    } catch (const KeyError& e) {
      EXPECT_NE(std::string(e.what()).find("BinaryOutput_Signals"), std::string::npos);
    }
  }
}

// This reader ignores the case of keys but not of sections, so Offset3 under the lower-case
// section is not seen. It resolves %(base)s to 4e-1, hence 0.4. A coefficient without an offset is
// kept (channel 3), while Offset4, which has no coefficient, is left out, as is Coefficient100.
TEST(CoeffsAndOffs, PlainReaderDifferences) {
  TempDir d;
  write_file(d / "settings.ini",
             "; Koeficienty\n[AnalogInput_Coefficients]\nCoefficient0=1.5\nCOEFFICIENT1=2\n"
             "coefficient3=0.5\nCoefficient12=%(base)s\nbase=4e-1\nCoefficient100=9\n"
             "[AnalogInput_Offsets]\nOffset0=-10\noffset1=+3\nOffset4=7\nOffset12=0\n"
             "[analoginput_offsets]\nOffset3=1\n");
  auto [coeffs, offs] = signals::get_coeffs_and_offs(d / "settings.ini");
  EXPECT_EQ(coeffs, (signals::CoeffMap{{"IORSH_AI_00", 1.5}, {"IORSH_AI_01", 2.0},
                                       {"IORSH_AI_03", 0.5}, {"IORSH_AI_12", 0.4}}));
  EXPECT_EQ(offs, (signals::OffsMap{{"IORSH_AI_00", -10}, {"IORSH_AI_01", 3}, {"IORSH_AI_12", 0}}));

  // No name, an empty name and a missing file all mean no calibration, not a failure.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(d / "missing.ini")}) {
    auto [c, o] = signals::get_coeffs_and_offs(none);
    EXPECT_TRUE(c.empty() && o.empty());
  }

  // Failed interpolation, from a lone % or an unknown name, must surface as the same ValueError as
  // a malformed number. The last text has a good coefficient, so its failure comes from the offset
  // alone.
  struct Bad {
    const char* text;
  } bad[] = {{"[AnalogInput_Coefficients]\nCoefficient2=1,5\n"},
             {"[AnalogInput_Coefficients]\nCoefficient2=50%\n"},
             {"[AnalogInput_Coefficients]\nCoefficient2=%(nope)s\n"},
             {"[AnalogInput_Coefficients]\nCoefficient2=1\n[AnalogInput_Offsets]\nOffset2=1.0\n"}};
  for (const auto& b : bad) {
    write_file(d / "bad.ini", b.text);
    EXPECT_THROW(signals::get_coeffs_and_offs(d / "bad.ini"), ValueError) << b.text;
  }

  // cp1250 text (an accent in a comment) is read rather than rejected.
  write_file(d / "cp.ini", "; V\xe1ha\n[AnalogInput_Coefficients]\nCoefficient2=3\n"
                           "[AnalogInput_Offsets]\nOffset2=1\n");
  EXPECT_EQ(signals::get_coeffs_and_offs(d / "cp.ini").first.at("IORSH_AI_02"), 3.0);
}

// A calibration value that is no number names the file, the line, the section, the key and
// the text, so the plant engineer knows what to mend.
TEST(CoeffsAndOffs, BadValuesNameFileLineSectionKeyAndText) {
  TempDir d;
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"[AnalogInput_Coefficients]\n; decimal comma\nCoefficient3=1,5\n",
       {": line 3: section 'AnalogInput_Coefficients', key 'Coefficient3': ",
        "could not convert string to float: '1,5'"}},
      {"[AnalogInput_Coefficients]\nCoefficient2=1\n[AnalogInput_Offsets]\nOffset2=1.0\n",
       {": line 4: section 'AnalogInput_Offsets', key 'Offset2': ",
        "invalid literal for int() with base 10: '1.0'"}},
      {"[AnalogInput_Coefficients]\nCoefficient2=50%\n",
       {": line 2: section 'AnalogInput_Coefficients', key 'Coefficient2': ", "'%'"}},
      // A key from the default section is found where it is written.
      {"[DEFAULT]\nCoefficient7=x\n[AnalogInput_Coefficients]\n",
       {": line 2: section 'AnalogInput_Coefficients', key 'Coefficient7': ",
        "could not convert string to float: 'x'"}},
  };
  for (const auto& c : cases) {
    write_file(d / "settings.ini", c.text);
    std::string err;
    try {
      signals::get_coeffs_and_offs(d / "settings.ini");
      // Reached only when nothing was thrown; the text then fails the prefix check below and shows
      // up in its message.
      err = "(no failure)";
    } catch (const ValueError& e) {
      err = e.what();
    }
    // Searching backwards from position 0 can match only at the start, so the message must begin
    // with the full path.
    EXPECT_EQ(err.rfind(d / "settings.ini: line ", 0), 0u) << err;
    for (const auto& p : c.parts) EXPECT_NE(err.find(p), std::string::npos) << err << " / " << p;
  }
  // The plant's own INI reader says the same in its typed reads.
  write_file(d / "base.ini", "[S]\nWeight=12 kg\n");
  configparser::KoraConfigParser cp(d / "base.ini");
  try {
    cp.getint("S", "Weight");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), d / "base.ini" +
                                         ": line 2: section 'S', key 'Weight': invalid literal "
                                         "for int() with base 10: '12 kg'");
  }
  // koratool too.
  write_file(d / "settings.ini", cases[0].text);
  // The loop left the last case's text in settings.ini, which is why the first was written again
  // before this run.
  auto r = testutil::run({KORATOOL_PATH, "coeffs", d / "settings.ini"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(d / "settings.ini: line 3: section 'AnalogInput_Coefficients', key "
                           "'Coefficient3': could not convert string to float: '1,5'"),
            std::string::npos)
      << r.err;
}

// Only text starting with IORSH_ under a sig_ or sigs_ key is named; sink and signal_lists do not
// qualify. A list adds the item's index, but one unsuitable item drops the whole list, so DI_005
// and DI_006 are absent. DI_001 is found twice: Bin1's later name wins, in the first one's place.
TEST(SymbolicNames, FromStructure) {
  Map s = hjson::parse_object(R"(
    Mixer1: {
      _name: Mixer 1
      sig_start: IORSH_DO_012
      sigs_is_open: ["IORSH_DI_001", "IORSH_DI_002"]
      sigs_single: IORSH_AI_04
      sigs_empty: []
      sigs_mixed: ["IORSH_DI_005", "x"]
      sigs_num: ["IORSH_DI_006", 1]
      sig_none: null
      sig_plain: DI_7
      sink: IORSH_DO_001
      scale: 1.5
      sig_nested: {a: "IORSH_DI_009"}
      signal_lists: ["IORSH_DI_010"]
    }
    Note: "not a node"
    Bin1: {
      sig_open: IORSH_DI_001
    }
  )");
  EXPECT_EQ(to_json(structure::find_signal_symbolic_names(s)),
            R"({"IORSH_DO_012": "Mixer1.sig_start", "IORSH_DI_001": "Bin1.sig_open", )"
            R"("IORSH_DI_002": "Mixer1.sigs_is_open.1", "IORSH_AI_04": "Mixer1.sigs_single"})");
}

// A structure naming very many signals maps them all; each raw name was once looked for among
// all before it.
TEST(FindSignalSymbolicNames, VeryManySignals) {
  // No time is asserted. Searching all earlier names for each new one would take about 1.25
  // billion comparisons, and the test would visibly crawl.
  const int n = 50000;
  Map s;
  for (int i = 0; i < n; ++i)
    s.push_back("Node" + std::to_string(i), Map{{"sig_a", "IORSH_X_" + std::to_string(i)}});
  s.push_back("Again", Map{{"sig_b", "IORSH_X_7"}});
  Map names = structure::find_signal_symbolic_names(s);
  // The repeated IORSH_X_7 must not add an entry. A fatal check is used because the lines below
  // index into the map.
  ASSERT_EQ(names.size(), static_cast<size_t>(n));
  EXPECT_EQ(names.at("IORSH_X_7"), Value("Again.sig_b"));
  EXPECT_EQ((names.begin() + 7)->first, "IORSH_X_7");
}

// Pairs of maps print as a two-item JSON array. The file lists the analog input first, yet the
// binary output leads, as the builder fixes the section order.
TEST(KoratoolNaming, CommandsPrintTheMaps) {
  TempDir d;
  write_file(d / "base.ini",
             "[AnalogInput_Signals]\nConsistency=5\n[BinaryOutput_Signals]\nO_CEM2intoBin3=6\n");
  write_file(d / "settings.ini",
             "[AnalogInput_Coefficients]\nCoefficient5=0.5\n[AnalogInput_Offsets]\nOffset5=2\n");
  write_file(d / "s.hjson", "M: {\n  sig_a: IORSH_DI_001\n}\n");
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"signal-maps", d / "base.ini"},
       R"([{"O_CEM2intoBin3": "IORSH_DO_006", "Consistency_val": "IORSH_AI_05_VAL", )"
       R"("Consistency": "IORSH_AI_05"}, {"IORSH_DO_006": "O_CEM2intoBin3", )"
       R"("IORSH_AI_05_VAL": "Consistency_val", "IORSH_AI_05": "Consistency"}])"},
      {{"coeffs", d / "settings.ini"}, R"([{"IORSH_AI_05": 0.5}, {"IORSH_AI_05": 2}])"},
      {{"silo-to-bin", d / "base.ini"}, R"([["Cement", 2, 3]])"},
      {{"structure", "hjson", d / "s.hjson"}, R"({"M": {"sig_a": "IORSH_DI_001"}})"},
      {{"structure", "symbolic", d / "s.hjson"}, R"({"IORSH_DI_001": "M.sig_a"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KORATOOL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testutil::run(argv);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    // The whole output is compared, so any extra line or a missing final newline fails.
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.args[0];
  }
  write_file(d / "bad.hjson", "M: {\n  sig_a: [\n}\n");
  auto r = testutil::run({KORATOOL_PATH, "structure", "hjson", d / "bad.hjson"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.hjson: line "), std::string::npos) << r.err;
}
