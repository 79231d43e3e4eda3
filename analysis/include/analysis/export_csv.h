// The CSV export of a load: the viewer's "export..." and koratool export run this code.
//
// RFC 4180 CSV in UTF-8, lines ended by LF. Header `t,time,<names>`; then one row for the
// window's start A and one row for every later time up to and including B at which one of the
// listed series has a point, in time order, each time once. Every row holds the epoch
// seconds, the local time in the viewer's readout form and each signal's sample-and-hold value
// there (after all of its points at that time), or an empty cell before the signal's first
// point. Rows are produced one at a time, so memory does not grow with the window.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/measure.h"

namespace tracelens {

struct ExportColumn {
  std::string name;
  StepSeries series;
};

// The export's rows over [a, b], one at a time: a row for a, then one for every later time up
// to and including b at which one of the series has a point, in time order, each time once,
// with each series' sample-and-hold value there after all of its points at that time (NaN
// where it has no value: before its first point, within a break). The CSV export writes these
// rows; the Python module's wide frames hold them.
class HeldRows {
 public:
  HeldRows(std::vector<StepSeries> series, double a, double b);
  // Moves to the next row: the first call to the row at a. False after the last row.
  bool next();
  double t() const { return t_; }
  const std::vector<double>& values() const { return cur_; }
  // The points in (a, b] taken so far, and all of them: the measure of progress.
  size_t done() const { return done_; }
  size_t total() const { return total_; }

 private:
  using Entry = std::pair<double, size_t>;
  std::vector<StepSeries> series_;
  double a_, b_;
  double t_ = 0;
  bool started_ = false;
  std::vector<double> cur_;   // each series' value as of the current row
  std::vector<size_t> next_;  // the next point each series has not yet taken
  // The series' next times, earliest first; a series leaves after its last point at or before b.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  size_t done_ = 0, total_ = 0;
};

// The share of the window's points written so far, in steps of 0.01 whenever the step
// changes, and 1 at the end.
using ExportProgress = std::function<void(double)>;

// One CSV field: quoted when it holds a comma, a double quote, CR or LF; quotes doubled.
void append_csv_field(std::string& out, std::string_view field);

// A number cell: the shortest decimal that reads back to the same double, without ".0" on
// integral values.
void append_csv_number(std::string& out, double d);

// Writes the CSV of the columns over [a, b] through `sink`, which gets chunks of whole rows
// (a few tens of kilobytes at most). Returns false when `cancel` was set before the end; the
// output is then incomplete.
bool write_csv(const std::vector<ExportColumn>& columns, double a, double b,
               const std::function<void(std::string_view)>& sink,
               const ExportProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);

// The same into the file fn: written to a temporary file beside it and renamed over fn only
// when complete, so fn is either the whole export or untouched. Failures (an unwritable
// directory, a full disk) throw an IoError naming fn and the cause. Returns false when
// cancelled; the temporary file is then removed and fn is untouched.
bool export_csv_file(const std::string& fn, const std::vector<ExportColumn>& columns, double a,
                     double b, const ExportProgress& progress = {},
                     const std::atomic<bool>* cancel = nullptr);

}  // namespace tracelens
