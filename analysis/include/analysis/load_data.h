// Turning recordings into step series: the work a load does on the worker.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/naming.h"
#include "koralib/core/damage.h"
#include "koralib/core/stream.h"
#include "koralib/core/value.h"

namespace tracelens {

using SeriesMap = std::map<std::string, std::vector<double>>;

struct LoadResult {
  SeriesMap data;   // values of each step series
  SeriesMap xdata;  // times of each step series
  std::set<std::string> vars;
  std::optional<double> lo, hi;  // bounds: earliest and latest data time
  size_t records = 0;            // items counted, header and footer records included
  // The window ended before it started (since after till: recordings that start after the
  // present time); nothing was read.
  bool starts_after_till = false;
  // The recordings found damaged, in the order read: each was read up to its damage, and each
  // series it touched has a break there (a point whose value is NaN at its last good time).
  std::vector<koralib::Damage> damages;
};

using ProgressCallback = std::function<void(double)>;

// What a load takes from an item of a reading: nothing for header and footer records and gap
// markers (null), or a data record's signal name (returned), time and value (the "avg" of a
// range record). A record it cannot use throws the library's KeyError or TypeError.
const std::string* take_record(const koralib::Value& item, double& t, double& v);

// Within a catch of take_record's KeyError or TypeError: throws the FormatError that names the
// place `ds` is at, the field and the offending text; else the failure as it was.
[[noreturn]] void rethrow_for_record(const koralib::Stream<koralib::Value>& ds,
                                     const koralib::Value& item);

// One record's step in a series: the value before holds up to t, then v takes over.
inline void append_step(std::vector<double>& x, std::vector<double>& y, double t, double v) {
  if (!x.empty()) {
    x.push_back(t);
    y.push_back(y.back());
  }
  x.push_back(t);
  y.push_back(v);
}

// How a load uses the cores. `pipelined`: the recordings are opened, decompressed and parsed
// ahead on threads of their own (each XZ file's decompression beside its parsing, the next
// file begun while the current one is read), through bounded buffers, while the calling thread
// turns the records into series strictly in order. `one`: all of it on the calling thread.
// Both give the same result, record count, progress and failures.
enum class LoadThreads { one, pipelined };

// Reads the recordings, each limited to [since, till], into one step series per signal plus
// "<k>_recalc" for signals with both a coefficient and an offset. Whatever order they are given
// in, they load as one: in the time order of their first records (names break ties), records of
// files that overlap merged by time, a record the same as one already taken (signal, time,
// value) counted once, so no series runs back in time and a file beside its copy loads once.
// Without `since` the load starts at the earliest first record. A window
// whose since lies after its till reads nothing and says so in `starts_after_till`. A record
// the load cannot use (no "k", a time that is text, ...) fails it with a FormatError
// naming the file, the line or byte offset, the field and the text. The progress callback
// gets the share of the files' bytes read (as stored: compressed bytes of XZ files) in steps of
// 0.01 whenever the step changes, and 1 at the end. `cancel`, when given and set, stops the
// reading early (the window is closing) and every thread of the load with it; the result is
// then incomplete and must be dropped.
//
// A damaged recording (cut off by a power cut, corrupt) does not fail the load: it is read up
// to its damage, the next file is read, and the damage is reported in the result (`file`: its
// index in `fns`). The series it touched last break at its last good record, unless another
// file holds the signal from before that time to after it. With
// `strict` the first damage fails the load instead. A file that cannot be opened, or of unknown
// kind, fails it either way. A data record whose value is no number is damage too.
LoadResult load_data(const std::vector<std::string>& fns, std::optional<double> since,
                     std::optional<double> till, const CoeffMap* coeffs, const OffsMap* offs,
                     const ProgressCallback& progress_callback = {},
                     const std::atomic<bool>* cancel = nullptr,
                     LoadThreads threads = LoadThreads::pipelined, bool strict = false);

// Fails with a FormatError when every one of the `files` of a load that went on past damage was
// damaged before its first record: there is nothing to work on. A load of no files is none.
void check_something_read(const LoadResult& r, size_t files);

// The viewer's allocator policy, set once at start: series arrays come and go by the
// hundreds of megabytes with every load, so freed memory stays with the process for the next
// load instead of being handed back and faulted in again page by page.
void keep_series_memory();

// The time of the first record of a recording, or none when it yields no record (or is damaged
// at its very start).
std::optional<double> load_starting_t(const std::string& fn);

// Map in bracketed form for the log: {'IORSH_AI_00': 0.5}.
std::string bracketed(const CoeffMap& m);
std::string bracketed(const OffsMap& m);

}  // namespace tracelens
