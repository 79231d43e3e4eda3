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
#include <vector>

#include "../utils/fs_detail.h"
#include "koralib/core/error.h"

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

std::string base_of(const std::string& fn) {
  auto slash = fn.rfind('/');
  return slash == std::string::npos ? fn : fn.substr(slash + 1);
}

void make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw IoError(fmt::format("cannot create directory {}: {}", dir, ec.message()));
  if (!is_dir(dir)) throw IoError(fmt::format("cannot create directory {}: not a directory", dir));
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

// Onto another file system: a copy (content, permission bits, times) under a private name
// beside the target, renamed to the target, and only then the source deleted.
void move_across(const std::string& src, const std::string& dst) {
  auto fail = [&](const std::string& why) {
    return IoError(fmt::format("cannot move {} to {}: {}", src, dst, why));
  };
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw fail(std::strerror(errno));
  std::string tmp = parent_of(dst) + "/_" + base_of(dst) + ".XXXXXX";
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
  if (::unlink(src.c_str()) != 0)
    throw IoError(fmt::format("{} is copied to {} but cannot be deleted: {}", src, dst,
                              std::strerror(errno)));
}

void move_file(const std::string& src, const std::string& dst) {
  if (rename_noreplace(src, dst)) return;
  if (errno == EEXIST) throw taken(src, dst);
  if (errno == EXDEV) return move_across(src, dst);
  throw IoError(fmt::format("cannot move {} to {}: {}", src, dst, std::strerror(errno)));
}

std::string zip_error_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string s = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return s;
}

// The member `name` of archive `zfn` read back whole and compared with the file `src`.
void verify_member(const std::string& zfn, const std::string& name, const std::string& src) {
  auto fail = [&](const std::string& why) {
    return IoError(
        fmt::format("{} is not deleted: its member in {} does not check out: {}", src, zfn, why));
  };
  int err = 0;
  zip_t* z = zip_open(zfn.c_str(), ZIP_RDONLY, &err);
  if (!z) throw fail(zip_error_text(err));
  std::unique_ptr<zip_t, void (*)(zip_t*)> zguard(z, zip_discard);
  zip_int64_t idx = zip_name_locate(z, name.c_str(), 0);
  if (idx < 0) throw fail("no member " + name);
  zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
  if (!zf) throw fail(zip_strerror(z));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(zf, zip_fclose);
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw fail(std::strerror(errno));
  // Reads up to n bytes of the file, fewer only at its end.
  auto read_file = [&](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t m = ::read(in.get(), buf + got, n - got);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) throw fail(std::strerror(errno));
      if (m == 0) break;
      got += static_cast<size_t>(m);
    }
    return got;
  };
  std::vector<char> a(1 << 16), b(1 << 16);
  for (;;) {
    // Reading to the member's end also checks its CRC.
    zip_int64_t n = zip_fread(zf, a.data(), a.size());
    if (n < 0) throw fail(zip_file_strerror(zf));
    if (n == 0) {
      if (read_file(b.data(), 1) != 0) throw fail("the member is shorter than the file");
      return;
    }
    auto want = static_cast<size_t>(n);
    if (read_file(b.data(), want) != want || std::memcmp(a.data(), b.data(), want) != 0)
      throw fail("the member differs from the file");
  }
}

void archive_file(const std::string& src, const std::string& name, const std::string& zfn) {
  auto fail = [&](const std::string& why) {
    return IoError(fmt::format("cannot archive {} into {}: {}", src, zfn, why));
  };
  int err = 0;
  zip_t* z = zip_open(zfn.c_str(), ZIP_CREATE, &err);
  if (!z) throw fail(zip_error_text(err));
  auto discard = [&](const std::string& why) {
    IoError e = fail(why);
    zip_discard(z);
    return e;
  };
  if (zip_name_locate(z, name.c_str(), 0) >= 0)
    throw discard(fmt::format("it already holds a member {}; both are left in place", name));
  zip_source_t* s = zip_source_file(z, src.c_str(), 0, -1);
  if (!s) throw discard(zip_strerror(z));
  zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    zip_source_free(s);
    throw discard(zip_strerror(z));
  }
  if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
    throw discard(zip_strerror(z));
  // The archive is written under a temporary name and renamed into place by the close; a
  // failing close leaves the archive as it was.
  if (zip_close(z) != 0) throw discard(zip_strerror(z));
  verify_member(zfn, name, src);
  if (::unlink(src.c_str()) != 0)
    throw IoError(fmt::format("{} is archived into {} but cannot be deleted: {}", src, zfn,
                              std::strerror(errno)));
}

struct Candidate {
  std::string name;
  std::string ffn;
  std::string dest_base;
  std::optional<double> mtime;
};

}  // namespace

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

  for (const auto& c : candidates) {
    if (!c.mtime) {
      emit(print, "null mtime for " + c.ffn + ", skipping");
      continue;
    }
    double age = t - *c.mtime;
    if (age < NEW_SPAN) continue;
    bool to_zip = age > ZIP_SPAN;
    std::string dest = to_zip ? c.dest_base + ".zip" : c.dest_base + "/" + c.name;
    if (dest == c.ffn) continue;
    if (verbose) emit(print, c.ffn + " -> " + dest);
    if (dry_run) continue;
    make_dirs(parent_of(dest));
    if (to_zip)
      archive_file(c.ffn, c.name, dest);
    else
      move_file(c.ffn, dest);
  }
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
