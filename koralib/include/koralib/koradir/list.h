// Data directories: the recursive listing that also looks into ZIP archives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "koralib/core/stream.h"
#include "koralib/core/value.h"

namespace koralib::koradir {

struct ListingEntry {
  std::string fn;       // the entry's own name, or the archive's name for a member
  std::string ffn;      // the listed path, "/", the name (and "/", member for archive members)
  bool is_in_zip = false;
  std::string ffn_zip;  // full name of the archive, members only

  // {"fn", "ffn"} plus "is_in_zip": 1 and "ffn_zip" for archive members.
  Map to_map() const;
  bool operator==(const ListingEntry&) const = default;
};

// Walks `path` lazily, depth first, in the file system's order. Failures (a path that is not
// a readable directory, a ".zip" that is no readable archive) are raised at the pull that
// reaches them, as IoError naming the path and the cause. Links to directories are followed,
// except into a directory that is already being walked (a link back up): that one is left
// out with a warning naming the link.
StreamPtr<ListingEntry> koradir_list(const std::string& path, bool recursive = true);

// The member names of the ZIP archive `zfn` in the archive's order, as the listing gives them;
// IoError naming the archive when it is no readable ZIP archive.
std::vector<std::string> zip_members(const std::string& zfn);

}  // namespace koralib::koradir
