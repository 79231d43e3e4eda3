// Two small file utilities beside the archive rotation: a copy that replaces its target in one
// step, and the first-seen times of the files of a directory.
#pragma once

#include <string>

#include "koralib/core/value.h"

namespace koralib::utils {

// Copies the content and permission bits of `src` to `dst` through the temporary name `dst`
// with its last character replaced by "_" ("base.ini" goes through "base.in_"), then renames
// that onto `dst` in one step: a reader of `dst` sees the whole old file or the whole new one,
// and a failing copy leaves `dst` untouched. For a `dst` ending in "_" the temporary name is
// `dst` itself, so the copy is written straight into it (its space taken first, so a full disk
// leaves it as it was). A temporary name that is a link, no regular file or another file's
// hard link is refused rather than written through, and so is a copy of a file onto itself. A
// source or target that is no regular file (a FIFO, a device) is refused before it is opened
// for reading or writing.
//
// A `dst` that is a link is followed to its final file, and the temporary name is taken from
// that file's name. An existing `dst` that may not be written is refused; the replaced file
// keeps its owner and group; one with other hard links, or in a folder that may not be written,
// is written in place (see replace_file_with).
void copy_safe(const std::string& src, const std::string& dst);

// Maps the name of every regular file directly in `path` (all names, in the file system's
// order) to its time in `files_with_age`, or to `t` when it is not recorded there. Recorded
// names no longer present drop out. Passing the result back with the current time on the next
// call tells since when each file has been present. Fails with IoError when `path` cannot be
// listed.
Map find_files_with_age(const std::string& path, double t, const Map& files_with_age = {});

// The same operation under its other name.
inline Map find_files_with_t(const std::string& path, double t, const Map& files_with_age = {}) {
  return find_files_with_age(path, t, files_with_age);
}

}  // namespace koralib::utils
