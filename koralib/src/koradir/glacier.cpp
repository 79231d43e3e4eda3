#include "koralib/koradir/glacier.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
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

// The file as it is now; nullopt when it is gone.
std::optional<Seen> look_at(const std::string& fn) {
  struct stat st {};
  if (::lstat(fn.c_str(), &st) != 0) return std::nullopt;
  return seen_of(st);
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

// Onto another file system: a copy (content, permission bits, times) under a private name
// beside the target, renamed to the target, and only then the source deleted. A source written
// to meanwhile is not deleted: the copy is taken back. Returns false for that case.
bool move_across(const std::string& src, const std::string& dst) {
  auto fail = [&](const std::string& why) {
    return IoError(fmt::format("cannot move {} to {}: {}", src, dst, why));
  };
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw fail(std::strerror(errno));
  std::string tmp = temporary_name_beside(dst, ".XXXXXX", "_");
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) throw fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
  try {
    utils::detail::copy_bytes(in.get(), out.get(), src, tmp);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0 ||
        ::fsync(out.get()) != 0 || !out.close())
      throw fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
    if (!rename_noreplace(tmp, dst)) {
      if (errno == EEXIST) throw taken(src, dst);
      throw fail(std::strerror(errno));
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  step("copied", src);
  struct stat now {};
  if (::fstat(in.get(), &now) != 0 || !(seen_of(now) == seen_of(st)) ||
      look_at(src) != seen_of(st)) {
    if (::unlink(dst.c_str()) != 0)
      throw IoError(
          fmt::format("{} changed while it was copied to {}, and the copy cannot be "
                      "taken back: {}; both are left",
                      src, dst, std::strerror(errno)));
    return false;
  }
  if (::unlink(src.c_str()) != 0)
    throw IoError(fmt::format("{} is copied to {} but cannot be deleted: {}", src, dst,
                              std::strerror(errno)));
  return true;
}

// Restoring: a taken name fails the call.
void move_file(const std::string& src, const std::string& dst) {
  if (rename_noreplace(src, dst)) return;
  if (errno == EEXIST) throw taken(src, dst);
  if (errno == EXDEV) {
    if (!move_across(src, dst))
      throw IoError(fmt::format("{} changed while it was moved; it is left in place", src));
    return;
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
  void add(const std::string& name, zip_int64_t idx) { index_.emplace(name, idx); }

 private:
  std::unordered_map<std::string, zip_int64_t> index_;
};

// Whether member `idx` of `z` holds exactly the bytes of the file `src`. Reading the member to
// its end also checks its CRC; a member that cannot be read fails.
bool member_equals_file(zip_t* z, zip_int64_t idx, const std::string& src, const std::string& zfn) {
  auto fail = [&](const std::string& why) {
    return IoError(fmt::format("cannot read the member of {} in {}: {}", src, zfn, why));
  };
  zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
  if (!zf) throw fail(zip_strerror(z));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(zf, zip_fclose);
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw IoError(fmt::format("cannot read {}: {}", src, std::strerror(errno)));
  std::vector<char> a(1 << 16), b(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(zf, a.data(), a.size());
    if (n < 0) throw fail(zip_file_strerror(zf));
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

void delete_archived(const std::string& src, const std::string& zfn) {
  if (::unlink(src.c_str()) != 0)
    throw IoError(fmt::format("{} is archived into {} but cannot be deleted: {}", src, zfn,
                              std::strerror(errno)));
}

// Adds the batch's files to their archive in one rewrite of it, reads every member back and
// compares it with its file, and deletes each file whose member checks out and that nobody
// wrote to meanwhile. A name the archive holds already is a file archived by an earlier run
// when the member equals the file (the file is deleted), and left alone otherwise.
void archive_batch(const Batch& batch, const Printer& print, Problems& problems) {
  const std::string& zfn = batch.zfn;
  struct Added {
    const Candidate* c;
    Seen before;
  };
  std::vector<Added> added;
  {
    ZipPtr z = open_zip(zfn, ZIP_CREATE, "archive into");
    Members members(z.get());
    for (const Candidate* c : batch.files) {
      struct stat st {};
      if (::stat(c->ffn.c_str(), &st) != 0)
        throw IoError(
            fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, std::strerror(errno)));
      zip_int64_t idx = members.locate(c->name);
      if (idx >= 0) {
        if (member_equals_file(z.get(), idx, c->ffn, zfn)) {
          emit(print, fmt::format("{} is archived in {} already; deleting it", c->ffn, zfn));
          delete_archived(c->ffn, zfn);
        } else {
          problems.push_back(fmt::format(
              "not archiving {}: {} already holds a member {} that differs from it; both are "
              "left in place",
              c->ffn, zfn, c->name));
        }
        continue;
      }
      zip_source_t* s = zip_source_file(z.get(), c->ffn.c_str(), 0, -1);
      if (!s)
        throw IoError(
            fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, zip_strerror(z.get())));
      zip_int64_t i = zip_file_add(z.get(), c->name.c_str(), s, ZIP_FL_ENC_GUESS);
      if (i < 0) {
        zip_source_free(s);
        throw IoError(
            fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, zip_strerror(z.get())));
      }
      members.add(c->name, i);
      if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0) != 0)
        throw IoError(
            fmt::format("cannot archive {} into {}: {}", c->ffn, zfn, zip_strerror(z.get())));
      added.push_back({c, seen_of(st)});
    }
    if (added.empty()) return;
    close_zip(z, zfn, "archive into");
  }
  step("archived", zfn);

  // Read back from disk: only a member that is there whole lets its file go.
  std::vector<std::string> back;
  std::vector<const Added*> good;
  {
    ZipPtr z = open_zip(zfn, ZIP_RDONLY, "read back");
    Members members(z.get());
    for (const Added& a : added) {
      zip_int64_t idx = members.locate(a.c->name);
      if (idx < 0)
        throw IoError(fmt::format("{} is not deleted: {} has no member {} after it was added",
                                  a.c->ffn, zfn, a.c->name));
      bool equal = member_equals_file(z.get(), idx, a.c->ffn, zfn);
      if (equal && look_at(a.c->ffn) == a.before) {
        good.push_back(&a);
        continue;
      }
      back.push_back(a.c->name);
      problems.push_back(fmt::format(
          "{} changed while it was archived into {}; its member is taken back and the file is "
          "left in place",
          a.c->ffn, zfn));
    }
  }
  // The last look comes right before each deletion.
  std::vector<std::string> late;
  for (const Added* a : good) {
    if (look_at(a->c->ffn) == a->before) {
      delete_archived(a->c->ffn, zfn);
      continue;
    }
    late.push_back(a->c->name);
    problems.push_back(fmt::format(
        "{} changed while it was archived into {}; its member is taken back and the file is "
        "left in place",
        a->c->ffn, zfn));
  }
  back.insert(back.end(), late.begin(), late.end());
  if (!back.empty()) take_back(zfn, back);
}

