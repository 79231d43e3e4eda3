// `cmake --install` into a fresh prefix: the programs, the desktop entry and the icons, and
// both programs started from there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil.h"

using testutil::TempDir;

namespace {

bool executable(const std::string& fn) {
  struct stat st {};
  return ::stat(fn.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH);
}

std::string file_or_empty(const std::string& fn) {
  return std::filesystem::exists(fn) ? testutil::read_file(fn) : std::string();
}

// Starts the viewer from `cwd` on the offscreen platform, waits until its log says the
// autoload has read the data (or it exits, or a minute passes), then ends it. The log.
std::string run_viewer_until_loaded(const std::string& exe, const std::string& cwd,
                                    const std::string& recording) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Its log goes to tracelens.log as well; the test's output stays readable.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(exe.c_str(), exe.c_str(), "--autoload", recording.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string log;
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 600; ++i) {
    log = file_or_empty(cwd + "/tracelens.log");
    if (log.find("data has been read") != std::string::npos) break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!exited) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  return log;
}

}  // namespace

TEST(Install, TreeUnderAFreshPrefix) {
  TempDir d;
  std::string prefix = d / "prefix";
  auto r = testutil::run({CMAKE_COMMAND_PATH, "--install", KORA_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  for (const char* exe : {"bin/tracelens", "bin/koratool"})
    EXPECT_TRUE(executable(prefix + "/" + exe)) << exe;

  std::string desktop = file_or_empty(prefix + "/share/applications/tracelens.desktop");
  auto lines = testutil::lines(desktop);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[Desktop Entry]");
  for (const char* line : {"Type=Application", "Name=tracelens", "Exec=tracelens %F",
                           "Icon=tracelens", "Terminal=false"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  if (executable("/usr/bin/desktop-file-validate")) {
    auto v = testutil::run(
        {"/usr/bin/desktop-file-validate", prefix + "/share/applications/tracelens.desktop"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }

  // The icon under the name the entry gives, scalable and as a picture.
  std::string svg = file_or_empty(prefix + "/share/icons/hicolor/scalable/apps/tracelens.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  std::string png = file_or_empty(prefix + "/share/icons/hicolor/256x256/apps/tracelens.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Width and height in the header: 256 x 256.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));

  // Both programs run from the prefix.
  auto version = testutil::run({prefix + "/bin/koratool", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "7.0\n");
  auto help = testutil::run({prefix + "/bin/tracelens", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos);

  std::filesystem::create_directory(d / "work");
  testutil::write_file(d / "signals.jsons",
                       R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": 100}
)");
  std::string log =
      run_viewer_until_loaded(prefix + "/bin/tracelens", d / "work", d / "signals.jsons");
  EXPECT_NE(log.find("DEBUG: data has been read (1 records)"), std::string::npos) << log;
}
