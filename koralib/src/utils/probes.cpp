/*
 * Tries candidate paths or patterns in the order given and returns the first that hits, or nullopt
 * when none does.
 */
#include "koralib/utils/probes.h"

#include <glob.h>
#include <sys/stat.h>

namespace koralib::utils {

namespace {

bool stat_mode(const std::string& fn, mode_t kind) {
  // stat follows symbolic links, so a link counts as the kind of its target; a failing stat counts
  // as no match.
  struct stat st {};
  return ::stat(fn.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

std::optional<std::string> try_file(const std::vector<std::string>& fns) {
  for (const auto& fn : fns)
    if (stat_mode(fn, S_IFREG)) return fn;
  return std::nullopt;
}

std::optional<std::string> try_dir(const std::vector<std::string>& fns) {
  for (const auto& fn : fns)
    if (stat_mode(fn, S_IFDIR)) return fn;
  return std::nullopt;
}

std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& fns) {
  for (const auto& pattern : fns) {
    glob_t g{};
    // With GLOB_NOSORT the matches come in no promised order.
    int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    std::vector<std::string> matches;
    if (rc == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    if (!matches.empty()) return matches;
  }
  return std::nullopt;
}

}  // namespace koralib::utils
