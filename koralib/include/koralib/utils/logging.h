// The process-wide logging facility: one logger, stderr/file/null destinations, and the
// line form "2021-06-30 14:05:09.041237: INFO: exit".
#pragma once

#include <fmt/printf.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace koralib::utils {

// Renders the time stamp as local time with microseconds, the level in upper case.
class KoraFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" or a number (10, 20, 30, 40, 50).
spdlog::level::level_enum parse_level(std::string_view level);

// Installs the uncaught-failure hook, then the destinations. Throws when the log file or its
// directory cannot be made.
void logging_setup(std::string_view level = "DEBUG",
                   const std::optional<std::string>& fn = std::nullopt, bool print_ = true);

// Logs "unhandled exception" at critical level with the failure's type, text and the trace
// of where it came from (the given one, or the current stack).
void log_unhandled(const std::exception_ptr& e, const std::string& trace = {});

// A failure as its type (demangled) and its text: "koralib::FormatError: unkown file type a".
std::string describe_exception(const std::exception_ptr& e);

// The current call stack, one frame per line, demangled where possible.
std::string current_trace(int skip = 1);

}  // namespace koralib::utils

// Printf-style logging through the one facility.
namespace koralib::log {

// Messages are already formatted: passed on verbatim, braces and all.
inline void write(spdlog::level::level_enum l, const std::string& s) {
  spdlog::default_logger_raw()->log(l, spdlog::string_view_t(s));
}

template <class... A>
void debug(const char* f, const A&... a) {
  write(spdlog::level::debug, fmt::sprintf(f, a...));
}
template <class... A>
void info(const char* f, const A&... a) {
  write(spdlog::level::info, fmt::sprintf(f, a...));
}
template <class... A>
void warning(const char* f, const A&... a) {
  write(spdlog::level::warn, fmt::sprintf(f, a...));
}
template <class... A>
void error(const char* f, const A&... a) {
  write(spdlog::level::err, fmt::sprintf(f, a...));
}
template <class... A>
void critical(const char* f, const A&... a) {
  write(spdlog::level::critical, fmt::sprintf(f, a...));
}

}  // namespace koralib::log
