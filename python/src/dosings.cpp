// Dosings across recordings: per dosing, or per feeder and period, as koratool dosings measures
// them, handed over as the columns of a table.
#include "analysis/dosings.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

#include "analysis/archive_files.h"
#include "analysis/health.h"
#include "common.h"
#include "koralib/core/error.h"

namespace kpy {

namespace {

namespace ds = tracelens::dosings;

// Scans recordings for dosings and returns a pair: a dict of table columns and a dict of facts
// about the run. The interpreter is released while the plant structure is read and the archive
// scanned, and is held again before an interruption or damage is raised and before the columns are
// built. The scan names a feeder by its index, so the feeder list must stay unchanged until the
// columns are filled. A missing figure becomes NaN, which keeps its column a plain array of
// doubles.
double or_nan(const std::optional<double>& v) { return v ? *v : std::nan(""); }

struct FigureColumns {
  std::vector<double> median, p90, max;
  void add(const ds::Figures& f) {
    median.push_back(or_nan(f.median));
    p90.push_back(or_nan(f.p90));
    max.push_back(or_nan(f.max));
  }
  // Moves the vectors out, so it is called once, after the last add. With kind "flow" the keys are
  // flow_median, flow_p90 and flow_max.
  void put(py::dict& out, const char* kind) {
    out[py::str(fmt::format("{}_median", kind))] = own(std::move(median));
    out[py::str(fmt::format("{}_p90", kind))] = own(std::move(p90));
    out[py::str(fmt::format("{}_max", kind))] = own(std::move(max));
  }
};

// The run goes with the interpreter free; Ctrl+C stops it. Damage is warned about, or with
// `strict` fails as koratool dosings --strict does.
py::tuple dosings(const std::vector<std::string>& paths, const Path& structure_hjson,
                  const Path& base_ini, const Path& parameters_ini, const Path& settings_ini,
                  Time from, Time to, const std::string& by, bool cache, bool strict) {
  // Checked before the scan, so a mistyped value fails at once. The else branch further down
  // relies on it: there `by` can only be day or week.
  if (by != "dosing" && by != "day" && by != "week")
    throw koralib::ValueError(fmt::format("by must be 'dosing', 'day' or 'week', not '{}'", by));
  std::vector<ds::Feeder> fs;
  ds::ArchiveResult res;
  ScanInterrupt stop;
  {
    // No Python object may be touched in this scope. Its end takes the interpreter back, also when
    // an exception leaves it.
    py::gil_scoped_release free;
    try {
      fs = ds::feeders(tracelens::health::plant_structure(
          structure_hjson, base_ini, parameters_ini, settings_ini,
          {"structure_hjson=", "base_ini=", "parameters_ini="}));
      if (fs.empty())
        throw koralib::ValueError("the plant structure has no silo that doses onto a scale");
      ds::ArchiveOptions opt;
      opt.from = from;
      opt.to = to;
      opt.use_cache = cache;
      opt.fill_health_cache = cache;  // the same reading makes health's summaries
      opt.cancel = &stop.cancel;
      // Runs without the interpreter; check() takes it for a moment itself. `stop` is declared
      // outside the scope, so the pointer and the reference to it outlive the scan.
      opt.progress = [&](const tracelens::scan::Progress&) { stop.check(); };
      auto files = tracelens::scan::recordings_under(paths);
      if (files.empty()) throw koralib::ValueError("no recording under the paths given");
      res = ds::scan_archive(files, fs, opt);
    } catch (...) {
      // Once cancel is set, whatever the scan threw is dropped here, because raise_if_stopped
      // raises the saved Python exception instead. Other failures go on unchanged.
      if (!stop.cancel.load()) throw;
    }
  }
  // Comes before the results are used, since after a stop `res` was never assigned.
  stop.raise_if_stopped();
  report_damages(res.damages, strict);

  py::dict columns;
  std::vector<std::string> feeder, scale;
  if (by == "dosing") {
    std::vector<double> t, duration, coarse, start, cut, settled, dosed, in_flight, flow;
    std::vector<bool> interrupted;
    for (const auto& d : res.dosings) {
      feeder.push_back(fs[d.feeder].name);
      scale.push_back(fs[d.feeder].scale);
      t.push_back(d.t);
      duration.push_back(d.duration);
      coarse.push_back(or_nan(d.coarse));
      start.push_back(or_nan(d.start));
      cut.push_back(or_nan(d.cut));
      settled.push_back(or_nan(d.settled));
      dosed.push_back(or_nan(d.dosed));
      in_flight.push_back(or_nan(d.in_flight));
      flow.push_back(or_nan(d.flow));
      interrupted.push_back(d.interrupted);
    }
    // In koratool dosings' csv order.
    columns["feeder"] = feeder;
    columns["scale"] = scale;
    columns["t"] = own(std::move(t));
    columns["duration"] = own(std::move(duration));
    columns["coarse"] = own(std::move(coarse));
    columns["start"] = own(std::move(start));
    columns["cut"] = own(std::move(cut));
    columns["settled"] = own(std::move(settled));
    columns["dosed"] = own(std::move(dosed));
    columns["in_flight"] = own(std::move(in_flight));
    columns["flow"] = own(std::move(flow));
    // A vector<bool> packs its flags into bits and has no buffer of bools that an array could own,
    // so the flags are copied one by one.
    py::array_t<bool> flags(static_cast<py::ssize_t>(interrupted.size()));
    for (size_t i = 0; i < interrupted.size(); ++i) flags.mutable_at(i) = interrupted[i];
    columns["interrupted"] = flags;
  } else {
    std::vector<std::string> period;
    std::vector<int64_t> count, interrupted;
    std::vector<double> dosed;
    FigureColumns in_flight, flow, duration;
    // One row per feeder and period; the last argument is true for weeks and false for days.
    for (const auto& r : ds::summarise(res.dosings, fs.size(), by == "week")) {
      feeder.push_back(fs[r.feeder].name);
      scale.push_back(fs[r.feeder].scale);
      period.push_back(r.period);
      count.push_back(r.dosings);
      interrupted.push_back(r.interrupted);
      dosed.push_back(r.dosed);
      in_flight.add(r.in_flight);
      flow.add(r.flow);
      duration.add(r.duration);
    }
    columns["feeder"] = feeder;
    columns["scale"] = scale;
    columns["period"] = period;
    columns["dosings"] = own(std::move(count));
    columns["interrupted"] = own(std::move(interrupted));
    columns["dosed"] = own(std::move(dosed));
    in_flight.put(columns, "in_flight");
    flow.put(columns, "flow");
    duration.put(columns, "duration");
  }
  py::dict attrs;
  attrs["damages"] = damages_to_py(res.damages);
  attrs["files"] = res.files;
  attrs["files_read"] = res.files_read;
  return py::make_tuple(std::move(columns), std::move(attrs));
}

}  // namespace

void bind_dosings(py::module_& m) {
  using namespace py::literals;
  // The LogFlush guard lives for the length of the call, so messages queued during the scan reach
  // Python's logging on return and on failure alike. The keyword is from_ because from is reserved
  // in Python.
  m.def("dosings", &dosings, "paths"_a, "structure_hjson"_a, "base_ini"_a, "parameters_ini"_a,
        "settings_ini"_a, "from_"_a, "to"_a, "by"_a, "cache"_a, "strict"_a,
        py::call_guard<LogFlush>());
}

}  // namespace kpy
