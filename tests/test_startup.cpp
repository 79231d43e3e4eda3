// The viewer's start-up without a window: the recording list and failures before the window.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/startup.h"
#include "koralib/koradir.h"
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

TEST(Tracelens, BadArgumentEndsStartUpWithUnhandledException) {
  TempDir d;
  write_file(d / "data/broken.zip", "no archive");
  for (const std::string& bad : {d / "nowhere", d / "data"}) {
    auto r = testutil::run({TRACELENS_PATH, bad}, "", d.str(), {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(": CRITICAL: unhandled exception\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(bad == d / "data" ? std::string("broken.zip") : bad), std::string::npos)
        << r.err;
    // The log file in the working directory has it too.
    EXPECT_NE(testutil::read_file(d / "tracelens.log").find("unhandled exception"),
              std::string::npos);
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
  auto bad = testutil::run({TRACELENS_PATH, "--no-such-option"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE((bad.out + bad.err).find("Usage:"), std::string::npos);
}

TEST(Koratool, ListAndItsFailures) {
  TempDir d;
  write_file(d / "data/a.dat", "x");
  auto r = testutil::run({KORATOOL_PATH, "list", d / "data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"fn\": \"a.dat\", \"ffn\": \"" + (d / "data") + "/a.dat\"}\n");

  auto missing = testutil::run({KORATOOL_PATH, "list", d / "gone"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_NE(missing.err.find(d / "gone"), std::string::npos) << missing.err;
  EXPECT_EQ(testutil::lines(missing.err).size(), 1u);

  auto usage = testutil::run({KORATOOL_PATH, "list"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("Usage:"), std::string::npos);

  auto version = testutil::run({KORATOOL_PATH, "--version"});
  EXPECT_EQ(version.out, "7.0\n");
}

TEST(Koratool, TimesMustBeDecimalSeconds) {
  TempDir d;
  write_file(d / "a.jsons", "{\"type\": \"header\", \"t\": 1.0}\n");
  for (const char* bad : {"--since=nan", "--since=inf", "--till=0x10", "--since=", "--till=1s"}) {
    auto r = testutil::run({KORATOOL_PATH, "cat", bad, d / "a.jsons"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("not a time in seconds"), std::string::npos) << bad << r.err;
  }
  EXPECT_EQ(testutil::run({KORATOOL_PATH, "cat", "--since=0.5", "--till=1e3", d / "a.jsons"}).status, 0);
}
