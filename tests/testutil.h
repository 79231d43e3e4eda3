// Small helpers for tests: a temporary directory, files, and running a program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& fn, const std::string& content);
std::string read_file(const std::string& fn);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv with `input` on standard input, from working directory `cwd` (when given).
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::string& cwd = {}, const std::vector<std::string>& env = {});

// Lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace testutil

#include <functional>
#include <optional>
#include <sstream>

#include "koralib/core/stream.h"

namespace testutil {

// Items of a reading in the line form, and the failure that ended it ("" when none).
struct Outcome {
  std::vector<std::string> items;
  std::string error;
};
Outcome drain(koralib::Reading r);

// Sets the time zone (TZ) while it lives and puts the old one back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// The message of the library failure that f throws, or "(no error)".
std::string error_of(const std::function<void()>& f);

// The account "nobody", when the tests run as root (as they do in CI) and it exists.
struct Nobody {
  unsigned uid, gid;
};
std::optional<Nobody> nobody();
// Runs f in a child process that has become nobody (user and group) and returns what error_of
// gives there. Permission cases need it: root may write what nobody may not.
std::string as_nobody(const std::function<void()>& f);
// Makes nobody the owner of fn (user and group) and sets its mode.
void give_to_nobody(const std::string& fn, unsigned mode);

// Changes the working directory while it lives.
class Cwd {
 public:
  explicit Cwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~Cwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Captures the process-wide log while it lives, in the viewer's line form, and puts a
// discarding logger back when it goes.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Lines without their time stamps ("INFO: exit").
  std::vector<std::string> lines() const;
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace testutil
