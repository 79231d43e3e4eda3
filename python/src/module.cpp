// The extension module koralib._koralib: the library's failures as exceptions, its log into
// Python's logging, and the parts bound in recordings.cpp, plant.cpp and health.cpp.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "common.h"
#include "koralib/core/error.h"

namespace kpy {

namespace {

// The exception classes, made at import and kept for the life of the process.
struct Errors {
  // Plain pointers rather than py::object, so no destructor gives up a reference after the
  // interpreter has ended. They are null until register_errors has run.
  PyObject* kora = nullptr;
  PyObject* key = nullptr;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* io = nullptr;
  PyObject* format = nullptr;
  PyObject* corrupt = nullptr;
  PyObject* damage = nullptr;
  // Derives from UserWarning and not from KoraError, so Python's warning filters apply to it and a
  // handler for KoraError does not catch it unasked.
  PyObject* damage_warning = nullptr;
} errors;

// Creates one exception class and adds it to the module. The returned pointer keeps the reference
// from the creation, while the module and the tuple of bases take their own. The bases must exist
// already.
PyObject* new_error(py::module_& m, const char* name, std::vector<PyObject*> bases, const char* doc,
                    py::dict attrs = py::dict()) {
  py::tuple b(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) b[i] = py::reinterpret_borrow<py::object>(bases[i]);
  std::string full = std::string("koralib.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, b.ptr(), attrs.ptr());
  if (!cls) throw py::error_already_set();
  m.add_object(name, py::reinterpret_borrow<py::object>(cls));
  return cls;
}

// PyErr_SetString would fail on a file name that is not UTF-8.
void raise(PyObject* cls, const std::exception& e) {
  PyErr_SetObject(cls, message(e.what()).ptr());
}

// Tests whether a value is present, not whether it is zero: offset 0 stays 0 and only a missing
// one becomes None.
py::object int_or_none(const std::optional<uint64_t>& v) {
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

// Builds the exception object first, since the attributes need an instance to be set on, and then
// raises that same object.
void raise_damage(const koralib::DamageError& e) {
  py::object exc = py::reinterpret_borrow<py::object>(errors.damage)(message(e.what()));
  exc.attr("offset") = e.offset();
  exc.attr("compressed_offset") = int_or_none(e.compressed_offset());
  exc.attr("line") = int_or_none(e.line());
  exc.attr("cause") = message(e.cause());
  PyErr_SetObject(errors.damage, exc.ptr());
}

// ------------------------------------------------------------------------------------ logging

struct Message {
  spdlog::level::level_enum level;
  std::string text;
};

// Guards log_queue. Library threads append under it without holding the interpreter, so no Python
// may run while it is held.
std::mutex log_mutex;
std::vector<Message> log_queue;
// Lets flush_log return without taking the lock when nothing is queued.
std::atomic<bool> log_pending{false};

class QueueSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(log_mutex);
    // The payload is only a view that ends with this call, so the text is copied.
    log_queue.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    log_pending.store(true, std::memory_order_release);
  }
  void flush_() override {}
};

// The numbers are those of Python's logging. Trace shares 10 with debug, as Python has no standard
// level below it, and critical falls to the default.
int python_level(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 10;
    case spdlog::level::info:
      return 20;
    case spdlog::level::warn:
      return 30;
    case spdlog::level::err:
      return 40;
    default:
      return 50;
  }
}

}  // namespace

void install_log() {
  auto logger = std::make_shared<spdlog::logger>("koralib", std::make_shared<QueueSink>());
  // Python's logger decides what is shown; every message reaches it.
  logger->set_level(spdlog::level::debug);
  // As the default logger it also receives what is logged through spdlog's free functions.
  spdlog::set_default_logger(std::move(logger));
}

// Must be called with the interpreter held. It may run while a Python exception is pending and
// leaves that exception as it was.
void flush_log() {
  if (!log_pending.load(std::memory_order_acquire)) return;
  std::vector<Message> messages;
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    // The swap empties the queue at once, so the Python handlers run without the lock. Otherwise
    // library threads that log would wait for them, and a handler that logs through the library
    // would deadlock.
    messages.swap(log_queue);
    // Cleared under the same lock as the swap: a message queued afterwards sets it again and waits
    // for the next flush.
    log_pending.store(false, std::memory_order_relaxed);
  }
  // Called as a call returns, also while a failure is on its way: nothing here may disturb it.
  PyObject *type, *value, *trace;
  // Python code must not be called with an exception set, so a pending one is put aside here and
  // restored at the end.
  PyErr_Fetch(&type, &value, &trace);
  try {
    py::object logger = py::module_::import("logging").attr("getLogger")("koralib");
    // The text goes in as an argument of "%s", so a percent sign in it, as in "50% full", is not
    // read as a format.
    for (const auto& m : messages) logger.attr("log")(python_level(m.level), "%s", m.text);
  } catch (const py::error_already_set&) {
  }
  PyErr_Clear();
  PyErr_Restore(type, value, trace);
}

