// When a condition over signals held: over recordings (the archive scan of koratool find) or
// over series already loaded, handed over as the columns of a table.
#include "analysis/find.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>

#include "analysis/archive_files.h"
#include "analysis/find_scan.h"
#include "analysis/health.h"
#include "common.h"
#include "koralib/core/error.h"
#include "koralib/signals/calibration.h"
#include "koralib/structure/signals.h"
#include "koralib/utils/probes.h"

namespace kpy {

namespace {

namespace fd = tracelens::find;

// Finds the events during which a condition held, either in recordings on disk or in series the
// caller has already loaded. The condition is parsed and the plant structure loaded first, as both
// ways need them to resolve signal names. A list as source is taken as paths and scanned; anything
// else is treated as a mapping of series. Both ways produce the same kind of events, which are
// split into columns at the end. Python data is copied into C++ vectors before the interpreter is
// released for the computation.
koralib::Map structure_of(const Path& structure_hjson, const Path& base_ini,
                          const Path& parameters_ini, const Path& settings_ini) {
  // settings_ini alone does not lead here: without one of the other three, the files below are
  // tried.
  if (structure_hjson || base_ini || parameters_ini)
    return tracelens::health::plant_structure(structure_hjson, base_ini, parameters_ini,
                                              settings_ini,
                                              {"structure_hjson=", "base_ini=", "parameters_ini="});
  if (auto found =
          koralib::utils::try_file({"../set/structure.hjson", "/korasys/set/structure.hjson"}))
    return koralib::structure::structure_from_structure_hjson_pre(*found);
  // Finding no structure is no error; names are then resolved against an empty map.
  return {};
}

std::vector<double> column(py::handle a, const std::string& what) {
  // forcecast also takes integers and lists of numbers by converting them. ensure gives a null
  // array instead of throwing when that fails, so the error can name the argument.
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!arr || arr.ndim() != 1)
    throw koralib::TypeError(fmt::format("{} must be a one-dimensional array of numbers", what));
  return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// The events over series already loaded: a mapping of signal name to (times, values), whose
// `bounds` (when it has them) end the data, else its series' latest time.
std::vector<fd::Event> over_series(py::handle source, const fd::Condition& c,
                                   const koralib::Map& structure, const fd::Options& opt) {
  auto mapping = py::reinterpret_borrow<py::object>(source);
  std::set<std::string> names;
  for (auto k : mapping) names.insert(py::str(k));
  std::vector<std::vector<double>> xs, ys;
  double end = -std::numeric_limits<double>::infinity();
  for (const auto& n : c.names()) {
    // The series are collected in the order of c.names(), and events() gets them in that same
    // order, so the loop must not skip or reorder a name.
    std::string k = fd::resolve(n, structure, names);
    py::object pair = mapping[py::str(k)];
    if (!PySequence_Check(pair.ptr()) || py::len(pair) != 2)
      throw koralib::TypeError(fmt::format("series {} must be a pair (times, values)", k));
    xs.push_back(column(pair[py::int_(0)], fmt::format("the times of {}", k)));
    ys.push_back(column(pair[py::int_(1)], fmt::format("the values of {}", k)));
    if (xs.back().size() != ys.back().size())
      throw koralib::ValueError(
          fmt::format("series {}: {} times but {} values", k, xs.back().size(), ys.back().size()));
  }
  py::object bounds = py::getattr(mapping, "bounds", py::none());
  std::optional<double> hi;
  if (!bounds.is_none())
    hi = bounds.cast<std::pair<std::optional<double>, std::optional<double>>>().second;
  // Without an upper bound the data ends at the latest last time of all series in the mapping,
  // also those the condition does not use. If the condition's series ends at 10 and another at 25,
  // the end is 25. Only the last element is looked at, so times must ascend.
  if (!hi) {
    for (auto k : mapping) {
      auto x = py::array_t<double, py::array::forcecast>::ensure(mapping[k][py::int_(0)]);
      if (x && x.ndim() == 1 && x.size() > 0) end = std::max(end, x.at(x.size() - 1));
    }
    // When no series has a time, end is still minus infinity, hi stays empty and the result is no
    // events.
    if (std::isfinite(end)) hi = end;
  }
  if (!hi) return {};
  // Declared after the Python objects, so it is destroyed before them and the interpreter is held
  // again when they drop their references.
  py::gil_scoped_release free;
  std::vector<tracelens::StepSeries> series;
  for (size_t i = 0; i < xs.size(); ++i) series.push_back({xs[i], ys[i]});
  return fd::events(c, series, *hi, opt);
}

py::tuple find(py::handle source, const std::string& condition, double min, double join, Time from,
               Time to, const Path& structure_hjson, const Path& base_ini,
               const Path& parameters_ini, const Path& settings_ini, bool strict) {
  // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, while a test
  // for min < 0 would let it pass.
  if (!(min >= 0) || !(join >= 0))
    throw koralib::ValueError("min and join must be seconds, not negative");
  fd::Condition c;
  try {
    c = fd::parse(condition);
  } catch (const fd::SyntaxError& e) {
    // Becomes the library's ValueError because the module's translator has no case for
    // fd::SyntaxError.
    throw koralib::ValueError(fmt::format("the condition does not parse: {}", e.what()));
  }
  fd::Options opt;
  opt.min = min;
  opt.join = join;
  opt.from = from;
  opt.to = to;
  koralib::Map structure = structure_of(structure_hjson, base_ini, parameters_ini, settings_ini);
  std::vector<fd::Event> events;
  py::dict attrs;
  if (!py::isinstance<py::list>(source)) {
    events = over_series(source, c, structure, opt);
    // Loaded series bring no damage list, but the key is set so that callers find it either way.
    // "files" is set for a scan only.
    attrs["damages"] = py::list();
  } else {
    // Converting the list needs the interpreter, so it happens before the release.
    auto paths = source.cast<std::vector<std::string>>();
    fd::ScanResult res;
    ScanInterrupt stop;
    {
      py::gil_scoped_release free;
      try {
        tracelens::CoeffMap coeffs;
        tracelens::OffsMap offs;
        // Without settings_ini both calibration maps stay empty.
        if (settings_ini)
          std::tie(coeffs, offs) = koralib::signals::get_coeffs_and_offs(*settings_ini);
        auto files = tracelens::scan::recordings_under(paths);
        fd::ScanOptions so;
        // Copies the options, so min, join, from and to must be set by now.
        so.events = opt;
        so.cancel = &stop.cancel;
        so.progress = [&](const tracelens::scan::Progress&) { stop.check(); };
        res = fd::scan_resolving(files, c, structure, coeffs, offs, so);
      } catch (...) {
        // A stopped run fails with the interruption, not with the core's "cancelled".
        if (!stop.cancel.load()) throw;
      }
    }
    stop.raise_if_stopped();
    report_damages(res.damages, strict);
    attrs["damages"] = damages_to_py(res.damages);
    attrs["files"] = res.files;
    events = std::move(res.events);
  }
  std::vector<double> start, end, duration;
  std::vector<bool> open, cut;
  for (const auto& e : events) {
    start.push_back(e.start);
    end.push_back(e.end);
    duration.push_back(e.end - e.start);
    open.push_back(e.open);
    cut.push_back(e.cut);
  }
  py::dict columns;
  columns["start"] = own(std::move(start));
  columns["end"] = own(std::move(end));
  columns["duration"] = own(std::move(duration));
  // py::cast turns the packed flags into a Python list of bools, from which numpy makes the array.
  columns["open"] = py::array_t<bool>(py::cast(open));
  columns["cut"] = py::array_t<bool>(py::cast(cut));
  return py::make_tuple(std::move(columns), std::move(attrs));
}

}  // namespace

void bind_find(py::module_& m) {
  using namespace py::literals;
  m.def("find", &find, "source"_a, "condition"_a, "min"_a, "join"_a, "from_"_a, "to"_a,
        "structure_hjson"_a, "base_ini"_a, "parameters_ini"_a, "settings_ini"_a, "strict"_a,
        py::call_guard<LogFlush>());
}

}  // namespace kpy
