/*
 * Checks how resolve_context turns optional paths for structure.hjson, base.ini and settings.ini,
 * plus whatever lies in ../set, into signal names and analog calibration, and which log lines it
 * leaves on the way. Plant lays the files out on disk, and resolve_in runs the resolution from the
 * plant's run directory with the log captured. The working directory and the default logger belong
 * to the whole process, so resolve_in swaps them for one call at a time. Two tests also start
 * koratool as a separate process and read its output.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "analysis/context.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
namespace fs = std::filesystem;

namespace {

// Runs the context resolution in `cwd` and returns the log lines as "LEVEL message".
struct Logged {
  tracelens::Context ctx;
  std::vector<std::string> log;
};

Logged resolve_in(const std::string& cwd, const std::optional<std::string>& structure,
                  const std::optional<std::string>& base,
                  const std::optional<std::string>& settings) {
  std::ostringstream os;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(os);
  // %l prints the level name in lower case, so a line reads "info using ..." with no timestamp and
  // can be compared as fixed text.
  sink->set_pattern("%l %v");
  auto saved = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  spdlog::default_logger()->set_level(spdlog::level::trace);
  auto old = fs::current_path();
  fs::current_path(cwd);
  Logged out;
  try {
    out.ctx = tracelens::resolve_context(structure, base, settings);
  } catch (...) {
    // The sink holds a reference to the local stream os, so a logger left installed after a throw
    // would write into a destroyed stream. Tests that expect an exception rely on both settings
    // being put back here.
    fs::current_path(old);
    spdlog::set_default_logger(saved);
    throw;
  }
  fs::current_path(old);
  spdlog::set_default_logger(saved);
  out.log = testutil::lines(os.str());
  return out;
}

// A plant in a temporary directory: the viewer runs in <root>/run, the plant files lie in
// <root>/set, where "../set/..." finds them.
struct Plant {
  TempDir dir;
  // Built from dir, so dir has to stay declared above it: members are initialised in declaration
  // order.
  std::string run = dir / "run";
  Plant() { fs::create_directories(run); }
  std::string set(const std::string& name) const { return dir / ("set/" + name); }
  // The three plant files share analog channel 3 (sig_w here, Consistency in base.ini,
  // Coefficient3 and Offset3 in settings.ini), so the tests can look for IORSH_AI_03 whichever
  // files are in use.
  void structure() const {
    write_file(set("structure.hjson"), "Mixer1: {\n  sig_start: IORSH_DO_012\n  sig_w: IORSH_AI_03\n}\n");
  }
  void base() const {
    write_file(set("base.ini"), "[AnalogInput_Signals]\nConsistency=3\n[BinaryInput_Signals]\nI_PC=7\n");
  }
  void settings() const {
    write_file(set("settings.ini"),
               "[AnalogInput_Coefficients]\nCoefficient3=0.5\n[AnalogInput_Offsets]\nOffset3=2\n");
  }
};

const char* const W_STRUCT = "warning structure.hjson path not specified, trying autodetection";
const char* const W_BASE = "warning base.ini path not specified, trying autodetection";
const char* const W_SETTINGS = "warning settings.ini path not specified, trying autodetection";

}  // namespace

// The rows spell out the precedence. Once a structure.hjson is given or found, base.ini is ignored
// and settings.ini counts only when given. A given base.ini suppresses the search for a structure,
// but settings.ini is still searched for. The log is compared whole, so an extra, absent or
// reordered line fails the row.
TEST(Context, FileChoiceAndItsLogLines) {
  struct Case {
    const char* name;
    bool has_structure, has_base, has_settings;  // files present in ../set
    std::optional<std::string> structure, base, settings;  // given on the command line
    std::vector<std::string> log;
    bool symbolic, calibrated;
  } cases[] = {
      {"nothing given, nothing found", false, false, false, {}, {}, {},
       {W_STRUCT, W_BASE, W_SETTINGS, "info base.ini not specified",
        "info settings.ini not specified"},
       false, false},
      {"structure found, settings.ini present but not looked for", true, true, true, {}, {}, {},
       {W_STRUCT, "info using structure.hjson in ../set/structure.hjson"}, true, false},
      {"structure and base.ini given: base.ini ignored", false, false, false,
       "../set/structure.hjson", "../set/base.ini", {},
       {"info using structure.hjson in ../set/structure.hjson"}, true, false},
      {"structure with a given settings.ini", true, false, true, "../set/structure.hjson", {},
       "../set/settings.ini", {"info using structure.hjson in ../set/structure.hjson"}, true,
       true},
      {"base.ini given: no structure looked for", true, true, true, {}, "../set/base.ini", {},
       {W_SETTINGS, "info will read base.ini from ../set/base.ini",
        "info will read settings.ini from ../set/settings.ini"},
       true, true},
      {"base.ini and settings.ini found", false, true, true, {}, {}, {},
       {W_STRUCT, W_BASE, W_SETTINGS, "info will read base.ini from ../set/base.ini",
        "info will read settings.ini from ../set/settings.ini"},
       true, true},
      {"given paths that do not exist are named and read as empty", false, false, false, {},
       "nope/base.ini", "nope/settings.ini",
       {"info will read base.ini from nope/base.ini",
        "info will read settings.ini from nope/settings.ini"},
       false, false},
  };
  for (const auto& c : cases) {
    Plant p;
    // A given path under ../set puts its file on disk even when the has_ flag is false. The nope/
    // paths match neither comparison below, so those files stay absent.
    if (c.has_structure || c.structure) p.structure();
    if (c.has_base || c.base == std::optional<std::string>("../set/base.ini")) p.base();
    if (c.has_settings || c.settings == std::optional<std::string>("../set/settings.ini")) p.settings();
    auto r = resolve_in(p.run, c.structure, c.base, c.settings);
    EXPECT_EQ(r.log, c.log) << c.name;
    EXPECT_EQ(r.ctx.ior_to_base.count("IORSH_AI_03") == 1, c.symbolic) << c.name;
    EXPECT_EQ(r.ctx.ior_to_base.count("IORSH_AI_VAL_03") == 1, c.symbolic) << c.name;
    if (c.calibrated) {
      EXPECT_EQ(r.ctx.coeffs, (tracelens::CoeffMap{{"IORSH_AI_03", 0.5}})) << c.name;
      EXPECT_EQ(r.ctx.offs, (tracelens::OffsMap{{"IORSH_AI_03", 2}})) << c.name;
    } else {
      EXPECT_TRUE(r.ctx.coeffs.empty() && r.ctx.offs.empty()) << c.name;
    }
  }
}

TEST(Context, SymbolicNamesWithAnalogValueAliases) {
  Plant p;
  write_file(p.set("base.ini"),
             "[AnalogInput_Signals]\nConsistency=3\nFar=105\n[BinaryInput_Signals]\nI_PC=7\n");
  auto r = resolve_in(p.run, {}, "../set/base.ini", {});
  // Analog numbers are padded to two digits and binary inputs to three: 3 becomes 03, 105 stays as
  // it is, 7 becomes 007. The _VAL suffix maps to the name with _val added, while the VAL_ infix
  // maps to the plain name and is expected for 03 but not for 105. Comparing the whole map also
  // catches surplus aliases.
  EXPECT_EQ(r.ctx.ior_to_base,
            (tracelens::NameMap{{"IORSH_AI_03", "Consistency"},
                                {"IORSH_AI_03_VAL", "Consistency_val"},
                                {"IORSH_AI_VAL_03", "Consistency"},
                                {"IORSH_AI_105", "Far"},
                                {"IORSH_AI_105_VAL", "Far_val"},
                                {"IORSH_DI_007", "I_PC"}}));

  p.structure();
  // The base.ini written above is still in ../set, yet the names now come from the structure
  // alone, as object and key joined by a dot. Here the analog signal gets the VAL_ infix alias but
  // no _VAL suffix entry.
  r = resolve_in(p.run, "../set/structure.hjson", {}, {});
  EXPECT_EQ(r.ctx.ior_to_base, (tracelens::NameMap{{"IORSH_AI_03", "Mixer1.sig_w"},
                                                   {"IORSH_AI_VAL_03", "Mixer1.sig_w"},
                                                   {"IORSH_DO_012", "Mixer1.sig_start"}}));
}

TEST(Context, BrokenStructureStopsStartUp) {
  Plant p;
  write_file(p.set("structure.hjson"), "Mixer1: {\n  sig_a: [\n}\n");
  // The file is found by autodetection and its array is never closed, which raises an error
  // instead of falling back to base.ini.
  EXPECT_THROW(resolve_in(p.run, {}, {}, {}), koralib::FormatError);
  // A given structure path that does not exist is an error too, unlike a missing base.ini or
  // settings.ini, which is read as empty.
  EXPECT_THROW(resolve_in(p.run, "../set/none.hjson", {}, {}), koralib::IoError);
}

// A settings.ini value that is no number stops start-up with a message that says where.
TEST(Context, BadCalibrationNamesFileSectionKeyAndText) {
  Plant p;
  p.base();
  write_file(p.set("settings.ini"), "[AnalogInput_Coefficients]\nCoefficient3=1,5\n");
  const std::string want =
      "../set/settings.ini: line 2: section 'AnalogInput_Coefficients', key 'Coefficient3': "
      "could not convert string to float: '1,5'";
  try {
    resolve_in(p.run, {}, "../set/base.ini", "../set/settings.ini");
    ADD_FAILURE();
  } catch (const koralib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), want);
  }
  // No paths are passed here, so the tool finds both files itself and must report the same
  // ../set/settings.ini text. The message is searched for within stderr because log lines may
  // surround it.
  auto r = testutil::run({KORATOOL_PATH, "context"}, "", p.run);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

// koratool context runs the same resolution: its maps on stdout, its log lines on stderr.
TEST(Context, KoratoolContext) {
  Plant p;
  p.base();
  p.settings();
  auto r = testutil::run({KORATOOL_PATH, "--verbose", "context"}, "", p.run);
  ASSERT_EQ(r.status, 0) << r.err;
  // One line holds the three maps in a fixed order: names, coefficients, offsets. The offset
  // prints as the integer 2, not 2.0.
  EXPECT_EQ(r.out,
            R"([{"IORSH_AI_03": "Consistency", "IORSH_AI_03_VAL": "Consistency_val", )"
            R"("IORSH_AI_VAL_03": "Consistency", "IORSH_DI_007": "I_PC"}, )"
            R"({"IORSH_AI_03": 0.5}, {"IORSH_AI_03": 2}])"
            "\n");
  std::vector<std::string> msgs;
  for (const auto& l : testutil::lines(r.err)) {
    // "2021-06-30 14:05:09.041237: INFO: message" -> "INFO: message"
    auto colon = l.find(": ");
    // The colons inside the time are followed by digits, so the first ": " is the one that ends
    // the timestamp. A line without it is kept whole and then shows up as a mismatch below.
    msgs.push_back(colon == std::string::npos ? l : l.substr(colon + 2));
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "WARNING: structure.hjson path not specified, trying autodetection",
                      "WARNING: base.ini path not specified, trying autodetection",
                      "WARNING: settings.ini path not specified, trying autodetection",
                      "INFO: will read base.ini from ../set/base.ini",
                      "INFO: will read settings.ini from ../set/settings.ini"}));
}