// A move into a month folder. A name taken there by an earlier run's copy of the same file
// lets the file go; a different file of that name stays, and so does the file.
void move_to_folder(const Candidate& c, const std::string& dest, const Printer& print,
                    Problems& problems) {
  if (rename_noreplace(c.ffn, dest)) return;
  if (errno == EXDEV) {
    if (!move_across(c.ffn, dest))
      problems.push_back(fmt::format(
          "{} changed while it was copied to {}; the copy is taken back and the file is left "
          "in place",
          c.ffn, dest));
    return;
  }
  if (errno != EEXIST)
    throw IoError(fmt::format("cannot move {} to {}: {}", c.ffn, dest, std::strerror(errno)));
  if (same_content(c.ffn, dest)) {
    emit(print, fmt::format("{} is at {} already; deleting it", c.ffn, dest));
    if (::unlink(c.ffn.c_str()) != 0)
      throw IoError(fmt::format("cannot delete {}: {}", c.ffn, std::strerror(errno)));
    return;
  }
  problems.push_back(fmt::format(
      "not moving {}: {} already exists and differs from it; both are left in place", c.ffn, dest));
}

// One rotation of a glacier at a time: a second one would work from a listing that the first
// is changing, and the two would replace each other's archives. The lock is held by an open
// file description, so it goes with the run however the run ends; the lock file is removed
// by the run that held it, and a run that locked a file removed meanwhile tries again.
class RotationLock {
 public:
  explicit RotationLock(const std::string& glacier) : fn_(glacier + "/_rotation.lock") {
    make_dirs(glacier);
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

}  // namespace

namespace test_seams {
void set_step_hook(StepHook hook) { step_hook() = std::move(hook); }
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
  if (!dry_run) {
    lock.emplace(glacier);
    step("locked", glacier);
  }

  std::vector<Candidate> candidates;
  NameWithTime e;
  if (is_dir(glacier)) {
    auto entries = fns_with_stat(glacier);
    while (entries->next(e)) {
      if (e.mtime) continue;  // files lying in the glacier itself, archives among them
      if (!begins_like_a_month(e.name))
        throw FormatError(
            fmt::format("{}/{} is no month folder: its name does not begin with "
                        "YYYY-MM; nothing is moved",
                        glacier, e.name));
      std::string folder = glacier + "/" + e.name;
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

  Problems problems;
  std::map<std::string, Batch> batches;
  auto joined = [&] {
    std::string all;
    for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
    return all;
  };
  try {
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      if (!c.mtime) {
        emit(print, "null mtime for " + c.ffn + ", skipping");
        continue;
      }
      const std::string& dest = dests[i];
      if (dest.empty()) continue;
      if (verbose) emit(print, c.ffn + " -> " + dest);
      if (dry_run) continue;
      make_dirs(parent_of(dest));
      auto last = last_for_archive.find(dest);
      if (last == last_for_archive.end()) {
        move_to_folder(c, dest, print, problems);
        continue;
      }
      Batch& b = batches[dest];
      b.zfn = dest;
      b.files.push_back(&c);
      if (last->second == i) archive_batch(b, print, problems);
    }
  } catch (const KoraError& e) {
    if (problems.empty()) throw;
    throw IoError(fmt::format("{}; before that: {}", e.what(), joined()));
  }
  if (problems.empty()) return;
  throw IoError(fmt::format("{} {} left in place: {}", problems.size(),
                            problems.size() == 1 ? "file is" : "files are", joined()));
}

void koradir_deglacierize_one(const std::string& path, const std::string& dir_, bool verbose,
                              const Printer& print) {
  const std::string folder = path + "/" + dir_;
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

void koradir_deglacierize(const std::string& path, bool verbose, const Printer& print) {
  for (const auto& name : utils::detail::dir_names(path))
    if (kind_of(path + "/" + name) == Kind::dir)
      koradir_deglacierize_one(path, name, verbose, print);
}

}  // namespace koralib::koradir