// Bases come before the classes derived from them, because each call reads the pointers stored by
// the earlier ones. Most classes also derive from a built-in one, so an except clause for the
// built-in ValueError catches koralib's as well.
void register_errors(py::module_& m) {
  PyObject* exc = PyExc_Exception;
  errors.kora = new_error(m, "KoraError", {exc}, "A failure of the plant library.");
  // The library's text as str(e), not the quoted form of the built-in KeyError.
  py::dict plain_str;
  plain_str["__str__"] = py::module_::import("builtins").attr("BaseException").attr("__str__");
  errors.key =
      new_error(m, "KeyError", {errors.kora, PyExc_KeyError},
                "A missing member, section, key or signal (the message names it).", plain_str);
  errors.type =
      new_error(m, "TypeError", {errors.kora, PyExc_TypeError}, "A value of the wrong kind.");
  errors.value = new_error(m, "ValueError", {errors.kora, PyExc_ValueError},
                           "Text that is no such number, or an argument out of its range.");
  errors.io = new_error(m, "IoError", {errors.kora, PyExc_OSError},
                        "A file that cannot be opened, read or written.");
  errors.format = new_error(m, "FormatError", {errors.kora, PyExc_ValueError},
                            "Data in a file that does not follow its format; the message names "
                            "the file and where.");
  errors.corrupt = new_error(m, "CorruptDataError", {errors.format},
                             "Compressed data that is corrupt or cut off.");
  errors.damage = new_error(
      m, "DamageError", {errors.format},
      "A damaged recording (cut off, corrupt): every record before the damage was read whole.\n\n"
      "Attributes: offset, the byte where the damaged record begins in the file's data, "
      "decompressed for a compressed file (the byte of the DamageWarning line and of koratool "
      "check); compressed_offset, for compressed data that cannot be decoded the byte of the "
      "compressed file where the decoding failed, which the message names, else None; line, the "
      "damaged line for JSON lines, else None; cause, the reader's own message.");
  errors.damage_warning =
      new_error(m, "DamageWarning", {PyExc_UserWarning},
                "A damaged recording read up to its damage; the message is the standard line "
                "'FN: damaged at byte N[, line L]: MESSAGE; the data after it is not used'.");

  // The first matching handler wins, so a class must stand above its bases, and KoraError comes
  // last. An exception that no handler matches leaves the lambda, and pybind11 tries its other
  // translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const koralib::DamageError& e) {
      raise_damage(e);
    } catch (const koralib::CorruptDataError& e) {
      raise(errors.corrupt, e);
    } catch (const koralib::FormatError& e) {
      raise(errors.format, e);
    } catch (const koralib::IoError& e) {
      raise(errors.io, e);
    } catch (const koralib::KeyError& e) {
      raise(errors.key, e);
    } catch (const koralib::TypeError& e) {
      raise(errors.type, e);
    } catch (const koralib::ValueError& e) {
      raise(errors.value, e);
    } catch (const koralib::KoraError& e) {
      raise(errors.kora, e);
    }
  });
}

void report_damages(const std::vector<koralib::Damage>& damages, bool strict) {
  if (strict && !damages.empty()) {
    const auto& d = damages.front();
    // Only the first damage is reported. Offset 120 in a.rec with the message "cut off" reads
    // "a.rec: damaged at byte 120: cut off".
    throw koralib::DamageError(fmt::format("{}: damaged at byte {}: {}", d.fn, d.offset, d.message),
                               d.offset, d.line, d.message);
  }
  warn_damages(damages);
}

void ScanInterrupt::check() {
  // Once stopped, later calls return here, so the saved exception is not overwritten.
  if (cancel.load(std::memory_order_relaxed)) return;
  py::gil_scoped_acquire gil;
  // Runs pending signal handlers, which Python does on its main thread only; on another thread
  // this returns 0. Nonzero means a handler raised, usually KeyboardInterrupt.
  if (PyErr_CheckSignals() != 0) {
    // The exception is moved out of the interpreter before cancel is set, so whoever sees cancel
    // finds it saved.
    PyErr_Fetch(&type_, &value_, &trace_);
    cancel.store(true);
  }
}

// Needs the interpreter. PyErr_Restore takes over the three saved references, so this may raise
// only once per object.
void ScanInterrupt::raise_if_stopped() {
  if (!cancel.load()) return;
  PyErr_Restore(type_, value_, trace_);
  throw py::error_already_set();
}

void warn_damages(const std::vector<koralib::Damage>& damages) {
  for (const auto& d : damages) {
    // Level 2: past the module's own Python function, at its caller. As \xNN escapes the line
    // is UTF-8, whatever the file's name.
    std::string line = message(koralib::damage_line(d)).cast<std::string>();
    // Nonzero means a warning filter turned the warning into an error. That error is raised and
    // the remaining damages are not warned about.
    if (PyErr_WarnEx(errors.damage_warning, line.c_str(), 2) != 0) throw py::error_already_set();
  }
}

py::list damages_to_py(const std::vector<koralib::Damage>& damages) {
  py::list out;
  for (const auto& d : damages) {
    py::dict m;
    // The name is encoded so that it opens the file again, whereas the message below is made for
    // reading.
    m["fn"] = fs_name(d.fn);
    m["offset"] = d.offset;
    m["line"] = int_or_none(d.line);
    m["message"] = message(d.message);
    m["records"] = d.records;
    m["last_t"] = d.last_t ? py::object(py::float_(*d.last_t)) : py::object(py::none());
    out.append(std::move(m));
  }
  return out;
}

}  // namespace kpy

PYBIND11_MODULE(_koralib, m) {
  m.doc() = "The plant library's C++ side; use the package koralib.";
  // The classes and the translator come first, so they are in place before a bound function can
  // fail.
  kpy::register_errors(m);
  kpy::install_log();
  kpy::bind_recordings(m);
  kpy::bind_plant(m);
  kpy::bind_health(m);
  kpy::bind_dosings(m);
  kpy::bind_find(m);
}
