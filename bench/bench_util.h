// Helpers shared by benchmark programs: a measurement in a child process (its own peak
// memory), the best of a few runs, and the data directory.
#pragma once

#include <fcntl.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "koralib/core/stream.h"
#include "koralib/core/value.h"

namespace bench {

struct Result {
  double seconds = 0;  // wall time
  double cpu = 0;      // user and system time of the child: less disturbed on a busy machine
  long records = 0;    // -1 when the work failed
  long peak_kb = 0;
};

// Runs work() in a child (timed from the fork, so its set-up counts, as a program's would); its
// count comes back through a pipe, its peak memory from wait4.
inline Result measure(const std::function<long()>& work) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    long n = work();
    if (write(p[1], &n, sizeof n) != sizeof n) _exit(1);
    _exit(0);
  }
  close(p[1]);
  Result r;
  if (read(p[0], &r.records, sizeof r.records) != sizeof r.records) r.records = -1;
  close(p[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_kb = ru.ru_maxrss;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.records = -1;
  return r;
}

// The run with the least CPU time.
inline Result best_of(int n, const std::function<long()>& work) {
  Result best;
  for (int i = 0; i < n; ++i) {
    Result r = measure(work);
    if (i == 0 || r.cpu < best.cpu) best = r;
  }
  return best;
}

// Pulls a reading to its end: the items it gave, or -1 (after the failure's text) when it
// failed.
inline long drain(koralib::Reading ds) {
  try {
    koralib::Value v;
    long n = 0;
    while (ds->next(v)) ++n;
    return n;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return -1;
  }
}

// The least a JSON-lines reader has to do: read the file in chunks, find the lines, parse each
// with simdjson's DOM parser. No values are built.
inline long simdjson_lines(const std::string& fn) {
  int fd = open(fn.c_str(), O_RDONLY);
  std::vector<char> buf((256 << 10) + simdjson::SIMDJSON_PADDING);
  size_t cap = 256 << 10, beg = 0, end = 0;
  simdjson::dom::parser parser;
  long n = 0;
  bool eof = false;
  for (;;) {
    char* nl = static_cast<char*>(std::memchr(buf.data() + beg, '\n', end - beg));
    if (!nl) {
      if (eof) break;
      std::memmove(buf.data(), buf.data() + beg, end - beg);
      end -= beg;
      beg = 0;
      ssize_t k = read(fd, buf.data() + end, cap - end);
      if (k <= 0) eof = true;
      else end += static_cast<size_t>(k);
      continue;
    }
    simdjson::dom::element el;
    if (parser.parse(buf.data() + beg, static_cast<size_t>(nl - buf.data()) - beg, false).get(el)) return -1;
    ++n;
    beg = static_cast<size_t>(nl - buf.data()) + 1;
  }
  close(fd);
  return n;
}

inline int reps(int fallback = 3) {
  const char* s = std::getenv("BENCH_REPS");
  return s ? std::max(1, std::atoi(s)) : fallback;
}

// The data directories named on the command line, or every subdirectory of $KORA_BENCH_DATA
// that holds rec.jsons; empty (after a message) when there are none.
inline std::vector<std::string> data_dirs(int argc, char** argv, const char* prog) {
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) dirs.push_back(argv[i]);
  if (!dirs.empty()) return dirs;
  const char* d = std::getenv("KORA_BENCH_DATA");
  if (!d) {
    std::fprintf(stderr, "%s: give data directories or set KORA_BENCH_DATA\n", prog);
    return dirs;
  }
  for (auto& e : std::filesystem::directory_iterator(d))
    if (std::filesystem::exists(e.path() / "rec.jsons")) dirs.push_back(e.path().string());
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// A whole process: wall time and peak memory of the best of `n` runs of argv (its output to
// /dev/null), with extra environment entries.
struct Process {
  double seconds = 0;
  long peak_kb = 0;
  int status = 0;
};

inline Process run_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}, int n = 3) {
  Process best;
  best.seconds = 1e18;
  for (int r = 0; r < n; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best.seconds) best = {s, ru.ru_maxrss, status};
  }
  return best;
}

}  // namespace bench
