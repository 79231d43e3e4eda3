// What the parts of the extension share: values both ways, the library's failures as Python
// exceptions, its log into Python's logging, and arrays that own the library's buffers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "koralib/core/damage.h"
#include "koralib/core/value.h"

namespace py = pybind11;

namespace kpy {

// The library's values as Python objects: dicts in their order, lists, str, int, float, bool,
// None; a gap marker as an empty dict.
py::object to_py(const koralib::Value& v);
py::dict to_py(const koralib::Map& m);

// Python objects as the library's values: dicts with text keys, lists and tuples, str, int,
// float, bool, None (and numpy's scalars as the number they hold). TypeError for anything
// else, naming where it stands.
// `what` names the argument in messages ("record['Weight']").
koralib::Value from_py(py::handle h, const std::string& what);
koralib::Map map_from_py(py::handle h, const std::string& what);

// A file name as os.fsdecode gives it: bytes that are not UTF-8 as surrogate escapes, so that the
// name opens again.
py::str fs_name(const std::string& fn);
// A message for people: bytes that are not UTF-8 (of a file's name) as \xNN.
py::str message(const std::string& text);

// The exception classes of the module, made once at import.
void register_errors(py::module_& m);
// Each damage as a DamageWarning whose message is the standard line, attributed to the caller
// of the module's Python function that called in here.
void warn_damages(const std::vector<koralib::Damage>& damages);
py::list damages_to_py(const std::vector<koralib::Damage>& damages);
// With `strict` the first damage fails as koratool's --strict does; else each is warned about.
void report_damages(const std::vector<koralib::Damage>& damages, bool strict);

// An archive scan run with the interpreter free: its progress calls look for Ctrl+C (holding
// the interpreter for that moment) and stop the scan through `cancel`; afterwards the
// interruption is raised as Python's own, not as the core's "cancelled".
class ScanInterrupt {
 public:
  std::atomic<bool> cancel{false};
  void check();  // from the scan's progress calls, on the calling thread
  void raise_if_stopped();

 private:
  PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

// The library logs into a queue (from any thread, without Python); the queue is handed to the
// Python logger "koralib" on the thread that holds the interpreter, when a call returns.
void install_log();
void flush_log();
struct LogFlush {
  LogFlush() = default;
  ~LogFlush() { flush_log(); }
  LogFlush(const LogFlush&) = delete;
  LogFlush& operator=(const LogFlush&) = delete;
};

// A numpy array over the vector's buffer, which the array now owns (through a capsule).
template <class T>
py::array_t<T> own(std::vector<T>&& v) {
  if (v.empty()) return py::array_t<T>(0);
  auto* owner = new std::vector<T>(std::move(v));
  py::capsule base(owner, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owner->size()), owner->data(), base);
}

// The parts of the module, bound in their own files.
void bind_recordings(py::module_& m);
void bind_plant(py::module_& m);
void bind_health(py::module_& m);
void bind_dosings(py::module_& m);
void bind_find(py::module_& m);

using Time = std::optional<double>;
using Path = std::optional<std::string>;

}  // namespace kpy
