// The library's values as Python objects and back.
#include <fmt/format.h>

#include "common.h"
#include "koralib/core/error.h"

namespace kpy {

namespace {

// Takes over the new reference that a C API call returns. Null means that the call has failed and
// set a Python error, which is thrown on from here.
py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

}  // namespace

// Decodes by the filesystem encoding and its error handler, so on POSIX a byte that is not valid
// text becomes a lone surrogate and the name still opens the same file.
py::str fs_name(const std::string& fn) {
  return py::reinterpret_borrow<py::str>(
      steal(PyUnicode_DecodeFSDefaultAndSize(fn.data(), static_cast<Py_ssize_t>(fn.size()))));
}

py::str message(const std::string& text) {
  return py::reinterpret_borrow<py::str>(steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace")));
}

py::dict to_py(const koralib::Map& m) {
  py::dict d;
  for (const auto& [k, v] : m) {
    // Keys are decoded strictly: invalid UTF-8 in a key raises, while in a text value it is
    // replaced.
    py::object key =
        steal(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
    if (PyDict_SetItem(d.ptr(), key.ptr(), to_py(v).ptr()) != 0) throw py::error_already_set();
  }
  return d;
}

py::object to_py(const koralib::Value& v) {
  using K = koralib::Value::Kind;
  switch (v.kind()) {
    case K::None:
      return py::none();
    case K::Bool:
      return py::bool_(v.as_bool());
    case K::Int:
      return steal(PyLong_FromLongLong(v.as_int()));
    case K::Float:
      return steal(PyFloat_FromDouble(v.as_float()));
    case K::Text: {
      const std::string& s = v.as_text();
      return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case K::List: {
      const auto& l = v.as_list();
      py::list out(l.size());
      for (size_t i = 0; i < l.size(); ++i) out[i] = to_py(l[i]);
      return out;
    }
    case K::Map:
      return to_py(v.as_map());
    // A gap becomes an empty dict, so it comes back through from_py as an empty map, not as a gap.
    case K::Gap:
      return py::dict();
  }
  return py::none();
}

koralib::Map map_from_py(py::handle h, const std::string& what) {
  if (!PyDict_Check(h.ptr()) &&
      !py::isinstance(h, py::module_::import("collections.abc").attr("Mapping")))
    throw koralib::TypeError(fmt::format("{} must be a dict, not {}", what, type_name(h)));
  koralib::Map out;
  for (auto item : py::reinterpret_borrow<py::object>(h).attr("items")()) {
    auto pair = item.cast<py::tuple>();
    if (!PyUnicode_Check(pair[0].ptr()))
      throw koralib::TypeError(
          fmt::format("{}: a key must be a str, not {}", what, type_name(pair[0])));
    std::string key = pair[0].cast<std::string>();
    // The path grows with depth, so an error deep inside names its place, such as d['a'][2].
    out.set(key, from_py(pair[1], fmt::format("{}['{}']", what, key)));
  }
  return out;
}

koralib::Value from_py(py::handle h, const std::string& what) {
  PyObject* o = h.ptr();
  if (o == Py_None) return koralib::Value();
  // Tested before int, since Python's bool is a subclass of int and True would otherwise become 1.
  if (PyBool_Check(o)) return koralib::Value(o == Py_True);
  if (PyLong_Check(o)) {
    long long i = PyLong_AsLongLong(o);
    // -1 is also a valid value, so only a pending error tells that the int does not fit a long
    // long; OverflowError then goes out.
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return koralib::Value(i);
  }
  if (PyFloat_Check(o)) return koralib::Value(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return koralib::Value(h.cast<std::string>());
  if (PyList_Check(o) || PyTuple_Check(o)) {
    koralib::List l;
    size_t i = 0;
    for (auto e : py::reinterpret_borrow<py::iterable>(h))
      l.push_back(from_py(e, fmt::format("{}[{}]", what, i++)));
    return koralib::Value(std::move(l));
  }
  // Only a real dict is taken here; another kind of Mapping is accepted when handed to map_from_py
  // directly, but refused as a nested value.
  if (PyDict_Check(o)) return koralib::Value(map_from_py(h, what));
  // numpy's scalars: a truth value, a whole number or a float.
  if (py::hasattr(h, "dtype") && py::hasattr(h.attr("dtype"), "kind")) {
    std::string kind = py::str(h.attr("dtype").attr("kind"));
    if (kind == "b") return koralib::Value(PyObject_IsTrue(o) == 1);
    // PyNumber_Index gives a Python int, which goes through the range check above: a uint64 of
    // 2^63 raises OverflowError.
    if (kind == "i" || kind == "u") return from_py(steal(PyNumber_Index(o)), what);
    if (kind == "f") {
      double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      return koralib::Value(d);
    }
  }
  throw koralib::TypeError(fmt::format(
      "{} must be None, bool, int, float, str, list or dict, not {}", what, type_name(h)));
}

}  // namespace kpy
