// Every writer that replaces a file (the INI map writers, the exchange, placement and
// parameter writers, convert, copy_safe) keeps what the file is: protection, owner, group,
// mode, hard links and links; and it refuses what it may not write or read before it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "koralib/comm/exchange.h"
#include "koralib/comm/parameters.h"
#include "koralib/comm/placements.h"
#include "koralib/core/error.h"
#include "koralib/core/replace.h"
#include "koralib/utils/files.h"
#include "koralib/utils/ini_writers.h"
#include "testutil.h"

using namespace koralib;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;
namespace fs = std::filesystem;

namespace {

const char OLD[] = "[Keep]\nA=1\n\n";

struct Writer {
  const char* what;
  const char* target;  // the target's name: convert takes the format from it
  bool reads_first;    // keeps the rest of the file, so it reads it first
  // Writes `fn`; `src` is a readable file of the fixture that the writer may copy or convert.
  std::function<void(const std::string& fn, const std::string& src)> write;
};

// koratool where the account nobody can run it: the build tree may lie in a folder only its
// owner can enter (a clone in a fresh temporary folder).
const std::string& koratool_for_anyone() {
  static TempDir dir;
  static const std::string path = [] {
    fs::permissions(dir.path(), fs::perms(0755));
    std::string to = dir / "koratool";
    fs::copy_file(KORATOOL_PATH, to);
    fs::permissions(to, fs::perms(0755));
    return to;
  }();
  return path;
}

const std::vector<Writer>& writers() {
  koratool_for_anyone();  // copied now, by the tests' own account: the writers may run as nobody
  static const std::vector<Writer> all = {
      {"ini map writer", "t.ini", true,
       [](const std::string& fn, const std::string&) {
         utils::dict_to_ini_f(Map{{"Weight", Value(5)}}, fn, "Order");
       }},
      {"exchange writer", "t.ini", true,
       [](const std::string& fn, const std::string&) {
         comm::order_to_ini_f(Map{{"Number", Value("7")}}, fn);
       }},
      {"placement writer", "t.ini", false,
       [](const std::string& fn, const std::string&) {
         Map e{{"type", Value("Cement")}, {"silo_minor", Value(1)}, {"substitution", Value()}};
         comm::placements_to_ini_f(Map{{"CementSilo3", Value(e)}}, fn, {});
       }},
      {"parameter writer", "t.ini", true,
       [](const std::string& fn, const std::string&) {
         comm::parameters_to_ini_f(Map{{"Mixer1", Value(Map{{"Delay", Value(5)}})}}, fn, {});
       }},
      {"convert", "t.jsons", false,
       [](const std::string& fn, const std::string& src) {
         auto r = testutil::run({koratool_for_anyone(), "convert", src, fn});
         if (r.status != 0) throw IoError(r.err);
       }},
      {"copy_safe", "t.ini", false,
       [](const std::string& fn, const std::string& src) { utils::copy_safe(src, fn); }},
  };
  return all;
}

// A fixture folder that nobody may enter and read, as a fresh clone's temporary folders are
// not (mode 0700), with the source every writer may use.
struct Fixture {
  TempDir d;
  std::string src;
  Fixture() {
    fs::permissions(d.path(), fs::perms(0755));
    src = d / "src.jsons";
    write_file(src,
               "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"t\": 1.0, \"v\": 1}\n");
    fs::permissions(src, fs::perms(0644));
  }
};

// The writers as koratool runs them, from the command line to the file.
struct Command {
  const char* what;
  const char* target;
  std::function<std::vector<std::string>(const std::string& fn, const std::string& src)> args;
  const char* input = "";
};

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"ini put", "t.ini",
       [](const std::string& fn, const std::string&) {
         return std::vector<std::string>{"ini", "put", fn, "Keep"};
       },
       R"({"A": 2, "Comment": "longer than the old file"})"},
      {"exchange write", "t.ini",
       [](const std::string& fn, const std::string&) {
         return std::vector<std::string>{"exchange", "write", fn, "order", "Keep"};
       },
       R"({"A": "2", "Comment": "longer than the old file"})"},
      {"placements write", "t.ini",
       [](const std::string& fn, const std::string&) {
         return std::vector<std::string>{"placements", "write", fn};
       },
       R"({"CementSilo3": {"type": "Cement", "silo_minor": 1, "substitution": null}})"},
      {"parameters write", "t.ini",
       [](const std::string& fn, const std::string&) {
         return std::vector<std::string>{"parameters", "write", fn};
       },
       R"({"Mixer1": {"Delay": 5}})"},
      {"convert", "t.jsons",
       [](const std::string& fn, const std::string& src) {
         return std::vector<std::string>{"convert", src, fn};
       }},
      {"copy-safe", "t.ini",
       [](const std::string& fn, const std::string& src) {
         return std::vector<std::string>{"copy-safe", src, fn};
       }},
      {"copy-safe into its own temporary name", "t_",
       [](const std::string& fn, const std::string& src) {
         return std::vector<std::string>{"copy-safe", src, fn};
       }},
  };
  return all;
}

