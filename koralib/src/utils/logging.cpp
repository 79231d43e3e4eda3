/*
 * Configures the process-wide spdlog logger and reports exceptions that nobody catches.
 * logging_setup parses the level, builds the sinks, gives each a KoraFormatter and installs the
 * result as the default logger. It also registers on_terminate, which logs the current exception
 * with a stack trace through that logger and then ends the process.
 */
#include "koralib/utils/logging.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "koralib/core/error.h"

namespace koralib::utils {

namespace {

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    // Trace shares the DEBUG label, so the two look the same in the output.
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && d) ? d : name;
  // __cxa_demangle returns a malloc'ed buffer, hence free; on failure the pointer is null and the
  // mangled name is returned instead.
  std::free(d);
  return s;
}

}  // namespace

void KoraFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  auto since = msg.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast truncates toward zero, so a time before the epoch leaves a negative remainder:
  // -0.25 s gives 0 s and -250000 µs, turned here into -1 s and 750000 µs.
  if (micros < 0) {
    micros += 1000000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(dest), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}: {}: ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<int>(micros), level_name(msg.level));
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> KoraFormatter::clone() const {
  return std::make_unique<KoraFormatter>();
}

// Accepts names, matched case-sensitively, or numbers as text; anything else throws ValueError.
spdlog::level::level_enum parse_level(std::string_view level) {
  if (level == "DEBUG" || level == "10") return spdlog::level::debug;
  if (level == "INFO" || level == "20") return spdlog::level::info;
  if (level == "WARNING" || level == "WARN" || level == "30") return spdlog::level::warn;
  if (level == "ERROR" || level == "40") return spdlog::level::err;
  if (level == "CRITICAL" || level == "FATAL" || level == "50") return spdlog::level::critical;
  if (level == "NOTSET" || level == "0") return spdlog::level::trace;
  throw ValueError(fmt::format("Unknown level: '{}'", level));
}

// Frame 0 is this function and frame 1 its caller, so a skip of 2 starts at the caller's caller.
// At most 64 frames are captured.
std::string current_trace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string s = syms ? syms[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the part between '(' and '+'.
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // The last test rejects an empty name, as in "binary(+0x12)", and leaves that line as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = s.substr(open + 1, plus - open - 1);
      s = s.substr(0, open + 1) + demangle(mangled.c_str()) + s.substr(plus);
    }
    out += "  ";
    out += s;
    out += '\n';
  }
  // backtrace_symbols allocates the array and its strings as one block, so a single free releases
  // all of it.
  std::free(syms);
  return out;
}

std::string describe_exception(const std::exception_ptr& e) {
  std::string type = "unknown";
  std::string text;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      type = demangle(typeid(ex).name());
      text = ex.what();
    } catch (...) {
      // Reached for thrown objects not derived from std::exception: throw 42 yields "int: " with
      // no text.
      if (auto t = abi::__cxa_current_exception_type()) type = demangle(t->name());
    }
  }
  return type + ": " + text;
}

void log_unhandled(const std::exception_ptr& e, const std::string& trace) {
  std::string msg = "unhandled exception\nTraceback (most recent call first):\n";
  msg += trace.empty() ? current_trace(2) : trace;
  msg += describe_exception(e);
  // Passed as a string view, the message is logged verbatim, so braces in it are not read as
  // format fields.
  spdlog::default_logger_raw()->log(spdlog::level::critical, spdlog::string_view_t(msg));
  spdlog::default_logger()->flush();
}

namespace {

[[noreturn]] void on_terminate() {
  // For an exception that no handler catches, the stack has not been unwound yet, so the
  // trace still shows where it was thrown.
  log_unhandled(std::current_exception(), current_trace(2));
  // _Exit runs no destructors or atexit handlers, so the log has to be flushed before this point.
  std::_Exit(1);
}

}  // namespace

void logging_setup(std::string_view level, const std::optional<std::string>& fn, bool print_) {
  std::set_terminate(on_terminate);
  // Parsed before any sink is created: a bad level throws while the previous default logger is
  // still in place.
  auto lvl = parse_level(level);
  std::vector<spdlog::sink_ptr> sinks;
  if (print_) {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  if (fn) {
    std::filesystem::path p(*fn);
    // A bare file name has no parent path, so there is no directory to create.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    try {
      // false means append: earlier log content is kept.
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(*fn, false));
    } catch (const spdlog::spdlog_ex& ex) {
      throw IoError(fmt::format("cannot open log file {}: {}", *fn, ex.what()));
    }
  }
  for (auto& s : sinks) {
    s->set_level(lvl);
    // A sink owns its formatter through a unique_ptr, so each needs its own instance.
    s->set_formatter(std::make_unique<KoraFormatter>());
  }
  auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  // The logger lets everything through and the sinks filter: at "WARNING", an info message gets
  // here but no sink writes it.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace koralib::utils
