/*
 * Creates temporary files, runs programs and functions in child processes, and swaps process-wide
 * settings for the length of an object's life. Both process helpers fork, wait for the child and
 * gather its output through slurp_fd: run uses temporary files, as_nobody a pipe. The time zone
 * and the default logger belong to the whole process, so their guard objects must be destroyed in
 * reverse order when they are nested.
 */
#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "koratest-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so tmpl holds the real name only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& fn, const std::string& content) {
  std::filesystem::path p(fn);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(fn, std::ios::binary);
  f << content;
}

std::string read_file(const std::string& fn) {
  std::ifstream f(fn, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
// Reads from the descriptor's current offset up to the end or a read error, so the caller must
// rewind a file first.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}
}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::string& cwd, const std::vector<std::string>& env) {
  // Output goes through temporary files so that large outputs cannot dead-lock the pipes.
  char out_t[] = "/tmp/koraout-XXXXXX";
  char err_t[] = "/tmp/koraerr-XXXXXX";
  char in_t[] = "/tmp/korain-XXXXXX";
  int out_fd = mkstemp(out_t), err_fd = mkstemp(err_t), in_fd = mkstemp(in_t);
  if (::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write failed");
  // The child's standard input shares this file offset; without the rewind it would start at the
  // end and read nothing.
  lseek(in_fd, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // putenv keeps the pointer itself, which is fine because env stays alive until execv replaces
    // the process.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path to the program. If it returns at all,
    // the start failed and the child ends with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  // A child killed by a signal gets the shell's form of status: signal 9 gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's writes moved the shared offsets to the end, so both files are rewound before
  // reading.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  close(in_fd);
  unlink(out_t);
  unlink(err_t);
  unlink(in_t);
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

}  // namespace testutil

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "koralib/utils/logging.h"

namespace testutil {

LogCapture::LogCapture() {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  sink->set_formatter(std::make_unique<koralib::utils::KoraFormatter>());
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

// The sink writes into out_ by reference, so the logger is replaced here, before the members are
// destroyed.
LogCapture::~LogCapture() {
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> r;
  // Cuts the 28 characters in front of the level; a line of 28 or fewer stays whole.
  for (auto& l : testutil::lines(out_.str())) r.push_back(l.size() > 28 ? l.substr(28) : l);
  return r;
}

}  // namespace testutil

#include "koralib/core/error.h"
#include "koralib/core/text.h"

namespace testutil {

// Items read before a failure stay in the outcome beside its message.
Outcome drain(koralib::Reading r) {
  Outcome o;
  koralib::Value v;
  try {
    while (r->next(v)) o.items.push_back(koralib::to_json(v));
  } catch (const koralib::KoraError& e) {
    o.error = e.what();
  }
  return o;
}

ScopedTz::ScopedTz(const char* tz) {
  // The old value is copied because setenv may invalidate the pointer from getenv. An unset TZ
  // leaves old_ empty, and the destructor then unsets it again rather than setting it to an empty
  // text.
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTz::~ScopedTz() {
  if (old_)
    setenv("TZ", old_->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Catches library failures only; another exception passes through to the caller.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const koralib::KoraError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace testutil

#include <pwd.h>

namespace testutil {

std::optional<Nobody> nobody() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* pw = getpwnam("nobody");
  if (!pw) return std::nullopt;
  return Nobody{pw->pw_uid, pw->pw_gid};
}

std::string as_nobody(const std::function<void()>& f) {
  auto who = nobody();
  if (!who) throw std::runtime_error("no account nobody to switch to");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string msg;
    // The order matters: once the user ID is given up, the process may no longer change its
    // groups, so the user goes last.
    if (setgroups(0, nullptr) != 0 || setresgid(who->gid, who->gid, who->gid) != 0 ||
        setresuid(who->uid, who->uid, who->uid) != 0)
      msg = "cannot become nobody";
    else
      msg = error_of(f);
    ssize_t n = ::write(fds[1], msg.data(), msg.size());
    _exit(n == static_cast<ssize_t>(msg.size()) ? 0 : 1);
  }
  // The parent must close its own write end, or the read below would never see the end of the
  // pipe.
  close(fds[1]);
  // Reading comes before waitpid, so a message larger than the pipe's buffer cannot block the
  // child for good.
  std::string msg = slurp_fd(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "(the child ended by a signal)";
  return msg;
}

void give_to_nobody(const std::string& fn, unsigned mode) {
  auto who = nobody();
  if (!who || ::chown(fn.c_str(), who->uid, who->gid) != 0 || ::chmod(fn.c_str(), mode) != 0)
    throw std::runtime_error("cannot give " + fn + " to nobody");
}

}  // namespace testutil