// koratool with `args`; killed should it wait for ever, so that a writer that hangs fails the
// test instead of stopping it.
testutil::RunResult koratool(const std::vector<std::string>& args, const std::string& input = {},
                             const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "20", KORATOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::run(argv, input, {}, env);
}

// The environment in which the disk that holds `fn` is full (see fault/full_disk.cpp).
std::vector<std::string> full_disk_at(const std::string& fn) {
  // A sanitized koratool wants its runtime first; the preloaded fault carries none.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
  return {std::string("LD_PRELOAD=") + FULL_DISK_FAULT_PATH, "KORA_FULL_DISK_FILE=" + fn, asan};
}

struct stat stat_of(const std::string& fn) {
  struct stat st {};
  EXPECT_EQ(::stat(fn.c_str(), &st), 0) << fn;
  return st;
}

// Nothing but the named files is in the folder: no temporary file stayed behind.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(FileWriters, RefuseATargetTheCallerMayNotWrite) {
  if (!testutil::nobody()) GTEST_SKIP() << "needs root and the account nobody";
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.what);
    Fixture f;
    std::string fn = f.d / w.target;
    write_file(fn, OLD);
    testutil::give_to_nobody(fn, 0444);
    testutil::give_to_nobody(f.d.str(), 0755);
    std::string err = testutil::as_nobody([&] { w.write(fn, f.src); });
    EXPECT_NE(err.find(fn), std::string::npos) << err;
    EXPECT_EQ(read_file(fn), OLD);
    EXPECT_EQ(stat_of(fn).st_mode & 07777, 0444u);
    EXPECT_EQ(names_in(f.d.str()), (std::set<std::string>{"src.jsons", w.target}));
  }
}

TEST(FileWriters, RefuseAnExistingTargetTheyCannotRead) {
  if (!testutil::nobody()) GTEST_SKIP() << "needs root and the account nobody";
  for (const auto& w : writers()) {
    if (!w.reads_first) continue;
    SCOPED_TRACE(w.what);
    Fixture f;
    std::string fn = f.d / w.target;
    write_file(fn, OLD);
    testutil::give_to_nobody(fn, 0200);
    testutil::give_to_nobody(f.d.str(), 0755);
    std::string err = testutil::as_nobody([&] { w.write(fn, f.src); });
    EXPECT_NE(err.find("cannot read " + fn), std::string::npos) << err;
    EXPECT_EQ(read_file(fn), OLD);
  }
}

TEST(FileWriters, ReplacedFileKeepsOwnerGroupAndMode) {
  if (!testutil::nobody()) GTEST_SKIP() << "needs root and the account nobody";
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.what);
    Fixture f;
    std::string fn = f.d / w.target;
    write_file(fn, OLD);
    testutil::give_to_nobody(fn, 0640);
    // copy_safe copies the source's permission bits by its nature.
    fs::permissions(f.src, fs::perms(0640));
    EXPECT_EQ(testutil::error_of([&] { w.write(fn, f.src); }), "(no error)");
    EXPECT_NE(read_file(fn), OLD);
    struct stat st = stat_of(fn);
    EXPECT_EQ(st.st_uid, testutil::nobody()->uid);
    EXPECT_EQ(st.st_gid, testutil::nobody()->gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(f.d.str()), (std::set<std::string>{"src.jsons", w.target}));
  }
}

TEST(FileWriters, WriteInPlaceWhereReplacingWouldChangeWhatTheFileIs) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.what);
    {
      // Another hard link sees the new text too.
      Fixture f;
      std::string fn = f.d / w.target;
      write_file(fn, OLD);
      fs::create_hard_link(fn, f.d / "second");
      EXPECT_EQ(testutil::error_of([&] { w.write(fn, f.src); }), "(no error)");
      EXPECT_NE(read_file(fn), OLD);
      EXPECT_EQ(read_file(f.d / "second"), read_file(fn));
      EXPECT_EQ(stat_of(fn).st_nlink, 2u);
    }
    if (testutil::nobody()) {
      // A file nobody may write, in a folder nobody may not write.
      Fixture f;
      std::string fn = f.d / w.target;
      write_file(fn, OLD);
      testutil::give_to_nobody(fn, 0644);
      std::string err = testutil::as_nobody([&] { w.write(fn, f.src); });
      EXPECT_EQ(err, "(no error)");
      EXPECT_NE(read_file(fn), OLD);
      EXPECT_EQ(stat_of(fn).st_uid, testutil::nobody()->uid);
    }
  }
}

TEST(FileWriters, FollowChainsOfLinksToTheFinalFile) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.what);
    Fixture f;
    // lp2 -> lp (absolute), lp -> real/<target> (relative); named like the target, since
    // convert takes the format from the name it is given.
    std::string target = w.target, real = f.d / ("real/" + target);
    std::string lp = f.d / ("lp." + target), lp2 = f.d / ("lp2." + target);
    write_file(real, OLD);
    fs::create_symlink("real/" + target, lp);
    fs::create_symlink(lp, lp2);
    EXPECT_EQ(testutil::error_of([&] { w.write(lp2, f.src); }), "(no error)");
    EXPECT_TRUE(fs::is_symlink(lp2));
    EXPECT_TRUE(fs::is_symlink(lp));
    EXPECT_NE(read_file(real), OLD);
    EXPECT_EQ(read_file(lp2), read_file(real));
  }
}

