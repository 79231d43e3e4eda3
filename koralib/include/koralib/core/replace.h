// Replacing a file's content without losing it or changing what the file is: the one way every
// writer of the library (INI files, conversions, safe copies) puts a new text under a name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace koralib {

// The file that `fn` finally names: symbolic links followed one after another (a relative link
// from its own folder), so that a chain of links ends at the real file. The last name need not
// exist. IoError for a loop or a chain longer than 40 links.
std::string final_target(const std::string& fn);

// The writer of the new content: it writes everything to `fd` (open for writing, empty) and
// fails by throwing; `name` names the file for messages and for writers that open by name.
using Fill = std::function<void(int fd, const std::string& name)>;

// Replaces the content of `fn` (links followed to the final file) with what `fill` writes.
//
// A target that exists but is no regular file (a FIFO, a device: never waited on or written)
// or may not be written is refused before anything is written, naming it. The usual way is a
// temporary file beside the target, synced and renamed over it: a reader sees the whole old
// file or the whole new one, and the replaced file keeps its owner, group and mode. Where that
// would change what the file is (other hard links share it, its folder may not be written, its
// owner cannot be kept), the new content is prepared whole first, the disk space for it is
// taken, and then it is written into the file itself and synced. A failure before that (a full
// disk or a quota among them) leaves the target as it was and no temporary file behind; a file
// system that cannot reserve space leaves that to the write.
//
// `options` may fix the temporary name and the new file's permission bits instead of the old
// file's. A fixed temporary name that is a link, no regular file or another file's hard link
// is refused: writing it would reach another file.
struct ReplaceOptions {
  std::string temporary;  // empty: a fresh name beside the target
  int mode = -1;          // -1: the old file's, or the default for a new one
};
void replace_file_with(const std::string& fn, const Fill& fill, const ReplaceOptions& options = {});

// Writes what `fill` writes into `fn` itself (links followed), with no temporary name: for a
// name that is its own temporary name. The file is refused, or its content prepared whole and
// its space taken, as replace_file_with does before it writes in place, so a failure before
// the first byte leaves an existing file as it was and makes none. It gets `mode` when that is
// not -1 (a new file otherwise the default mode).
void write_file_in_place(const std::string& fn, const Fill& fill, int mode = -1);

// replace_file_with for bytes already in memory.
void replace_file(const std::string& fn, std::string_view bytes);

// Fails with IoError, naming the file, when `fn` exists but cannot be read: a writer that keeps
// the rest of a file must not take an unreadable one for an empty one.
void check_readable_if_present(const std::string& fn);

// From now on SIGINT and SIGTERM first delete the temporary files that replacements have open,
// then end the process as they would have. For programs; a library caller decides for itself.
void remove_temporary_files_on_signals();

// A temporary name beside `target` that stays within the file system's 255-byte limit for a
// name: `prefix` + (the target's name, shortened if need be) + `suffix`.
std::string temporary_name_beside(const std::string& target, std::string_view suffix,
                                  std::string_view prefix = ".");

// Registers a temporary file for removal by the signal handlers while it lives.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(const std::string& name);
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

 private:
  int slot_;
};

}  // namespace koralib
