#include "koralib/koradir/glacier.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "../utils/fs_detail.h"
#include "koralib/core/error.h"
#include "koralib/core/replace.h"

namespace koralib::koradir {

namespace {

using utils::detail::Fd;
using utils::detail::Kind;
using utils::detail::kind_of;

void emit(const Printer& print, const std::string& line) {
  if (print) {
    print(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

class StatLister : public Stream<NameWithTime> {
 public:
  explicit StatLister(std::string path) : path_(std::move(path)) {}
  ~StatLister() override {
    if (dir_) ::closedir(dir_);
  }

  bool next(NameWithTime& out) override {
    if (!dir_) {
      if (done_) return false;
      dir_ = ::opendir(path_.c_str());
      if (!dir_) fail(errno);
    }
    for (;;) {
      errno = 0;
      dirent* de = ::readdir(dir_);
      if (!de) {
        int e = errno;
        ::closedir(dir_);
        dir_ = nullptr;
        done_ = true;
        if (e) fail(e);
        return false;
      }
      std::string name = de->d_name;
      if (name == "." || name == ".." || name[0] == '_') continue;
      std::string full = path_ + "/" + name;
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) {
        // Gone since the listing, or a broken link: neither a file nor a directory.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        throw IoError(fmt::format("cannot look at {}: {}", full, std::strerror(errno)));
      }
      if (S_ISREG(st.st_mode)) {
        out = NameWithTime{std::move(name), mtime_of(st)};
        return true;
      }
      if (S_ISDIR(st.st_mode)) {
        out = NameWithTime{std::move(name), std::nullopt};
        return true;
      }
    }
  }

 private:
  [[noreturn]] void fail(int e) {
    done_ = true;
    throw IoError(fmt::format("cannot list directory {}: {}", path_, std::strerror(e)));
  }

  std::string path_;
  DIR* dir_ = nullptr;
  bool done_ = false;
};

bool is_dir(const std::string& p) { return kind_of(p) == Kind::dir; }

// "YYYY-MM" of a time, in UTC.
std::string utc_month(double t) {
  auto s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  if (!::gmtime_r(&s, &tm)) throw ValueError(fmt::format("time {} has no UTC date", t));
  return fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

bool begins_like_a_month(const std::string& name) {
  auto digit = [&](size_t i) { return name[i] >= '0' && name[i] <= '9'; };
  return name.size() >= 7 && digit(0) && digit(1) && digit(2) && digit(3) && name[4] == '-' &&
         digit(5) && digit(6);
}

std::string parent_of(const std::string& fn) {
  auto slash = fn.rfind('/');
  return slash == std::string::npos ? std::string(".") : fn.substr(0, slash);
}

void make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw IoError(fmt::format("cannot create directory {}: {}", dir, ec.message()));
  if (!is_dir(dir)) throw IoError(fmt::format("cannot create directory {}: not a directory", dir));
}

// The steps at which a test may act (test_seams::set_step_hook).
test_seams::StepHook& step_hook() {
  static test_seams::StepHook hook;
  return hook;
}

void step(std::string_view name, const std::string& fn) {
  if (step_hook()) step_hook()(name, fn);
}

bool& proc_scan_only() {
  static bool only = false;
  return only;
}

double real_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A file modified this recently may have a writer that opens it for each line it appends and
// holds nothing open in between.
constexpr double QUIET_SPAN = 60;
// A temporary of ours that has not been written to for this long is left over from a run that
// was killed (a run holds the glacier's lock, so no other run is writing it).
constexpr double LEFTOVER_AGE = 3600;
// Prefix of the temporary that a move onto another file system copies into.
constexpr std::string_view MOVING_PREFIX = "_moving.";

// What tells that a file was written to: a writer that appends changes the size, any write
// the modification time.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Seen& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Seen seen_of(const struct stat& st) { return Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// The file as it is now, links followed as the listing follows them; nullopt when it is gone.
std::optional<Seen> look_at(const std::string& fn) {
  struct stat st {};
  if (::stat(fn.c_str(), &st) != 0) return std::nullopt;
  return seen_of(st);
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Up to 4 KiB of a small file such as /proc/N/fdinfo/M; empty when it cannot be read.
std::string read_small(const std::string& fn) {
  Fd fd(::open(fn.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  char buf[4096];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The number after "key:" in fdinfo text, in the given base; nullopt when absent.
std::optional<unsigned long long> fdinfo_field(const std::string& info, std::string_view key,
                                               int base) {
  for (size_t pos = 0; pos < info.size();) {
    size_t end = info.find('\n', pos);
    if (end == std::string::npos) end = info.size();
    std::string_view line(info.data() + pos, end - pos);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::string rest(line.substr(key.size() + 1));
      errno = 0;
      char* stop = nullptr;
      unsigned long long v = std::strtoull(rest.c_str(), &stop, base);
      if (errno == 0 && stop != rest.c_str()) return v;
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Whether any descriptor that /proc shows holds the file (dev, ino) open for writing. Only the
// processes whose descriptors this account may look at are seen (all of them for root).
bool proc_shows_writer(dev_t dev, ino_t ino) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (dirent* p = ::readdir(proc.get())) {
    if (!all_digits(p->d_name)) continue;
    const std::string base = std::string("/proc/") + p->d_name;
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((base + "/fd").c_str()), ::closedir);
    if (!fds) continue;
    while (dirent* f = ::readdir(fds.get())) {
      if (!all_digits(f->d_name)) continue;
      std::string info = read_small(base + "/fdinfo/" + f->d_name);
      auto flags = fdinfo_field(info, "flags", 8);
      if (!flags || (*flags & O_ACCMODE) == O_RDONLY) continue;
      // Kernels that name the inode there spare a look at every other process's files.
      auto in = fdinfo_field(info, "ino", 10);
      if (in && *in != static_cast<unsigned long long>(ino)) continue;
      struct stat st {};
      if (::stat((base + "/fd/" + f->d_name).c_str(), &st) == 0 && st.st_dev == dev &&
          st.st_ino == ino)
        return true;
    }
  }
  return false;
}

// Whether some process holds `fn` open for writing. The kernel refuses a read lease while any
// descriptor anywhere has the file open for writing, whoever owns it; where it gives no lease
// at all (a file of another account without the right to lease it, a file system without
// leases), /proc is looked at instead.
bool held_for_writing(const std::string& fn) {
  Fd fd(::open(fn.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() >= 0 ? ::fstat(fd.get(), &st) != 0 : ::stat(fn.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (fd.get() >= 0 && !proc_scan_only()) {
    // A writer opening the file in the instant the lease is held breaks it, and the kernel
    // tells that with SIGIO, whose default would end the process; SIGURG's is to ignore it.
    ::fcntl(fd.get(), F_SETSIG, SIGURG);
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
      return false;
    }
    if (errno == EAGAIN) return true;
  }
  return proc_shows_writer(st.st_dev, st.st_ino);
}

// Why a file stays where it is for a later run; nullopt when it may go now (or is gone, which
// its move reports).
std::optional<std::string> why_left(const std::string& fn) {
  struct stat st {};
  if (::stat(fn.c_str(), &st) != 0) return std::nullopt;
  if (real_now() - mtime_of(st) < QUIET_SPAN)
    return fn + " changed within the last minute; it is left for a later run";
  if (held_for_writing(fn)) return fn + " is open for writing; it is left for a later run";
  return std::nullopt;
}

// The name under which a file goes where its own name is taken by another file: "~k" before
// the recording kind's suffix ("a.jsons.xz" gives "a~2.jsons.xz"), so that it still reads as
// a recording of its kind; otherwise before the last dot, or at the end.
std::string distinct_name(const std::string& name, int k) {
  if (k <= 1) return name;
  std::string mark = "~" + std::to_string(k);
  for (std::string_view suffix : {".msgpack.xz", ".jsons.xz", ".msgpack", ".jsons", ".dat"})
    if (name.size() > suffix.size() && name.ends_with(suffix))
      return name.substr(0, name.size() - suffix.size()) + mark + std::string(suffix);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

// Flushes a file or a folder to the disk; a folder whose file system cannot sync folders
// counts as flushed.
void flush(const std::string& fn, bool folder) {
  step("fsync", fn);
  Fd fd(::open(fn.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  if (fd.get() >= 0 && ::fsync(fd.get()) == 0) return;
  if (folder && fd.get() >= 0 && (errno == EINVAL || errno == EROFS)) return;
  throw IoError(fmt::format("cannot flush {} to the disk: {}", fn, std::strerror(errno)));
}

// Temporaries that only the rotation makes: libzip's "<archive>.XXXXXX" beside a month archive
// and a cross-file-system move's "_moving.<name>.XXXXXX".
bool is_our_temporary(const std::string& name) {
  if (name.size() < 8 || name[name.size() - 7] != '.') return false;
  for (size_t i = name.size() - 6; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  std::string stem = name.substr(0, name.size() - 7);
  if (stem.starts_with(MOVING_PREFIX)) return true;
  return stem.ends_with(".zip") && begins_like_a_month(stem);
}

// Removes the temporaries that killed runs left in `dir` (by name, and only those nobody has
// written to for an hour). A dry run prints the same lines and removes nothing.
void remove_leftovers(const std::string& dir, bool dry_run, const Printer& print) {
  std::vector<std::string> names;
  try {
    names = utils::detail::dir_names(dir);
  } catch (const KoraError&) {
    return;  // the listing that follows reports it
  }
  double now = real_now();
  for (const auto& name : names) {
    if (!is_our_temporary(name)) continue;
    std::string fn = dir + "/" + name;
    struct stat st {};
    if (::lstat(fn.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || now - mtime_of(st) < LEFTOVER_AGE)
      continue;
    emit(print, fmt::format("removing {}, left behind by an interrupted run", fn));
    if (!dry_run && ::unlink(fn.c_str()) != 0 && errno != ENOENT)
      emit(print, fmt::format("cannot remove {}: {}", fn, std::strerror(errno)));
  }
}

IoError taken(const std::string& src, const std::string& dst) {
  return IoError(fmt::format("not moving {}: {} already exists; both are left in place", src, dst));
}

// Renames without replacing anything at `dst`; errno tells why when it returns false.
bool rename_noreplace(const std::string& src, const std::string& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // A file system that cannot refuse by itself: look first.
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(src.c_str(), dst.c_str()) == 0;
}

// Reads up to n bytes, fewer only at the end of the file.
size_t read_full(int fd, char* buf, size_t n, const std::string& fn) {
  size_t got = 0;
  while (got < n) {
    ssize_t m = ::read(fd, buf + got, n - got);
    if (m < 0 && errno == EINTR) continue;
    if (m < 0) throw IoError(fmt::format("cannot read {}: {}", fn, std::strerror(errno)));
    if (m == 0) break;
    got += static_cast<size_t>(m);
  }
  return got;
}

// Whether two regular files hold the same bytes; false when either is no regular file.
bool same_content(const std::string& a, const std::string& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sa {
  }, sb{};
  if (fa.get() < 0 || fb.get() < 0 || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 ||
      !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
    return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    size_t n = read_full(fa.get(), x.data(), x.size(), a);
    if (read_full(fb.get(), y.data(), n, b) != n || std::memcmp(x.data(), y.data(), n) != 0)
      return false;
    if (n < x.size()) return read_full(fb.get(), y.data(), 1, b) == 0;
  }
}

enum class Moved { yes, changed, taken };

// Onto another file system: a copy (content, permission bits, times) under a private name
// beside the target, renamed to the target, flushed with its folder, and only then the source
// deleted. A source written to meanwhile is not deleted: the copy is taken back (`changed`).
// A target name that is taken leaves both (`taken`).
Moved move_across(const std::string& src, const std::string& dst) {
  auto fail = [&](const std::string& why) {
    return IoError(fmt::format("cannot move {} to {}: {}", src, dst, why));
  };
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw fail(std::strerror(errno));
  std::string tmp = temporary_name_beside(dst, ".XXXXXX", MOVING_PREFIX);
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) throw fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
  {
    // A program that removes temporaries on SIGINT and SIGTERM removes this one too.
    TemporaryFileGuard on_signal(tmp);
    try {
      step("copying", tmp);
      utils::detail::copy_bytes(in.get(), out.get(), src, tmp);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0 ||
          ::fsync(out.get()) != 0 || !out.close())
        throw fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
      if (!rename_noreplace(tmp, dst)) {
        if (errno == EEXIST) {
          ::unlink(tmp.c_str());
          return Moved::taken;
        }
        throw fail(std::strerror(errno));
      }
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  flush(parent_of(dst), true);
  step("copied", src);
  struct stat now {};
  if (::fstat(in.get(), &now) != 0 || !(seen_of(now) == seen_of(st)) ||
      look_at(src) != seen_of(st) || held_for_writing(src)) {
    if (::unlink(dst.c_str()) != 0)
      throw IoError(
          fmt::format("{} changed while it was copied to {}, and the copy cannot be "
                      "taken back: {}; both are left",
                      src, dst, std::strerror(errno)));
    return Moved::changed;
  }
  step("unlink", src);
  if (::unlink(src.c_str()) != 0)
    throw IoError(fmt::format("{} is copied to {} but cannot be deleted: {}", src, dst,
                              std::strerror(errno)));
  return Moved::yes;
}

// Restoring: a taken name fails the call.
void move_file(const std::string& src, const std::string& dst) {
  if (rename_noreplace(src, dst)) return;
  if (errno == EEXIST) throw taken(src, dst);
  if (errno == EXDEV) {
    switch (move_across(src, dst)) {
      case Moved::yes:
        return;
      case Moved::taken:
        throw taken(src, dst);
      case Moved::changed:
        throw IoError(fmt::format("{} changed while it was moved; it is left in place", src));
    }
  }
  throw IoError(fmt::format("cannot move {} to {}: {}", src, dst, std::strerror(errno)));
}

std::string zip_error_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string s = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return s;
}

using ZipPtr = std::unique_ptr<zip_t, void (*)(zip_t*)>;

// Member names are the files' names as bytes, whatever their encoding: a name that is no
// UTF-8 is stored as it is, and libzip's own look-up would not find it again (it compares
// names it has converted), so members are found by their bytes here.
class Members {
 public:
  explicit Members(zip_t* z) {
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i)
      if (const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW))
        index_.emplace(name, i);
  }
  zip_int64_t locate(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : it->second;
  }

 private:
  std::unordered_map<std::string, zip_int64_t> index_;
};

// Whether member `idx` of `z` holds exactly the bytes of the file `src`. Reading the member to
// its end also checks its CRC; a member that cannot be read holds other bytes than any file.
bool member_equals_file(zip_t* z, zip_int64_t idx, const std::string& src) {
  zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
  if (!zf) return false;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(zf, zip_fclose);
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw IoError(fmt::format("cannot read {}: {}", src, std::strerror(errno)));
  std::vector<char> a(1 << 16), b(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(zf, a.data(), a.size());
    if (n < 0) return false;
    if (n == 0) return read_full(in.get(), b.data(), 1, src) == 0;
    auto want = static_cast<size_t>(n);
    if (read_full(in.get(), b.data(), want, src) != want ||
        std::memcmp(a.data(), b.data(), want) != 0)
      return false;
  }
}

ZipPtr open_zip(const std::string& zfn, int flags, const std::string& what) {
  int err = 0;
  zip_t* z = zip_open(zfn.c_str(), flags, &err);
  if (!z) throw IoError(fmt::format("cannot {} {}: {}", what, zfn, zip_error_text(err)));
  return ZipPtr(z, zip_discard);
}

void close_zip(ZipPtr& z, const std::string& zfn, const std::string& what) {
  // The archive is written under a temporary name and renamed into place by the close; a
  // failing close leaves the archive as it was.
  if (zip_close(z.get()) != 0)
    throw IoError(fmt::format("cannot {} {}: {}", what, zfn, zip_strerror(z.get())));
  z.release();
}

// libzip writes an archive under a temporary name of its own ("<archive>.XXXXXX") that it
// does not tell. While it writes, the name is found among this process's descriptors and
// registered, so that a program that removes temporaries on SIGINT and SIGTERM removes it too.
class ZipTemporary {
 public:
  ZipTemporary(zip_t* z, std::string zfn) : zfn_(std::move(zfn)) {
    zip_register_progress_callback_with_state(z, 0.0, on_progress, nullptr, this);
  }

 private:
  static void on_progress(zip_t*, double, void* self) { static_cast<ZipTemporary*>(self)->find(); }

  void find() {
    if (searched_) return;
    searched_ = true;
    const std::string dir = parent_of(zfn_);
    const std::string prefix = zfn_.substr(zfn_.rfind('/') + 1) + ".";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), ::closedir);
    if (!fds) return;
    while (dirent* f = ::readdir(fds.get())) {
      if (!all_digits(f->d_name)) continue;
      std::string link(PATH_MAX, '\0');
      ssize_t n =
          ::readlink((std::string("/proc/self/fd/") + f->d_name).c_str(), link.data(), link.size());
      if (n <= 0) continue;
      link.resize(static_cast<size_t>(n));
      std::string name = link.substr(link.rfind('/') + 1);
      if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
      // The same file under the archive's own folder name, not another of that name.
      std::string tmp = dir + "/" + name;
      struct stat a {
      }, b{};
      if (::fstat(std::atoi(f->d_name), &a) != 0 || ::stat(tmp.c_str(), &b) != 0 ||
          a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        continue;
      guard_ = std::make_unique<TemporaryFileGuard>(tmp);
      step("writing", tmp);
      return;
    }
  }

  std::string zfn_;
  bool searched_ = false;
  std::unique_ptr<TemporaryFileGuard> guard_;
};

// Takes members added by this run out of the archive again, because their files changed.
void take_back(const std::string& zfn, const std::vector<std::string>& names) {
  ZipPtr z = open_zip(zfn, 0, "take members back out of");
  Members members(z.get());
  for (const auto& name : names) {
    zip_int64_t idx = members.locate(name);
    if (idx >= 0 && zip_delete(z.get(), static_cast<zip_uint64_t>(idx)) != 0)
      throw IoError(
          fmt::format("cannot take {} back out of {}: {}", name, zfn, zip_strerror(z.get())));
  }
  ZipTemporary tmp(z.get(), zfn);
  close_zip(z, zfn, "take members back out of");
}

struct Candidate {
  std::string name;
  std::string ffn;
  std::string dest_base;
  std::optional<double> mtime;
};

// One pass over one month archive: every file that the run puts into it.
struct Batch {
  std::string zfn;
  std::vector<const Candidate*> files;
};

// What a run could not do for a file, while it went on with the others.
using Problems = std::vector<std::string>;

// A file of a batch with the member that holds it.
struct Entry {
  const Candidate* c;
  std::string member;
  Seen before;
  bool is_new;  // added by this run; otherwise an earlier run's member equal to the file
};

// Puts `files` into the archive in one rewrite of it, each as an entry. A name the archive
// holds already is an earlier run's work when the member equals the file, and otherwise the
// file goes in under a distinct name. A file that cannot be added is a problem and the others
// go on. Returns false, with `why`, when the close (the archive's writing) failed.
bool write_members(const std::string& zfn, const std::vector<const Candidate*>& files,
                   std::vector<Entry>& entries, Problems& problems, std::string& why) {
  ZipPtr z = open_zip(zfn, ZIP_CREATE, "archive into");
  Members members(z.get());
  std::set<std::string> added;  // names taken by members of this run, not yet on disk
  entries.clear();
  for (const Candidate* c : files) {
    try {
      struct stat st {};
      if (::stat(c->ffn.c_str(), &st) != 0)
        throw IoError(
            fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, std::strerror(errno)));
      for (int k = 1;; ++k) {
        std::string name = distinct_name(c->name, k);
        if (added.count(name)) continue;
        zip_int64_t idx = members.locate(name);
        if (idx >= 0) {
          if (member_equals_file(z.get(), idx, c->ffn)) {
            entries.push_back({c, name, seen_of(st), false});
            break;
          }
          continue;
        }
        zip_source_t* s = zip_source_file(z.get(), c->ffn.c_str(), 0, -1);
        if (!s)
          throw IoError(
              fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, zip_strerror(z.get())));
        zip_int64_t i = zip_file_add(z.get(), name.c_str(), s, ZIP_FL_ENC_GUESS);
        if (i < 0) {
          zip_source_free(s);
          // libzip compares a new name with the other members' names as it converts them:
          // a name that is no UTF-8 can stand for another member's name there.
          if (zip_error_code_zip(zip_get_error(z.get())) == ZIP_ER_EXISTS) {
            added.insert(name);
            continue;
          }
          throw IoError(
              fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, zip_strerror(z.get())));
        }
        added.insert(name);
        if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0) != 0)
          throw IoError(
              fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, zip_strerror(z.get())));
        entries.push_back({c, name, seen_of(st), true});
        break;
      }
    } catch (const KoraError& e) {
      problems.push_back(e.what());
    }
  }
  bool any_new = false;
  for (const Entry& e : entries) any_new = any_new || e.is_new;
  if (!any_new) return true;
  ZipTemporary tmp(z.get(), zfn);
  if (zip_close(z.get()) != 0) {
    why = zip_strerror(z.get());
    return false;
  }
  z.release();
  step("archived", zfn);
  return true;
}

// Adds the batch's files to their archive in one rewrite of it, reads every member back and
// compares it with its file, flushes the archive and its folder, and deletes each file whose
// member checks out and that nobody wrote to or opened for writing meanwhile.
void archive_batch(const Batch& batch, const Printer& print, Problems& problems) {
  const std::string& zfn = batch.zfn;
  std::vector<Entry> entries;
  try {
    // A file that changes or goes away between its adding and the close makes the whole close
    // fail: such files are left out and the others written again.
    std::vector<const Candidate*> files = batch.files;
    std::string why;
    while (!write_members(zfn, files, entries, problems, why)) {
      std::vector<const Candidate*> still;
      for (const Entry& e : entries) {
        if (look_at(e.c->ffn) == e.before && ::access(e.c->ffn.c_str(), R_OK) == 0)
          still.push_back(e.c);
        else
          problems.push_back(fmt::format("cannot archive {} into {}: {}", e.c->ffn, zfn, why));
      }
      if (still.size() == entries.size()) {
        for (const Entry& e : entries)
          problems.push_back(fmt::format("cannot archive {} into {}: {}", e.c->ffn, zfn, why));
        return;
      }
      files = std::move(still);
    }
  } catch (const KoraError& e) {
    std::string all;
    for (const Candidate* c : batch.files) all += (all.empty() ? "" : ", ") + c->ffn;
    problems.push_back(fmt::format("{}; not archived: {}", e.what(), all));
    return;
  }
  if (entries.empty()) return;
  for (const Entry& e : entries)
    if (e.is_new && e.member != e.c->name)
      emit(print, fmt::format("{} is archived into {} as {}: its member {} holds another file",
                              e.c->ffn, zfn, e.member, e.c->name));

  auto changed = [&](const Entry& e, bool held) {
    problems.push_back(
        fmt::format("{} {} while it was archived into {}; {}the file is left in place", e.c->ffn,
                    held ? "was opened for writing" : "changed", zfn,
                    e.is_new ? "its member is taken back and " : ""));
  };
  std::vector<std::string> back;
  std::vector<const Entry*> good;
  try {
    // Read back from disk: only a member that is there whole lets its file go.
    ZipPtr z = open_zip(zfn, ZIP_RDONLY, "read back");
    Members members(z.get());
    for (const Entry& e : entries) {
      zip_int64_t idx = members.locate(e.member);
      if (idx < 0) {
        problems.push_back(fmt::format("{} is not deleted: {} has no member {} after it was added",
                                       e.c->ffn, zfn, e.member));
        continue;
      }
      if (member_equals_file(z.get(), idx, e.c->ffn) && look_at(e.c->ffn) == e.before) {
        good.push_back(&e);
        continue;
      }
      if (e.is_new) back.push_back(e.member);
      changed(e, false);
    }
    // A power cut must not find the deletions on disk and the archive not.
    if (!good.empty()) {
      flush(zfn, false);
      flush(parent_of(zfn), true);
    }
  } catch (const KoraError& e) {
    for (const Entry* g : good)
      problems.push_back(fmt::format("{} is not deleted: {}", g->c->ffn, e.what()));
    good.clear();
  }
  // The last look comes right before each deletion.
  for (const Entry* e : good) {
    const std::string& ffn = e->c->ffn;
    bool held = false;
    if (look_at(ffn) != e->before || (held = held_for_writing(ffn))) {
      if (e->is_new) back.push_back(e->member);
      changed(*e, held);
      continue;
    }
    if (!e->is_new)
      emit(print, e->member == e->c->name
                      ? fmt::format("{} is archived in {} already; deleting it", ffn, zfn)
                      : fmt::format("{} is archived in {} as {} already; deleting it", ffn, zfn,
                                    e->member));
    step("unlink", ffn);
    if (::unlink(ffn.c_str()) != 0)
      problems.push_back(fmt::format("{} is archived into {} but cannot be deleted: {}", ffn, zfn,
                                     std::strerror(errno)));
  }
  if (back.empty()) return;
  try {
    take_back(zfn, back);
  } catch (const KoraError& e) {
    problems.push_back(e.what());
  }
}

// A move into a month folder. A name taken there by an earlier run's copy of the same file
// lets the file go; a different file of that name makes it go under a distinct name.
void move_to_folder(const Candidate& c, const Printer& print, Problems& problems) {
  const std::string first = c.dest_base + "/" + c.name;
  for (int k = 1;; ++k) {
    std::string dest = c.dest_base + "/" + distinct_name(c.name, k);
    Moved moved = Moved::taken;
    if (rename_noreplace(c.ffn, dest)) {
      moved = Moved::yes;
    } else if (errno == EXDEV) {
      struct stat st {};
      if (::lstat(dest.c_str(), &st) != 0) moved = move_across(c.ffn, dest);
    } else if (errno != EEXIST) {
      throw IoError(fmt::format("cannot move {} to {}: {}", c.ffn, dest, std::strerror(errno)));
    }
    if (moved == Moved::changed) {
      problems.push_back(fmt::format(
          "{} changed while it was copied to {}; the copy is taken back and the file is left "
          "in place",
          c.ffn, dest));
      return;
    }
    if (moved == Moved::yes) {
      if (k > 1)
        emit(print, fmt::format("{} is moved to {}: {} holds another file", c.ffn, dest, first));
      return;
    }
    if (!same_content(c.ffn, dest)) continue;
    if (held_for_writing(c.ffn)) {
      emit(print, c.ffn + " is open for writing; it is left for a later run");
      return;
    }
    emit(print, fmt::format("{} is at {} already; deleting it", c.ffn, dest));
    step("unlink", c.ffn);
    if (::unlink(c.ffn.c_str()) != 0)
      throw IoError(fmt::format("cannot delete {}: {}", c.ffn, std::strerror(errno)));
    return;
  }
}

// One rotation of a glacier at a time, and no restoring while one runs: a second one would
// work from a listing that the first is changing, and the two would replace each other's
// archives. The lock is held by an open file description, so it goes with the run however the
// run ends; the lock file is removed by the run that held it, and a run that locked a file
// removed meanwhile tries again.
class RotationLock {
 public:
  RotationLock(const std::string& glacier, bool create) : fn_(glacier + "/_rotation.lock") {
    if (create) make_dirs(glacier);
    for (;;) {
      fd_ = Fd(::open(fn_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (fd_.get() < 0)
        throw IoError(fmt::format("cannot open the lock file {}: {}", fn_, std::strerror(errno)));
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (::fcntl(fd_.get(), F_OFD_SETLK, &fl) != 0) {
        if (errno != EAGAIN && errno != EACCES)
          throw IoError(fmt::format("cannot lock {}: {}", fn_, std::strerror(errno)));
        throw IoError(
            fmt::format("another rotation of {} is running{}; nothing is done", glacier, holder()));
      }
      struct stat held {
      }, named{};
      if (::fstat(fd_.get(), &held) == 0 && ::stat(fn_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        break;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_.get(), 0) == 0) {
      [[maybe_unused]] ssize_t n = ::pwrite(fd_.get(), pid.data(), pid.size(), 0);
    }
    step("locked", glacier);
  }
  ~RotationLock() { ::unlink(fn_.c_str()); }

 private:
  // " (process N)" as the holder wrote it, or nothing when it cannot be read.
  std::string holder() const {
    char buf[32] = {};
    ssize_t n = ::pread(fd_.get(), buf, sizeof buf - 1, 0);
    std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    bool known = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    return known ? " (process " + pid + ")" : std::string();
  }

  std::string fn_;
  Fd fd_;
};

// Restores one month folder of a glacier whose lock is held.
void deglacierize_locked(const std::string& path, const std::string& dir_, bool verbose,
                         const Printer& print) {
  const std::string folder = path + "/" + dir_;
  remove_leftovers(folder, false, print);
  for (const auto& name : utils::detail::dir_names(folder)) {
    std::string src = folder + "/" + name;
    if (kind_of(src) != Kind::file) continue;
    std::string target = path + "/" + name;
    if (verbose) emit(print, "move " + src + " -> " + target);
    move_file(src, target);
  }
  if (verbose) emit(print, "rmdir " + path + "/" + dir_);
  if (::rmdir(folder.c_str()) != 0)
    throw IoError(fmt::format("cannot remove {}: {}", folder, std::strerror(errno)));
}

}  // namespace

namespace test_seams {
void set_step_hook(StepHook hook) { step_hook() = std::move(hook); }
void set_proc_scan_only(bool only) { proc_scan_only() = only; }
}  // namespace test_seams

StreamPtr<NameWithTime> fns_with_stat(const std::string& path) {
  return std::make_unique<StatLister>(path);
}

void koradir_move_to_glacier(const std::string& path, const std::string& cutoff,
                             const std::string& prefix_dest, double t, bool verbose, bool dry_run,
                             const Printer& print) {
  if (path.compare(0, cutoff.size(), cutoff) != 0)
    throw ValueError(fmt::format("{} does not begin with {}", path, cutoff));
  emit(print, "move_to_glacier " + path);
  if (!is_dir(path)) {
    emit(print, path + " does not exist, doing nothing");
    return;
  }
  const std::string glacier = fmt::format("{}/{}", prefix_dest, path.substr(cutoff.size()));
  std::optional<RotationLock> lock;
  if (!dry_run) lock.emplace(glacier, true);

  std::vector<Candidate> candidates;
  NameWithTime e;
  if (is_dir(glacier)) {
    remove_leftovers(glacier, dry_run, print);
    auto entries = fns_with_stat(glacier);
    while (entries->next(e)) {
      if (e.mtime) continue;  // files lying in the glacier itself, archives among them
      if (!begins_like_a_month(e.name))
        throw FormatError(
            fmt::format("{}/{} is no month folder: its name does not begin with "
                        "YYYY-MM; nothing is moved",
                        glacier, e.name));
      std::string folder = glacier + "/" + e.name;
      remove_leftovers(folder, dry_run, print);
      auto inner = fns_with_stat(folder);
      NameWithTime f;
      while (inner->next(f)) candidates.push_back({f.name, folder + "/" + f.name, folder, f.mtime});
    }
  }
  {
    auto entries = fns_with_stat(path);
    while (entries->next(e)) {
      std::string base = e.mtime ? glacier + "/" + utc_month(*e.mtime) : std::string();
      candidates.push_back({e.name, path + "/" + e.name, std::move(base), e.mtime});
    }
  }

  // Each month archive is written once per run, when its last file comes up.
  std::vector<std::string> dests(candidates.size());
  std::map<std::string, size_t> last_for_archive;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.mtime) continue;
    double age = t - *c.mtime;
    if (age < NEW_SPAN) continue;
    bool to_zip = age > ZIP_SPAN;
    std::string dest = to_zip ? c.dest_base + ".zip" : c.dest_base + "/" + c.name;
    if (dest == c.ffn) continue;
    if (to_zip) last_for_archive[dest] = i;
    dests[i] = std::move(dest);
  }

  // One file's trouble is noted and the run goes on with the others; it fails at the end.
  Problems problems;
  std::map<std::string, Batch> batches;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.mtime) {
      emit(print, "null mtime for " + c.ffn + ", skipping");
      continue;
    }
    const std::string& dest = dests[i];
    if (dest.empty()) continue;
    auto last = last_for_archive.find(dest);
    try {
      if (auto why = why_left(c.ffn)) {
        emit(print, *why);
      } else {
        if (verbose) emit(print, c.ffn + " -> " + dest);
        if (!dry_run) {
          make_dirs(parent_of(dest));
          if (last == last_for_archive.end())
            move_to_folder(c, print, problems);
          else
            batches[dest].files.push_back(&c);
        }
      }
    } catch (const KoraError& e) {
      problems.push_back(e.what());
    }
    if (dry_run || last == last_for_archive.end() || last->second != i) continue;
    Batch& b = batches[dest];
    b.zfn = dest;
    if (!b.files.empty()) archive_batch(b, print, problems);
  }
  if (problems.empty()) return;
  std::string all;
  for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
  throw IoError(fmt::format("{} {} left in place: {}", problems.size(),
                            problems.size() == 1 ? "file is" : "files are", all));
}

void koradir_deglacierize_one(const std::string& path, const std::string& dir_, bool verbose,
                              const Printer& print) {
  RotationLock lock(path, false);
  remove_leftovers(path, false, print);
  deglacierize_locked(path, dir_, verbose, print);
}

void koradir_deglacierize(const std::string& path, bool verbose, const Printer& print) {
  RotationLock lock(path, false);
  remove_leftovers(path, false, print);
  for (const auto& name : utils::detail::dir_names(path))
    if (kind_of(path + "/" + name) == Kind::dir) deglacierize_locked(path, name, verbose, print);
}

}  // namespace koralib::koradir
