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
#include "koralib/core/replace.h"

namespace koralib::utils {

using detail::Fd;

void copy_safe(const std::string& src, const std::string& dst) {
  if (dst.empty()) throw ValueError("copy_safe: the target name is empty");
  // A link is followed to the file it names, as the INI writers do: the link stays a link.
  const std::string target = final_target(dst);
  std::string tmp = target;
  tmp.back() = '_';
  auto fail = [&](const std::string& why) {
    return IoError(fmt::format("cannot copy {} to {}: {}", src, dst, why));
  };

  // A FIFO would wait for a writer and a device give bytes for ever: looked at before it is
  // opened, and again once it is open.
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail(fmt::format("{} is not a regular file", src));
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) throw fail(std::strerror(errno));
  if (::fstat(in.get(), &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail(fmt::format("{} is not a regular file", src));
  // Opening the temporary name truncates it: were it the source itself, the source would be
  // gone before it is read.
  struct stat tst {};
  if (::stat(tmp.c_str(), &tst) == 0 && tst.st_dev == st.st_dev && tst.st_ino == st.st_ino)
    throw fail(fmt::format("{} is the source itself", tmp));
  const int mode = static_cast<int>(st.st_mode & 07777);
  auto copy = [&](int fd, const std::string& name) { detail::copy_bytes(in.get(), fd, src, name); };

  try {
    if (tmp != target)
      replace_file_with(target, copy, ReplaceOptions{tmp, mode});
    else  // a name ending in "_" is its own temporary name: the copy goes straight into it
      write_file_in_place(target, copy, mode);
  } catch (const KoraError& e) {
    throw fail(e.what());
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
