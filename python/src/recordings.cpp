// Recordings: the record stream, the viewer's load as arrays and as tables, the measurements.
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>

#include "common.h"
#include "analysis/cycles.h"
#include "analysis/frames.h"
#include "analysis/load_data.h"
#include "analysis/measure.h"
#include "koralib/core/error.h"
#include "koralib/core/read_ahead.h"
#include "koralib/signals/calibration.h"
#include "koralib/signals/deaggregate.h"
#include "koralib/signals/legacy.h"
#include "koralib/signals/read.h"

namespace kpy {

namespace {

using tracelens::LoadResult;

// The record stream as a Python iterator. Nothing is opened before the first item is asked
// for; then the files are parsed (and XZ decompressed) ahead on threads of their own through
// bounded buffers, as koratool cat reads them.
class Items {
 public:
  Items(std::vector<std::string> fns, Time since, Time till, bool deaggregated)
      : fns_(std::move(fns)), since_(since), till_(till), deaggregated_(deaggregated) {}

  py::object next() {
    if (done_) throw py::stop_iteration();
    // list() and pandas drain an iterator in C, where Python never looks at its signals: Ctrl+C
    // would wait for the end of the files. Checked before an item is taken, nothing is lost.
    if (++pulled_ % kSignalCheck == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!ds_) {
      if (deaggregated_)
        ds_ = koralib::signals::read_deaggregated(fns_, since_, till_);
      else
        ds_ = std::make_unique<koralib::ReadAhead<koralib::Value>>(
            koralib::signals::read(fns_, since_, till_, &bytes_, true));
    }
    bool got = false;
    try {
      got = ds_->next(item_);
    } catch (...) {
      close();
      throw;
    }
    if (!got) {
      close();
      throw py::stop_iteration();
    }
    py::object out = to_py(item_);
    // A failed file's error record names it as it opens again.
    if (deaggregated_ && item_.is_map())
      if (const koralib::Value* type = item_.get("type");
          type && type->is_text() && type->as_text() == "error")
        if (const koralib::Value* fn = item_.get("fn"); fn && fn->is_text())
          out[py::str("fn")] = fs_name(fn->as_text());
    return out;
  }

  // Stops the reading and closes its files; the iterator is then exhausted.
  void close() {
    ds_.reset();
    done_ = true;
  }

