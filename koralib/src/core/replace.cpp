#include "koralib/core/replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fd.h"
#include "koralib/core/error.h"

namespace koralib {

namespace {

constexpr size_t NAME_MAX_BYTES = 255;
constexpr int MAX_LINKS = 40;

std::string parent_of(const std::string& fn) {
  auto slash = fn.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fn.substr(0, slash);
}

std::string base_of(const std::string& fn) {
  auto slash = fn.rfind('/');
  return slash == std::string::npos ? fn : fn.substr(slash + 1);
}

mode_t current_umask() {
  // Read, not set: setting it to probe would race with files made on other threads.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

using detail::Fd;

void write_all(int fd, const char* p, size_t n, const std::string& fn) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// An unnamed file for content that must be whole before it goes anywhere: nothing to remove
// afterwards, whatever happens.
int anonymous_file() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = dir + "/koralib-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    throw IoError(fmt::format("cannot make a temporary file in {}: {}", dir, std::strerror(errno)));
  ::unlink(tmpl.c_str());
  return fd;
}

// Takes the disk space for the first `size` bytes of `fd` without changing what the file holds
// or how long it is, so that a failed or partial reservation shows nowhere. false with errno
// where the space is not there; true where the file system cannot reserve at all (the write
// then goes ahead as it would without a reservation).
bool reserve(int fd, off_t size) {
  if (size <= 0) return true;
  int rc;
  do rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
  while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// Writes the content of `from` (read from its start) into the existing regular file `target`
// itself, and gives it `mode` when that is not -1. The space is taken first: a full disk or
// a quota leaves the file as it was.
void write_in_place(int from, const std::string& target, const std::string& fn, int mode = -1) {
  struct stat content {};
  if (::fstat(from, &content) != 0 || ::lseek(from, 0, SEEK_SET) != 0)
    throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
  // Not truncated on opening: the old content stays until the new one is sure to fit. A FIFO
  // or a device put there since it was looked at is neither waited on nor written.
  Fd out(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (out.get() < 0) throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0)
    throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    throw IoError(fmt::format("cannot write {}: not a regular file; it is left as it is", fn));
  if (!reserve(out.get(), content.st_size))
    throw IoError(
        fmt::format("cannot write {}: {}; it is left as it is", fn, std::strerror(errno)));
  // From here on a failure may leave the file cut short: say so.
  auto fail = [&](const char* why) {
    return IoError(fmt::format("cannot write {}: {}; the file may be incomplete", fn, why));
  };
  char buf[1 << 16];
  off_t written = 0;
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno));
    if (n == 0) break;
    try {
      write_all(out.get(), buf, static_cast<size_t>(n), fn);
    } catch (const IoError&) {
      throw fail(std::strerror(errno));
    }
    written += n;
  }
  if (::ftruncate(out.get(), written) != 0) throw fail(std::strerror(errno));
  if (mode >= 0 && ::fchmod(out.get(), static_cast<mode_t>(mode)) != 0)
    throw fail(std::strerror(errno));
  if (::fsync(out.get()) != 0) throw fail(std::strerror(errno));
  if (!out.close()) throw fail(std::strerror(errno));
}

void sync_directory(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

// The temporary files to remove when a signal ends the process: fixed slots, so the handler
// reads them without locks or allocation.
constexpr int SLOTS = 16;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a name
  char name[PATH_MAX];
};
std::array<Slot, SLOTS> slots;

extern "C" void remove_temporaries_and_die(int sig) {
  for (auto& s : slots)
    if (s.state.load() == 2) ::unlink(s.name);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

std::string final_target(const std::string& fn) {
  std::string p = fn;
  for (int i = 0; i <= MAX_LINKS; ++i) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) throw IoError(fmt::format("cannot follow the link {}: {}", p, std::strerror(errno)));
    link.resize(static_cast<size_t>(n));
    auto slash = p.rfind('/');
    p = link.starts_with('/') || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
  }
  throw IoError(
      fmt::format("cannot follow the link {}: more than {} links in a row", fn, MAX_LINKS));
}

std::string temporary_name_beside(const std::string& target, std::string_view suffix,
                                  std::string_view prefix) {
  std::string base = base_of(target);
  size_t room = NAME_MAX_BYTES - prefix.size() - suffix.size();
  if (base.size() > room) {
    base.resize(room);
    // Not inside a UTF-8 sequence: the name stays valid text.
    while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xc0) == 0x80)
      base.pop_back();
    if (!base.empty() && static_cast<unsigned char>(base.back()) >= 0xc0) base.pop_back();
  }
  std::string dir = parent_of(target);
  std::string out = target.find('/') == std::string::npos ? std::string() : dir + "/";
  out += prefix;
  out += base;
  out += suffix;
  return out;
}

