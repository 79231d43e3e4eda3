// Rotation of a data directory into its glacier: month folders "YYYY-MM" for files between
// 40 and 180 days old, month archives "YYYY-MM.zip" for older ones; and the way back out of
// the month folders.
//
// Nothing is ever overwritten and no file is lost. A rotation, and a restoring, holds a lock on
// its glacier (the file "_rotation.lock" in it) for the whole run: a second one of the same
// glacier fails at once, naming the process that holds it, and does nothing.
//
// A file that some process holds open for writing, or that was modified within the last
// minute (by the real clock), is not touched: a line says so and a later run takes it. Open
// for writing is told by a read lease that the kernel refuses while any descriptor has the
// file open for writing; where no lease can be had (a file of another account when not root,
// a file system without leases), by the descriptors that /proc shows this account. Writers on
// other machines of a network file system are seen by neither.
//
// A file whose name is taken at its destination by other content goes there under a distinct
// name, "~2" (or "~3", ...) put before its kind's suffix ("a~2.jsons"); one whose name holds
// the same bytes (an earlier run's copy or member) is deleted. A file that is written to while
// it is copied or archived is not deleted: the copy or member is taken back. Any trouble with
// one file is noted and the run goes on with the others; it fails at the end, naming each file
// left in place.
//
// Each month archive is rewritten once per run, with all of the run's files for it: the
// members are added, the archive closed, reopened and every new member read back and compared
// with its file, the archive and its folder flushed to the disk, and only then is a file
// deleted. Member names are the files' names as bytes, found and compared as bytes.
//
// Temporaries: libzip's "YYYY-MM.zip.XXXXXX" and a cross-file-system move's
// "_moving.<name>.XXXXXX". A program that calls remove_temporary_files_on_signals() has them
// removed on SIGINT and SIGTERM; those left by a killed run are removed by the next run once
// nothing has written to them for an hour.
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
// folder, under the rotation's lock on `path`. Fails when another rotation or restoring of
// `path` runs, when a name is already taken in `path` (the folder then stays, with that file
// in it) or when the folder still holds a subdirectory; what was moved before stays moved.
void koradir_deglacierize_one(const std::string& path, const std::string& dir_,
                              bool verbose = false, const Printer& print = {});

// koradir_deglacierize_one for every directory directly in `path`, whatever its name, under
// one lock. Month archives are left as they are.
void koradir_deglacierize(const std::string& path, bool verbose = false, const Printer& print = {});

namespace test_seams {
// Called at named steps of a rotation with the file or folder concerned, so that a test can
// act at that very moment: "locked" (the glacier's lock is held), "copying" (the temporary of a
// copy onto another file system exists), "copied" (a file is copied onto another file system,
// not yet checked and deleted), "writing" (libzip writes a month archive's temporary),
// "archived" (a month archive is closed, its members not yet read back), "fsync" (a file or
// folder is about to be flushed), "unlink" (a file that is archived or copied is about to be
// deleted). Empty: nothing is called. Not for use beyond tests.
using StepHook = std::function<void(std::string_view step, const std::string& fn)>;
void set_step_hook(StepHook hook);
// Tells writers by /proc alone, as where the kernel gives no lease. Not for use beyond tests.
void set_proc_scan_only(bool only);
}  // namespace test_seams

}  // namespace koralib::koradir