 private:
  std::vector<std::string> fns_;
  Time since_, till_;
  bool deaggregated_;
  bool done_ = false;
  static constexpr uint64_t kSignalCheck = 1024;
  uint64_t pulled_ = 0;
  koralib::signals::ByteProgress bytes_;  // counted into by the reading: outlives it
  koralib::Reading ds_;
  koralib::Value item_;  // refilled in place by the reading
};

// The viewer's load, with the interpreter free for other threads while it runs; Ctrl+C stops
// it. Damage is warned about; a load of files all damaged at their start fails.
LoadResult run_load(const std::vector<std::string>& fns, Time since, Time till,
                    const Path& settings_ini, bool strict) {
  tracelens::CoeffMap coeffs;
  tracelens::OffsMap offs;
  std::tie(coeffs, offs) = koralib::signals::get_coeffs_and_offs(settings_ini);
  std::atomic<bool> cancel{false};
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  LoadResult r;
  {
    py::gil_scoped_release free;
    // Called about a hundred times a load, on this thread.
    auto progress = [&](double) {
      if (cancel.load(std::memory_order_relaxed)) return;
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&type, &value, &trace);
        cancel.store(true);
      }
    };
    r = tracelens::load_data(fns, since, till, &coeffs, &offs, progress, &cancel,
                             tracelens::LoadThreads::pipelined, strict);
  }
  if (cancel.load()) {
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
  warn_damages(r.damages);
  tracelens::check_something_read(r, fns.size());
  return r;
}

// What a load tells beside its series, as frame.attrs and Load's attributes hold it: bounds,
// records, damages.
py::dict attrs_of(const LoadResult& r) {
  auto end = [](const std::optional<double>& t) {
    return t ? py::object(py::float_(*t)) : py::object(py::none());
  };
  py::dict out;
  out["bounds"] = py::make_tuple(end(r.lo), end(r.hi));
  out["records"] = r.records;
  out["damages"] = damages_to_py(r.damages);
  return out;
}

py::tuple load(const std::vector<std::string>& fns, Time since, Time till, const Path& settings_ini,
               bool strict) {
  LoadResult r = run_load(fns, since, till, settings_ini, strict);
  py::dict series;
  for (auto& [k, x] : r.xdata)
    series[py::str(k)] = py::make_tuple(own(std::move(x)), own(std::move(r.data[k])));
  return py::make_tuple(std::move(series), attrs_of(r));
}

// A table of the load, made with the interpreter free; the series go as soon as it is made.
template <class Make>
auto table_of(LoadResult& r, Make make) {
  py::gil_scoped_release free;
  auto table = make(r);
  r.xdata.clear();
  r.data.clear();
  return table;
}

py::tuple load_long(const std::vector<std::string>& fns, Time since, Time till,
                    const Path& settings_ini, bool strict, const std::vector<std::string>& names) {
  LoadResult r = run_load(fns, since, till, settings_ini, strict);
  auto lf = table_of(r, [&](const LoadResult& r) { return tracelens::long_frame(r, names); });
  return py::make_tuple(own(std::move(lf.t)), own(std::move(lf.signal)), lf.names,
                        own(std::move(lf.v)), attrs_of(r));
}

py::tuple load_wide(const std::vector<std::string>& fns, Time since, Time till,
                    const Path& settings_ini, bool strict, const std::vector<std::string>& names) {
  LoadResult r = run_load(fns, since, till, settings_ini, strict);
  auto wf = table_of(r, [&](const LoadResult& r) { return tracelens::wide_frame(r, names); });
  const auto rows = static_cast<py::ssize_t>(wf.t.size());
  const auto cols = static_cast<py::ssize_t>(wf.names.size());
  py::array_t<double> values;
  if (rows * cols == 0) {
    values = py::array_t<double>({rows, cols});
  } else {
    // Column after column, as the frame keeps them: no copy on the way into pandas.
    auto* owner = new std::vector<double>(std::move(wf.values));
    py::capsule base(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    values = py::array_t<double>(
        {rows, cols},
        {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(sizeof(double)) * rows},
        owner->data(), base);
  }
  return py::make_tuple(own(std::move(wf.t)), std::move(values), wf.names, attrs_of(r));
}

// ------------------------------------------------------------------------------ measurements

std::vector<double> to_vector(py::handle a, const std::string& what) {
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!arr || arr.ndim() != 1)
    throw koralib::TypeError(fmt::format("{} must be a one-dimensional array of numbers", what));
  return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// What the measurements measure: the load of file names (as koratool loads them: no time
// limits, calibration from settings.ini), or series already loaded, given as a mapping of
// signal name to (times, values), such as koralib.load's result. Of those, the signals named
// are copied (all when none are); the bounds are the mapping's own `bounds` when it has them,
// else the earliest and latest time of its series.
LoadResult source_load(py::handle source, const std::vector<std::string>& names,
                       const Path& settings_ini, bool strict) {
  if (py::isinstance<py::list>(source))
    return run_load(source.cast<std::vector<std::string>>(), std::nullopt, std::nullopt,
                    settings_ini, strict);
  LoadResult r;
  auto mapping = py::reinterpret_borrow<py::object>(source);
  auto take = [&](const std::string& k) {
    if (!mapping.attr("__contains__")(k).cast<bool>())
      throw koralib::KeyError(fmt::format("no signal {} in the load", k));
    py::object pair = mapping[py::str(k)];
    if (!PySequence_Check(pair.ptr()) || py::len(pair) != 2)
      throw koralib::TypeError(fmt::format("series {} must be a pair (times, values)", k));
    auto x = to_vector(pair[py::int_(0)], fmt::format("the times of {}", k));
    auto y = to_vector(pair[py::int_(1)], fmt::format("the values of {}", k));
    if (x.size() != y.size())
      throw koralib::ValueError(
          fmt::format("series {}: {} times but {} values", k, x.size(), y.size()));
    r.vars.insert(k);
    r.xdata[k] = std::move(x);
    r.data[k] = std::move(y);
  };
  if (names.empty()) {
    for (auto k : mapping) take(py::str(k));
  } else {
    for (const auto& k : names) take(k);
  }
  py::object bounds = py::getattr(mapping, "bounds", py::none());
  if (!bounds.is_none()) {
    auto b = bounds.cast<std::pair<std::optional<double>, std::optional<double>>>();
    r.lo = b.first;
    r.hi = b.second;
  } else {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (auto k : mapping) {
      // A view where the times are float64 already: only the ends are read.
      auto x = py::array_t<double, py::array::forcecast>::ensure(mapping[k][py::int_(0)]);
      if (!x || x.ndim() != 1 || x.size() == 0) continue;
      lo = std::min(lo, x.at(0));
      hi = std::max(hi, x.at(x.size() - 1));
    }
    if (lo <= hi) {
      r.lo = lo;
      r.hi = hi;
    }
  }
  return r;
}

// [A, B]: the times given, else the load's own span; none when neither tells.
std::optional<std::pair<double, double>> window(const LoadResult& r, Time from, Time to) {
  if (!from) from = r.lo;
  if (!to) to = r.hi;
  if (!from || !to) return std::nullopt;
  return std::make_pair(*from, *to);
}

double or_nan(const std::optional<double>& v) { return v ? *v : std::nan(""); }

py::object or_none(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

py::dict stats(py::handle source, Time from, Time to, const Path& settings_ini, bool strict) {
  LoadResult r = source_load(source, {}, settings_ini, strict);
  std::vector<std::string> k;
  std::vector<double> f, t, at_from, at_to, min, max, mean, on, duty;
  std::vector<int64_t> changes, rising, falling;
  if (auto w = window(r, from, to)) {
    for (const auto& [name, x] : r.xdata) {
      auto st = tracelens::signal_stats({x, r.data.at(name)}, w->first, w->second);
      if (!st) continue;
      k.push_back(name);
      f.push_back(st->from);
      t.push_back(st->to);
      at_from.push_back(or_nan(st->at_from));
      at_to.push_back(or_nan(st->at_to));
      min.push_back(st->min);
      max.push_back(st->max);
      mean.push_back(st->mean);
      changes.push_back(st->changes);
      rising.push_back(st->rising);
      falling.push_back(st->falling);
      on.push_back(st->on);
      duty.push_back(or_nan(st->duty));
    }
  }
  py::dict out;
  out["k"] = k;
  out["from"] = own(std::move(f));
  out["to"] = own(std::move(t));
  out["at_from"] = own(std::move(at_from));
  out["at_to"] = own(std::move(at_to));
  out["min"] = own(std::move(min));
  out["max"] = own(std::move(max));
  out["mean"] = own(std::move(mean));
  out["changes"] = own(std::move(changes));
  out["rising"] = own(std::move(rising));
  out["falling"] = own(std::move(falling));
  out["on"] = own(std::move(on));
  out["duty"] = own(std::move(duty));
  return out;
}

py::tuple response(py::handle source, const std::string& command, const std::string& feedback,
                   const std::string& edge, const std::optional<std::string>& feedback_edge,
                   Time timeout, Time from, Time to, const Path& settings_ini, bool strict) {
  auto e = tracelens::parse_edge(edge);
  std::optional<tracelens::Answer> answer;
  if (feedback_edge) answer = tracelens::parse_answer(*feedback_edge);
  if (timeout && *timeout < 0) throw koralib::ValueError("the time-out must not be negative");
  LoadResult r = source_load(source, {command, feedback}, settings_ini, strict);
  auto c = tracelens::series_of(r, command);
  auto f = tracelens::series_of(r, feedback);
  std::vector<tracelens::Response> rs;
  if (auto w = window(r, from, to))
    rs = tracelens::responses(c, f, e, w->first, w->second, timeout, answer);
  std::vector<double> t, delay;
  for (const auto& x : rs) {
    t.push_back(x.t);
    delay.push_back(or_nan(x.delay));
  }
  auto s = tracelens::summarize(rs);
  py::dict summary;
  summary["edges"] = s.edges;
  summary["missing"] = s.missing;
  summary["min"] = or_none(s.min);
  summary["median"] = or_none(s.median);
  summary["max"] = or_none(s.max);
  summary["mean"] = or_none(s.mean);
  return py::make_tuple(own(std::move(t)), own(std::move(delay)), std::move(summary));
}

py::list cycles(py::handle source, const std::string& trigger, const std::string& signal,
                const std::string& edge, double before, double after, Time from, Time to,
                const Path& settings_ini, bool strict) {
  auto e = tracelens::parse_edge(edge);
  if (before < 0 || after < 0) throw koralib::ValueError("before and after must not be negative");
  if (before + after <= 0)
    throw koralib::ValueError("the window has no length: give before or after");
  LoadResult r = source_load(source, {trigger, signal}, settings_ini, strict);
  auto tr = tracelens::series_of(r, trigger);
  auto sg = tracelens::series_of(r, signal);
  py::list out;
  auto w = window(r, from, to);
  if (!w) return out;
  for (auto& c : tracelens::cycles(tr, sg, e, before, after, w->first, w->second)) {
    py::dict d;
    d["t"] = c.t;
    d["x"] = own(std::move(c.x));
    d["y"] = own(std::move(c.y));
    out.append(std::move(d));
  }
  return out;
}

}  // namespace

void bind_recordings(py::module_& m) {
  using namespace py::literals;
  auto guard = py::call_guard<LogFlush>();
  py::class_<Items>(m, "Items", "The records of a reading, one at a time.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Items::next, guard)
      .def("close", &Items::close, "Stops the reading and closes its files.");
  m.def(
      "read",
      [](std::vector<std::string> fns, Time since, Time till, bool deaggregated) {
        return std::make_unique<Items>(std::move(fns), since, till, deaggregated);
      },
      "fns"_a, "since"_a, "till"_a, "deaggregated"_a, guard);
  m.def("load", &load, "fns"_a, "since"_a, "till"_a, "settings_ini"_a, "strict"_a, guard);
  m.def("load_long", &load_long, "fns"_a, "since"_a, "till"_a, "settings_ini"_a, "strict"_a,
        "signals"_a, guard);
  m.def("load_wide", &load_wide, "fns"_a, "since"_a, "till"_a, "settings_ini"_a, "strict"_a,
        "signals"_a, guard);
  m.def("stats", &stats, "source"_a, "from_"_a, "to"_a, "settings_ini"_a, "strict"_a, guard);
  m.def("response", &response, "source"_a, "command"_a, "feedback"_a, "edge"_a, "feedback_edge"_a,
        "timeout"_a, "from_"_a, "to"_a, "settings_ini"_a, "strict"_a, guard);
  m.def("cycles", &cycles, "source"_a, "trigger"_a, "signal"_a, "edge"_a, "before"_a, "after"_a,
        "from_"_a, "to"_a, "settings_ini"_a, "strict"_a, guard);
  m.def("local_zone", &koralib::signals::local_zone_name,
        "The zone database's name of the local zone, or None for a POSIX rule in TZ.");
}

}  // namespace kpy
