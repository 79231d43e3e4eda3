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
#include <string>
#include <string_view>
#include <vector>

#include "core/measure.h"

namespace tracelens {

struct ExportColumn {
  std::string name;
  StepSeries series;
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
