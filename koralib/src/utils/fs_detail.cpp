/*
 * Thin wrappers over POSIX calls that classify a path, list a directory and copy between open
 * descriptors. System failures become IoError with the file's name and the errno text. Descriptors
 * passed in stay open and remain the caller's.
 */
#include "fs_detail.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "koralib/core/error.h"

namespace koralib::utils::detail {

Kind kind_of(const std::string& fn) {
  struct stat st {};
  if (::stat(fn.c_str(), &st) != 0) {
    // A file deleted between listing and look ends up here, so a caller walking a directory can
    // skip it.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Kind::other;
    throw IoError(fmt::format("cannot look at {}: {}", fn, std::strerror(errno)));
  }
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::dir;
  return Kind::other;
}

std::vector<std::string> dir_names(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) throw IoError(fmt::format("cannot list directory {}: {}", path, std::strerror(errno)));
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on failure and sets errno only on failure, so it
    // must be cleared before each call.
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      // Saved first, since `closedir` may change errno.
      int e = errno;
      ::closedir(d);
      if (e) throw IoError(fmt::format("cannot list directory {}: {}", path, std::strerror(e)));
      return names;
    }
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

void copy_bytes(int from, int to, const std::string& from_name, const std::string& to_name) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(fmt::format("cannot read {}: {}", from_name, std::strerror(errno)));
    }
    if (n == 0) return;
    // A write may take less than asked: if 40000 of 65536 bytes go out, the next round sends the
    // remaining 25536 from there.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw IoError(fmt::format("cannot write {}: {}", to_name, std::strerror(errno)));
      }
      done += w;
    }
  }
}

}  // namespace koralib::utils::detail
