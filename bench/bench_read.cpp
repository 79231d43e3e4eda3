// Reads the recordings written by gen_recording and compares each reader with a baseline
// measured in the same run on the same file: `xz -dc` for the XZ formats, a bare simdjson pass
// over the lines for ".jsons". Each measurement runs in its own child process so that its peak
// resident memory is its own; the best of a few runs counts.
//
//   bench_read [<data_dir>...]      (default: $KORA_BENCH_DATA, each subdirectory with rec.*)
#include <fcntl.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "koralib/signals/read.h"
#include "koralib/utils/streams.h"

namespace fs = std::filesystem;

namespace {

using bench::Result;

// bench_read's figures are wall times: the run with the least of it counts.
Result best_of(int n, const std::function<long()>& work) {
  Result best;
  for (int i = 0; i < n; ++i) {
    Result r = bench::measure(work);
    if (i == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

long read_all(const std::string& fn) { return bench::drain(koralib::signals::read(fn)); }

long xz_dc(const std::string& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("xz", "xz", "-dc", fn.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// simdjson's own multi-document pass over the whole file in memory (reference only).
long simdjson_parse_many(const std::string& fn) {
  auto json = simdjson::padded_string::load(fn);
  simdjson::dom::parser parser;
  simdjson::dom::document_stream docs;
  if (parser.parse_many(json.value_unsafe()).get(docs)) return -1;
  long n = 0;
  for (auto doc : docs) {
    if (doc.error()) return -1;
    ++n;
  }
  return n;
}

void row(const std::string& set, const std::string& file, const char* method, const Result& r,
         const Result* base) {
  double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  std::printf("| %-6s | %-14s | %8.1f | %-22s | %9ld | %7.3f | %6.2f | %7.1f |", set.c_str(),
              fs::path(file).filename().c_str(), mb, method, r.records, r.seconds,
              r.records > 0 ? r.records / r.seconds / 1e6 : 0.0, r.peak_kb / 1024.0);
  if (base) std::printf(" %5.2f |\n", r.seconds / base->seconds);
  else std::printf("       |\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) dirs.push_back(argv[i]);
  if (dirs.empty()) {
    const char* d = std::getenv("KORA_BENCH_DATA");
    if (!d) {
      std::fprintf(stderr, "bench_read: give data directories or set KORA_BENCH_DATA\n");
      return 2;
    }
    for (auto& e : fs::directory_iterator(d))
      if (fs::exists(e.path() / "rec.jsons")) dirs.push_back(e.path().string());
    std::sort(dirs.begin(), dirs.end());
  }
  const int reps = std::getenv("BENCH_REPS") ? std::atoi(std::getenv("BENCH_REPS")) : 3;
  std::printf("| set    | file           |       MB | method                 |   records | seconds | Mrec/s | peak MB | ratio |\n");
  std::printf("|--------|----------------|----------|------------------------|-----------|---------|--------|---------|-------|\n");
  bool ok = true;
  for (const auto& dir : dirs) {
    std::string set = fs::path(dir).filename().string();
    for (const char* name : {"rec.jsons.xz", "rec.msgpack.xz", "rec.jsons", "rec.msgpack", "rec.dat"}) {
      std::string fn = dir + "/" + name;
      if (!fs::exists(fn)) continue;
      Result base;
      bool has_base = true;
      std::string n = name;
      if (n.ends_with(".xz")) {
        base = best_of(reps, [&] { return xz_dc(fn); });
        row(set, fn, "xz -dc (baseline)", base, nullptr);
      } else if (n == "rec.jsons") {
        base = best_of(reps, [&] { return bench::simdjson_lines(fn); });
        row(set, fn, "simdjson lines (base)", base, nullptr);
        Result many = best_of(reps, [&] { return simdjson_parse_many(fn); });
        row(set, fn, "simdjson parse_many", many, &base);
      } else {
        has_base = false;
      }
      Result r = best_of(reps, [&] { return read_all(fn); });
      if (r.records < 0) ok = false;
      row(set, fn, "koralib read", r, has_base ? &base : nullptr);
    }
  }
  return ok ? 0 : 1;
}