void check_readable_if_present(const std::string& fn) {
  // Looked at before it is opened: a FIFO would wait for a writer, a device give bytes for
  // ever.
  struct stat st {};
  if (::stat(fn.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw IoError(fmt::format("cannot read {}: {}; it is not replaced", fn, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw IoError(fmt::format("cannot read {}: not a regular file; it is not replaced", fn));
  int fd = ::open(fn.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == ENOENT) return;
  throw IoError(fmt::format("cannot read {}: {}; it is not replaced", fn, std::strerror(errno)));
}

namespace {

// What a replacement finds under a name: the final file, and what it is when it exists. A
// target that exists but is no regular file (a FIFO, a device), or that may not be written, is
// refused here, before anything is written.
struct Target {
  std::string name;
  struct stat st {};
  bool exists = false;
};

Target look_at_target(const std::string& fn) {
  Target t;
  t.name = final_target(fn);
  t.exists = ::stat(t.name.c_str(), &t.st) == 0;
  if (!t.exists && errno != ENOENT)
    throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
  if (!t.exists) return t;
  if (S_ISDIR(t.st.st_mode))
    throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(EISDIR)));
  if (!S_ISREG(t.st.st_mode))
    throw IoError(fmt::format("cannot write {}: not a regular file; it is left as it is", fn));
  if (::faccessat(AT_FDCWD, t.name.c_str(), W_OK, AT_EACCESS) != 0)
    throw IoError(
        fmt::format("cannot write {}: {}; it is left as it is", fn, std::strerror(errno)));
  return t;
}

// Opens a temporary name that the caller fixed, refusing one that is not a file of its own:
// a link would carry the content wherever it points, a FIFO or a device is no file to rename,
// and a hard link of another file would have that file overwritten.
Fd open_fixed_temporary(const std::string& tmp, const std::string& fn) {
  auto refuse = [&](const char* what) {
    return IoError(
        fmt::format("cannot write {}: the temporary name {} is {} and is refused", fn, tmp, what));
  };
  auto check = [&](const struct stat& st) {
    if (S_ISLNK(st.st_mode)) throw refuse("a link");
    if (!S_ISREG(st.st_mode)) throw refuse("not a regular file");
    if (st.st_nlink > 1) throw refuse("another file's name too (a hard link)");
  };
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0) check(st);
  Fd fd(
      ::open(tmp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    throw IoError(fmt::format("cannot write {}: {}: {}", fn, tmp, std::strerror(errno)));
  // Whatever came there since it was looked at.
  if (::fstat(fd.get(), &st) != 0)
    throw IoError(fmt::format("cannot write {}: {}: {}", fn, tmp, std::strerror(errno)));
  check(st);
  if (::ftruncate(fd.get(), 0) != 0)
    throw IoError(fmt::format("cannot write {}: {}: {}", fn, tmp, std::strerror(errno)));
  return fd;
}

}  // namespace

void replace_file_with(const std::string& fn, const Fill& fill, const ReplaceOptions& options) {
  const Target t = look_at_target(fn);
  const std::string& target = t.name;
  const struct stat& st = t.st;
  const bool exists = t.exists;
  const std::string dir = parent_of(target);
  bool dir_writable = ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;

  if (exists && (st.st_nlink > 1 || !dir_writable)) {
    Fd content(anonymous_file());
    fill(content.get(), fn);
    write_in_place(content.get(), target, fn);
    return;
  }

  std::string tmp = options.temporary;
  Fd fd;
  if (tmp.empty()) {
    tmp = temporary_name_beside(target, ".XXXXXX");
    fd = Fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0)
      throw IoError(fmt::format("cannot write {}: {}: {}", fn, tmp, std::strerror(errno)));
  } else {
    fd = open_fixed_temporary(tmp, fn);
  }
  TemporaryFileGuard guard(tmp);
  auto fail = [&](const char* what) {
    return IoError(fmt::format("cannot write {}: {}: {}", fn, what, std::strerror(errno)));
  };
  try {
    fill(fd.get(), fn);
    if (exists) {
      // The new file is the caller's; where it cannot be made the old owner's, it is not
      // swapped in: the content goes into the old file instead.
      struct stat mine {};
      if (::fstat(fd.get(), &mine) != 0) throw fail("stat");
      if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
          ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        write_in_place(fd.get(), target, fn);
        ::unlink(tmp.c_str());
        return;
      }
    }
    mode_t mode = options.mode >= 0 ? static_cast<mode_t>(options.mode)
                  : exists          ? st.st_mode & 07777
                                    : 0666 & ~current_umask();
    if (::fchmod(fd.get(), mode) != 0) throw fail("chmod");
    if (::fsync(fd.get()) != 0) throw fail("sync");
    if (!fd.close()) throw fail("close");
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw fail("rename");
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_directory(dir);
}

void write_file_in_place(const std::string& fn, const Fill& fill, int mode) {
  const Target t = look_at_target(fn);
  Fd content(anonymous_file());
  fill(content.get(), fn);
  if (t.exists) {
    write_in_place(content.get(), t.name, fn, mode);
    return;
  }
  Fd made(::open(t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (made.get() < 0) throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
  made.close();
  try {
    write_in_place(content.get(), t.name, fn, mode >= 0 ? mode : 0666 & ~current_umask());
  } catch (...) {
    ::unlink(t.name.c_str());
    throw;
  }
}

void replace_file(const std::string& fn, std::string_view bytes) {
  replace_file_with(fn, [&](int fd, const std::string& name) {
    write_all(fd, bytes.data(), bytes.size(), name);
  });
}

void remove_temporary_files_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = remove_temporaries_and_die;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

TemporaryFileGuard::TemporaryFileGuard(const std::string& name) : slot_(-1) {
  if (name.size() >= PATH_MAX) return;
  for (int i = 0; i < SLOTS; ++i) {
    int free = 0;
    if (!slots[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
    slots[i].state.store(2);
    slot_ = i;
    return;
  }
}

TemporaryFileGuard::~TemporaryFileGuard() {
  if (slot_ >= 0) slots[slot_].state.store(0);
}

}  // namespace koralib
