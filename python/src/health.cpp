// Actuator health across an archive: per actuator and period, the delays of its openings and
// closings, as koratool health measures them, handed over as the columns of a table.
#include "analysis/archive_files.h"
#include "analysis/health.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

#include "common.h"
#include "koralib/core/error.h"

namespace kpy {

namespace {

namespace h = tracelens::health;

double or_nan(const std::optional<double>& v) { return v ? *v : std::nan(""); }

// One actuator-and-period statistic as a column: each row's value of it.
struct StatColumns {
  std::vector<int64_t> edges, missing;
  std::vector<double> median, p90, max;

  void add(const h::DelayStats& s) {
    edges.push_back(s.edges);
    missing.push_back(s.missing);
    median.push_back(or_nan(s.median));
    p90.push_back(or_nan(s.p90));
    max.push_back(or_nan(s.max));
  }
  void put(py::dict& out, const char* kind) {
    out[py::str(fmt::format("{}_edges", kind))] = own(std::move(edges));
    out[py::str(fmt::format("{}_missing", kind))] = own(std::move(missing));
    out[py::str(fmt::format("{}_median", kind))] = own(std::move(median));
    out[py::str(fmt::format("{}_p90", kind))] = own(std::move(p90));
    out[py::str(fmt::format("{}_max", kind))] = own(std::move(max));
  }
};

// The scan runs with the interpreter free; Ctrl+C stops it. Damage is warned about, or with
// `strict` fails as koratool health --strict does, after the scan.
py::tuple health(const std::vector<std::string>& paths, const Path& structure_hjson,
                 const Path& base_ini, const Path& parameters_ini, const Path& settings_ini,
                 Time from, Time to, double timeout, const std::string& by, bool cache,
                 bool strict) {
  if (by != "day" && by != "week")
    throw koralib::ValueError(fmt::format("by must be 'day' or 'week', not '{}'", by));
  std::vector<h::Actuator> acts;
  h::Result res;
  ScanInterrupt stop;
  {
    py::gil_scoped_release free;
    try {
      acts =
          h::actuators(h::plant_structure(structure_hjson, base_ini, parameters_ini, settings_ini,
                                          {"structure_hjson=", "base_ini=", "parameters_ini="}));
      if (acts.empty()) throw koralib::ValueError("the plant structure has no actuator");
      h::Options opt;
      opt.from = from;
      opt.to = to;
      opt.timeout = timeout;
      opt.by_week = by == "week";
      opt.use_cache = cache;
      opt.cancel = &stop.cancel;
      // Called a few times a second while the recordings are read, on this thread.
      opt.progress = [&](const tracelens::scan::Progress&) { stop.check(); };
      res = h::health(tracelens::scan::recordings_under(paths), acts, opt);
    } catch (...) {
      // A stopped run fails with the interruption, not with the core's "cancelled".
      if (!stop.cancel.load()) throw;
    }
  }
  stop.raise_if_stopped();
  report_damages(res.damages, strict);

  std::vector<std::string> actuator, command, feedback, period;
  StatColumns open, close;
  for (const auto& r : res.rows) {
    const auto& a = acts[r.actuator];
    actuator.push_back(a.name);
    command.push_back(a.command);
    feedback.push_back(a.feedback);
    period.push_back(r.period);
    open.add(r.open);
    close.add(r.close);
  }
  // In koratool health's csv order.
  py::dict columns;
  columns["actuator"] = actuator;
  columns["command"] = command;
  columns["feedback"] = feedback;
  columns["period"] = period;
  open.put(columns, "open");
  close.put(columns, "close");
  py::dict attrs;
  attrs["damages"] = damages_to_py(res.damages);
  attrs["files"] = res.files;
  attrs["files_read"] = res.files_read;
  return py::make_tuple(std::move(columns), std::move(attrs));
}

}  // namespace

void bind_health(py::module_& m) {
  using namespace py::literals;
  m.def("health", &health, "paths"_a, "structure_hjson"_a, "base_ini"_a, "parameters_ini"_a,
        "settings_ini"_a, "from_"_a, "to"_a, "timeout"_a, "by"_a, "cache"_a, "strict"_a,
        py::call_guard<LogFlush>());
}

}  // namespace kpy
