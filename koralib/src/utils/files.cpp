#include "koralib/utils/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs_detail.h"
#include "koralib/core/error.h"

namespace koralib::utils {

using detail::Fd;

void copy_safe(const std::string& src, const std::string& dst) {
  if (dst.empty()) throw ValueError("copy_safe: the target name is empty");
  std::string tmp = dst;
  tmp.back() = '_';
  auto fail = [&](const std::string& why) {
    return IoError(fmt::format("cannot copy {} to {}: {}", src, dst, why));
  };

  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw fail(std::strerror(errno));
  // Opening the temporary name truncates it: were it the source itself, the source would be
  // gone before it is read.
  struct stat tst {};
  if (::stat(tmp.c_str(), &tst) == 0 && tst.st_dev == st.st_dev && tst.st_ino == st.st_ino)
    throw fail(fmt::format("{} is the source itself", tmp));

  // A link at the temporary name is not followed: the copy would land wherever it points.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (tmp == dst ? 0 : O_NOFOLLOW);
  Fd out(::open(tmp.c_str(), flags, 0600));
  if (out.get() < 0) throw fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
  try {
    detail::copy_bytes(in.get(), out.get(), src, tmp);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
      throw fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
    // On disk before the rename, so that a crash cannot leave an empty target behind it.
    if (::fsync(out.get()) != 0 || !out.close())
      throw fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
    if (tmp != dst && ::rename(tmp.c_str(), dst.c_str()) != 0)
      throw fail(fmt::format("rename of {}: {}", tmp, std::strerror(errno)));
  } catch (...) {
    if (tmp != dst) ::unlink(tmp.c_str());
    throw;
  }
}

Map find_files_with_age(const std::string& path, double t, const Map& files_with_age) {
  Map out;
  for (const auto& name : detail::dir_names(path)) {
    if (detail::kind_of(path + "/" + name) != detail::Kind::file) continue;
    const Value* recorded = files_with_age.find(name);
    out.set(name, recorded ? *recorded : Value(t));
  }
  return out;
}

}  // namespace koralib::utils