TEST(FileWriters, TargetNamesNearTheLengthLimit) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.what);
    Fixture f;
    std::string name = std::string(w.target);
    name = std::string(255 - name.size(), 'n') + name;
    std::string fn = f.d / name;
    EXPECT_EQ(testutil::error_of([&] { w.write(fn, f.src); }), "(no error)");
    EXPECT_TRUE(fs::exists(fn));
    EXPECT_EQ(names_in(f.d.str()).size(), 2u);
  }
}

// An interrupted conversion removes its temporary file: the input is a pipe that the test
// holds open, so the conversion is surely under way when the signal comes.
TEST(Convert, InterruptLeavesNoTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir d;
    std::string in = d / "in.jsons";
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    pid_t pid = fork();
    if (pid == 0) {
      execl(KORATOOL_PATH, KORATOOL_PATH, "convert", in.c_str(), (d / "out.jsons.xz").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int w = open(in.c_str(), O_WRONLY);
    std::string line = "{\"type\": \"value_integer\", \"k\": \"K\", \"t\": 1.0, \"v\": 1}\n";
    ASSERT_EQ(write(w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The temporary file is there while the conversion waits for more.
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = names_in(d.str()).size() > 1;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(w);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(names_in(d.str()), std::set<std::string>{"in.jsons"});
  }
}

// Where the new content goes into the file itself (another hard link shares it, or it is its
// own temporary name), a full disk leaves it as it was: the space is taken before the first
// byte is written.
TEST(FileWriters, FullDiskLeavesATargetWrittenInPlaceAsItWas) {
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::string fn = f.d / c.target;
    write_file(fn, OLD);
    std::set<std::string> names = {"src.jsons", c.target};
    if (!std::string(c.target).ends_with('_')) {
      fs::create_hard_link(fn, f.d / "second");
      names.insert("second");
    }
    auto r = koratool(c.args(fn, f.src), c.input, full_disk_at(fn));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(fn), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
    EXPECT_EQ(read_file(fn), OLD);
    EXPECT_EQ(names_in(f.d.str()), names);
    // With room on the disk the same command goes through.
    r = koratool(c.args(fn, f.src), c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(fn), OLD);
  }
}

// A target that is no regular file (a FIFO that nobody reads, a character device behind a
// link) is refused with a message, and never waited on, read or written.
TEST(FileWriters, RefuseATargetThatIsNoRegularFile) {
  struct Kind {
    const char* what;
    std::function<void(const std::string& fn)> make;
    fs::file_type type;
  } kinds[] = {
      {"FIFO", [](const std::string& fn) { ASSERT_EQ(mkfifo(fn.c_str(), 0644), 0); },
       fs::file_type::fifo},
      {"link to a character device",
       [](const std::string& fn) { fs::create_symlink("/dev/null", fn); }, fs::file_type::symlink},
  };
  for (const auto& c : commands()) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + k.what);
      Fixture f;
      std::string fn = f.d / c.target;
      k.make(fn);
      auto r = koratool(c.args(fn, f.src), c.input);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(fn), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
      EXPECT_EQ(fs::symlink_status(fn).type(), k.type);
      EXPECT_EQ(names_in(f.d.str()), (std::set<std::string>{"src.jsons", c.target}));
    }
  }
}

// copy-safe refuses a source it would wait on or read for ever, and a temporary name that is
// not its own to write (a FIFO, another file's hard link), as it refuses one that is a link:
// the target, and whatever the temporary name is, stay as they were.
TEST(CopySafe, RefusesASourceOrTemporaryNameThatIsNotAFileOfItsOwn) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    const char* src;
    const char* names;   // the name the message names
    fs::file_type type;  // what that name still is afterwards
  } cases[] = {
      {"source is a FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "in").c_str(), 0644), 0); },
       "in", "in", fs::file_type::fifo},
      {"source is a character device",
       [](const TempDir& d) { fs::create_symlink("/dev/null", d / "in"); }, "in", "in",
       fs::file_type::symlink},
      {"temporary name is a FIFO",
       [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "t.in_").c_str(), 0644), 0); }, "src.jsons",
       "t.in_", fs::file_type::fifo},
      {"temporary name is another file's hard link",
       [](const TempDir& d) { fs::create_hard_link(d / "other.txt", d / "t.in_"); }, "src.jsons",
       "t.in_", fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::string fn = f.d / "t.ini";
    write_file(fn, OLD);
    write_file(f.d / "other.txt", "other");
    c.setup(f.d);
    auto names = names_in(f.d.str());
    auto r = koratool({"copy-safe", f.d / c.src, fn});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(f.d / c.names), std::string::npos) << r.err;
    EXPECT_EQ(read_file(fn), OLD);
    EXPECT_EQ(read_file(f.d / "other.txt"), "other");
    EXPECT_EQ(fs::symlink_status(f.d / c.names).type(), c.type);
    EXPECT_EQ(names_in(f.d.str()), names);
  }
}
