// The viewer's start-up without a window: the recording list and failures before the window.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/startup.h"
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

TEST(AssembleFns, DefaultLocationsTakeTheFirstMatchingPatternOnly) {
  TempDir d;
  write_file(d / "tracekeeper/signals_b.dat", "");
  write_file(d / "tracekeeper/signals_a.dat", "");
  write_file(d / "tracekeeper/signals_c.jsons", "");
  std::filesystem::create_directories(d / "tracelens");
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
  for (const Case& c : {Case{d / "nowhere", d / "nowhere: no such file or directory"},
                        Case{d / "data", "broken.zip"}}) {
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
  EXPECT_EQ(bad.err.rfind("Unexpected argument: --bogus\n\nRecorded signals viewer.\n", 0), 0u)
      << bad.err;
  EXPECT_NE(bad.err.find("Usage:\n  tracelens [options] [<fn_or_dir>...]\n"), std::string::npos);
}

