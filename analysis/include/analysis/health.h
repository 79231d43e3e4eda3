// Actuator health across an archive: how long every valve, gate and door of the plant takes to
// answer its command, per local day or week, over months of recordings. Each recording is
// summarised on its own (every change of its integer-valued signals, which is what the
// digital channels record) on a pool of workers, the summaries are kept in a cache, and the
// measurements run over the summaries in time order exactly as koratool response measures one
// load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/summary_pool.h"
#include "koralib/core/damage.h"
#include "koralib/core/value.h"

namespace tracelens::health {

// A command and the input that reports its unit's state.
struct Actuator {
  std::string name;      // the structure's node key, e.g. WaterBin1
  std::string command;   // its sig_open
  std::string feedback;  // its sig_is_closed, else the last of its sigs_is_open
  bool feedback_closed;  // sig_is_closed: falls when the unit opens, rises when it closes
  // Its sig_close when it has one: a unit driven by two commands, often pulses (a mixer's
  // door), opens on the rising edges of `command` and closes on those of `close_command`.
  std::string close_command = {};
};

// The nodes of a plant structure that have a sig_open and a feedback, in structure order.
std::vector<Actuator> actuators(const koralib::Map& structure);

// How a caller's users give the structure's files, for its messages: koratool's flags unless
// told otherwise.
struct StructureArgs {
  const char* structure_hjson = "--structure-hjson";
  const char* base_ini = "--base-ini";
  const char* parameters_ini = "--parameters-ini";
};

// The plant structure from structure.hjson, or derived from base.ini and parameters.ini (and
// settings.ini when given); with none of them given, structure.hjson where the viewer looks for
// it. Fails with a library error naming what is missing, in the words of `args`.
koralib::Map plant_structure(const std::optional<std::string>& structure_hjson,
                             const std::optional<std::string>& base_ini,
                             const std::optional<std::string>& parameters_ini,
                             const std::optional<std::string>& settings_ini,
                             const StructureArgs& args = {});

// Delays of one kind of command edge (opening or closing) in one period.
struct DelayStats {
  int64_t edges = 0, missing = 0;
  std::optional<double> median, p90, max;
};

struct Row {
  size_t actuator = 0;  // index into the actuators
  std::string period;   // "YYYY-MM-DD" (local day) or "YYYY-Www" (ISO week)
  DelayStats open, close;
  // The opening delays themselves, to the millisecond, with how often each came: what the
  // medians over several days are made of.
  std::vector<std::pair<double, int64_t>> open_counts;
};

struct Options {
  std::optional<double> from, to;  // command edges at times in (from, to]
  double timeout = 10;
  bool by_week = false;
  // Also every actuator's delays over the whole run, one row each (Result::span_rows).
  bool by_span = false;
  bool use_cache = true;
  std::string cache_dir;  // empty: default_cache_dir()
  unsigned threads = 0;   // 0: one per core
  std::function<void(const scan::Progress&)> progress;  // called from the calling thread
  const std::atomic<bool>* cancel = nullptr;       // set: the run stops and fails
};

// A recording's span: which day's recordings a click on a day loads.
struct FileSpan {
  std::string fn;
  double first_t = 0, last_t = 0;
};

struct Result {
  std::vector<Row> rows;  // by actuator, then period
  std::vector<Row> span_rows;  // with Options::by_span: by actuator, over every period; no period
  std::vector<koralib::Damage> damages;
  std::vector<FileSpan> spans;       // of the files that hold records, in time order
  size_t files = 0, files_read = 0;  // files_read: not taken from the cache
};


// Opening delays (the command's rising edges, answered by the feedback falling for a closed
// input, rising for an open one) and closing delays (its falling edges, answered the other
// way), with `timeout`; a delay that koratool response would give as null is a miss. A unit
// with a close command: openings and closings are the rising edges of its two commands, each
// answered when the feedback first shows the unit open (closed) at or after the edge, within
// the time-out and before the other command's next rising edge. The records of all files count
// as one load in time order (files ordered by their first record; a record the same as one
// already taken counts once), so an answer in the next file counts. A damaged recording counts
// up to its damage; its break is left out of a series that another file continues through it.
// Fails on a file that cannot be read at all, and when no file could be read.
Result health(const std::vector<std::string>& files, const std::vector<Actuator>& actuators,
              const Options& options);

// One actuator over a span of days (daily rows), for the health window. Its medians are of
// delays that the recorder's 100 ms cycle quantises: a median there is taken between the steps
// (the median of grouped values), so that a distribution that shifts a little moves it a
// little, and one that does not, does not move it.
struct Trend {
  size_t actuator = 0;
  std::vector<std::pair<std::string, double>> daily;  // the days with an opening delay: its median
  // The median opening delay of the span's last 7 days and of its first 14 days (days with
  // openings), and their ratio: above 1 the actuator has got slower.
  std::optional<double> recent, early, ratio;
  int64_t openings = 0, open_misses = 0;   // in the span, and those not answered
  int64_t closings = 0, close_misses = 0;
};

// Every actuator with a row in the span of `days` days counted back from the newest day of
// the rows (0: all days), the worsening ones first (by ratio, those without one last).
std::vector<Trend> trends(const std::vector<Row>& rows, int days);

// One actuator over the whole of a run (koratool health --by=span): its delays over every
// edge, and the figures the health window shows for the same days (a Trend of all of them).
struct SpanRow {
  size_t actuator = 0;
  std::string period;  // the first and last local dates of the run's window, "A..B"
  DelayStats open, close;
  std::optional<double> recent, early, ratio;
};

// The span rows of a run made with Options::by_span: `first` and `last` are the window's ends
// (the options' from and to, else the earliest and latest record of the recordings read).
std::vector<SpanRow> span_rows(const Result& res, double first, double last);

// The median of values given with their counts (ascending, distinct), taken between the steps
// of the values: each value stands for the class of the width of the smallest step around it.
std::optional<double> grouped_median(const std::vector<std::pair<double, int64_t>>& counts);

// The p-th percentile of sorted values by linear interpolation between the closest ranks.
double percentile(const std::vector<double>& sorted, double p);

}  // namespace tracelens::health
