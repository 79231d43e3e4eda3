// Rotation of a data directory into its glacier: month folders "YYYY-MM" for files between
// 40 and 180 days old, month archives "YYYY-MM.zip" for older ones; and the way back out of
// the month folders.
//
// Nothing is ever overwritten and no file is lost. A rotation holds a lock on its glacier (the
// file "_rotation.lock" in it) for the whole run: a second rotation of the same glacier fails at
// once, naming the process that holds it. A file whose name is already taken at its
// destination is deleted when the file there (or the archive's member) holds the same bytes,
// an earlier run's work; otherwise both stay where they are. A file that is written to while it
// is copied or archived is not deleted: the copy or member is taken back. In those cases the
// run goes on with the other files and fails at the end, naming each file left in place. Any
// other failure ends the run at that file; what was done before stays done.
//
// Each month archive is rewritten once per run, with all of the run's files for it: the
// members are added, the archive closed, reopened and every new member read back and compared
// with its file, and only then is a file deleted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "koralib/core/stream.h"

namespace koralib::koradir {

// Files younger than this stay in the data directory (40 days).
inline constexpr double NEW_SPAN = 3456000;
// Files older than this go into their month's archive (180 days).
inline constexpr double ZIP_SPAN = 15552000;

// One directory entry with its modification time; no time for a directory.
struct NameWithTime {
  std::string name;
  std::optional<double> mtime;
  bool operator==(const NameWithTime&) const = default;
};

// The entries of directory `path` (not recursive, in the file system's order) whose names do
// not begin with "_": regular files with their modification times, directories without.
// Anything else, links followed, is left out. Fails with IoError when `path` cannot be listed.
StreamPtr<NameWithTime> fns_with_stat(const std::string& path);

// Where the printed lines go: one line at a time, without its line end. When empty, lines go
// to standard output, flushed line by line. A line is printed before the step it announces.
using Printer = std::function<void(const std::string& line)>;

// Rotates data directory `path` into the glacier `prefix_dest` + "/" + (`path` without its
// leading `cutoff`), with `t` as the current time (seconds since the Unix epoch). The month of
// a file is that of its modification time in UTC; names beginning with "_" are never touched.
// Prints "move_to_glacier <path>" first, and with `verbose` a "<file> -> <destination>" line
// per file. A dry run prints the same lines and changes nothing (it takes no lock and does not
// check the destinations either). Fails before any output when `path` does not begin with `cutoff`,
// and before anything is moved when the glacier holds a directory not named like "YYYY-MM". Missing
// data directory: a line saying so, and no failure.
void koradir_move_to_glacier(const std::string& path, const std::string& cutoff,
                             const std::string& prefix_dest, double t, bool verbose = false,
                             bool dry_run = false, const Printer& print = {});

// Moves every regular file of `path`/`dir_` (all names) up into `path`, then removes the
// folder. Fails when a name is already taken in `path` (the folder then stays, with that file
// in it) or when the folder still holds a subdirectory; what was moved before stays moved.
void koradir_deglacierize_one(const std::string& path, const std::string& dir_,
                              bool verbose = false, const Printer& print = {});

// koradir_deglacierize_one for every directory directly in `path`, whatever its name. Month
// archives are left as they are.
void koradir_deglacierize(const std::string& path, bool verbose = false, const Printer& print = {});

namespace test_seams {
// Called at named steps of a rotation with the file or folder concerned, so that a test can
// act at that very moment: "locked" (the glacier's lock is held), "copied" (a file is copied onto
// another file system, not yet checked and deleted), "archived" (a month archive is closed, its
// members not yet read back). Empty: nothing is called. Not for use beyond tests.
using StepHook = std::function<void(std::string_view step, const std::string& fn)>;
void set_step_hook(StepHook hook);
}  // namespace test_seams

}  // namespace koralib::koradir
