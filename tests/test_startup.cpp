// The viewer's start-up without a window: the recording list and failures before the window.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zip.h>

#include <sstream>

#include "analysis/load_data.h"
#include "core/startup.h"
#include "koralib/core/error.h"
#include "koralib/koradir/list.h"
#include "koralib/utils/logging.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;

namespace {


// Captures what is logged while it lives.

}  // namespace

TEST(AssembleFns, FilesAsWrittenDirectoriesListedAllSorted) {
  TempDir d;
  write_file(d / "data/signals_1.jsons", "");
  write_file(d / "data/sub/signals_2.dat", "");
  write_file(d / "z.jsons", "");
  testutil::Cwd cwd(d.str());
  testutil::LogCapture log;
  auto fns = tracelens::assemble_fns({"z.jsons", "data/", "z.jsons", d / "data"});
  std::vector<std::string> want = {d / "data/signals_1.jsons", d / "data/sub/signals_2.dat",
                                   "data//signals_1.jsons", "data//sub/signals_2.dat",
                                   "z.jsons", "z.jsons"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fns, want);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "DEBUG: final fns: " + tracelens::bracketed(want));
}

namespace {

// The zip sources point at the strings in `members` without owning them (last argument 0), and
// libzip reads them when zip_close writes the archive, so `members` must outlive that call. A
// failed ASSERT leaves this helper but not the test that called it.
void make_zip(const std::string& fn,
              const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(fn.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : members)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0),
                 ZIP_FL_ENC_UTF_8);
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace

TEST(AssembleFns, AnArchiveNamedOnItsOwnIsListedMemberByMember) {
  TempDir d;
  const std::string a = R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": 100})"
                        "\n";
  const std::string b = R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 200})"
                        "\n";
  make_zip(d / "2026-05.zip", {{"signals_a.jsons", a}, {"signals_b.jsons", b}});
  // libzip does not create parent directories, so data must exist before an archive is written
  // into it.
  std::filesystem::create_directories(d / "data");
  make_zip(d / "data/2026-04.zip", {{"signals_c.jsons", a}});
  testutil::Cwd cwd(d.str());
  // The same archive named on its own and met in a directory gives the same kind of names.
  auto fns = tracelens::assemble_fns({"2026-05.zip", "data"});
  EXPECT_EQ(fns,
            (std::vector<std::string>{"2026-05.zip/signals_a.jsons", "2026-05.zip/signals_b.jsons",
                                      "data/2026-04.zip/signals_c.jsons"}));
  // And the members load.
  auto r = tracelens::load_data({fns[0], fns[1]}, std::nullopt, std::nullopt, nullptr, nullptr);
  // The first time comes from signals_a.jsons (100) and the last from signals_b.jsons (200), which
  // shows that both members were read.
  EXPECT_EQ(r.xdata.at("IORSH_DI_001").front(), 100);
  EXPECT_EQ(r.xdata.at("IORSH_DI_001").back(), 200);
  // A ".zip" that is no archive stops start-up, named, as it does in a directory.
  write_file(d / "broken.zip", "PK not really");
  try {
    tracelens::assemble_fns({"broken.zip"});
    // Reached when nothing is thrown. An exception of another type passes the handler below and
    // fails the test through gtest.
    ADD_FAILURE() << "no failure";
  } catch (const koralib::IoError& e) {
    EXPECT_NE(std::string(e.what()).find("broken.zip"), std::string::npos) << e.what();
  }
}

TEST(AssembleFns, DefaultLocationsTakeTheFirstMatchingPatternOnly) {
  TempDir d;
  // Written b before a, so the order expected below comes from sorting and not from creation. The
  // .jsons file next to them must stay out once the .dat pattern has matched.
  write_file(d / "tracekeeper/signals_b.dat", "");
  write_file(d / "tracekeeper/signals_a.dat", "");
  write_file(d / "tracekeeper/signals_c.jsons", "");
  std::filesystem::create_directories(d / "tracelens");
  // The default location is relative to the working directory, hence the sibling directory
  // tracelens, which has to exist before the test can change into it.
  testutil::Cwd cwd(d / "tracelens");
  testutil::LogCapture log;
  auto fns = tracelens::assemble_fns({});
  EXPECT_EQ(fns, (std::vector<std::string>{"../tracekeeper/signals_a.dat",
                                           "../tracekeeper/signals_b.dat"}));
  EXPECT_EQ(log.lines().back(),
            "DEBUG: final fns: ['../tracekeeper/signals_a.dat', '../tracekeeper/signals_b.dat']");
}

TEST(AssembleFns, NothingFoundIsCriticalAndEmpty) {
  TempDir d;
  testutil::Cwd cwd(d.str());
  testutil::LogCapture log;
  EXPECT_TRUE(tracelens::assemble_fns({}).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"CRITICAL: no recorded signals found",
                                                   "DEBUG: final fns: []"}));
}

TEST(Tracelens, BadArgumentEndsStartUpWithOneClearLine) {
  TempDir d;
  write_file(d / "data/broken.zip", "no archive");
  struct Case {
    std::string arg, says;
  };
  // In the first case the second string is the path and the message in one: joining the directory
  // with "nowhere: no such file or directory" gives the text expected on the terminal.
  for (const Case& c : {Case{d / "nowhere", d / "nowhere: no such file or directory"},
                        Case{d / "data", "broken.zip"}}) {
    // The offscreen platform lets Qt run without a display. The working directory is the temporary
    // one, where tracelens.log is read back below.
    auto r = testutil::run({TRACELENS_PATH, c.arg}, "", d.str(), {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The terminal gets what is wrong; the trace stays in the log file.
    EXPECT_NE(r.err.find("tracelens: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    std::string log = testutil::read_file(d / "tracelens.log");
    EXPECT_NE(log.find(": CRITICAL: unhandled exception\nTraceback"), std::string::npos) << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
  }
}

TEST(Tracelens, UsageAndVersion) {
  auto v = testutil::run({TRACELENS_PATH, "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "7.0\n");
  auto h = testutil::run({TRACELENS_PATH, "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("  --structure-hjson <fn>  Path to structure.hjson file.\n"),
            std::string::npos);
  // A command line that does not fit: the message on a line of its own, then the usage, all on
  // standard error, and status 2.
  auto bad = testutil::run({TRACELENS_PATH, "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // rfind with position 0 can match at the start alone, so this asks whether standard error begins
  // with the message.
  EXPECT_EQ(bad.err.rfind("Unexpected argument: --bogus\n\nRecorded signals viewer.\n", 0), 0u)
      << bad.err;
  EXPECT_NE(bad.err.find("Usage:\n  tracelens [options] [<fn_or_dir>...]\n"), std::string::npos);
}

