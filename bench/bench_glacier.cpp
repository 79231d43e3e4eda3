// Bytes written by the archive rotation for a month of hourly recordings against the size of the
// month archive it makes: once for a run that archives the whole month, once for thirty daily
// runs that each add a day's files to the month archive.
//
// The bytes written are the process's write() bytes ("wchar" of /proc/self/io), so they count
// whatever the file system does with them; the files lie under BENCH_GLACIER_DIR (default: the
// system's temporary folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "koralib/koradir/glacier.h"

namespace fs = std::filesystem;

namespace {

constexpr double DAY = 86400;
constexpr int DAYS = 30;
constexpr int HOURS = 24;

long long wchar() {
  std::ifstream f("/proc/self/io");
  std::string key;
  long long v = 0;
  while (f >> key >> v)
    if (key == "wchar:") return v;
  return -1;
}

// An hour of a recording as the plant's recorder writes it: compressible JSON lines of about
// FILE_KB kilobytes, different in every file.
void write_hour(const std::string& fn, int day, int hour, size_t bytes, double mtime) {
  std::string text;
  unsigned x = static_cast<unsigned>(day * 24 + hour) * 2654435761u;
  double t = 1.7e9 + (day * 24 + hour) * 3600.0;
  while (text.size() < bytes) {
    x = x * 1103515245u + 12345u;
    char line[160];
    int n = std::snprintf(line, sizeof line,
                          "{\"type\": \"range_integer\", \"k\": \"IORSH_AI_%02u\", \"t\": %.1f, "
                          "\"min\": %u, \"avg\": %u, \"max\": %u}\n",
                          (x >> 8) % 8, t, (x >> 12) % 4000, (x >> 14) % 4000 + 100,
                          (x >> 16) % 4000 + 200);
    text.append(line, static_cast<size_t>(n));
    t += 0.1;
  }
  std::ofstream(fn, std::ios::binary) << text;
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  utimensat(AT_FDCWD, fn.c_str(), ts, 0);
}

struct Outcome {
  long long written = 0;
  long long archive = 0;
  long long inputs = 0;
  double seconds = 0;
  int runs = 0;
};

// A data directory holding a month of hours, all older than 180 days at `now`; `runs` rotations,
// the day's files appearing before each of them (one run: all at once).
Outcome rotate_month(const std::string& root, size_t file_bytes, bool daily) {
  fs::remove_all(root);
  const std::string data = root + "/data";
  fs::create_directories(data);
  // 1 to 30 March 2024 (UTC); "now" is far enough on for all of it to go into the archive.
  const double month_start = 1709251200;
  const double now = month_start + 200 * DAY;
  Outcome o;
  auto quiet = [](const std::string&) {};
  for (int day = 0; day < DAYS; ++day) {
    for (int h = 0; h < HOURS; ++h) {
      std::string fn = data + "/rec_" + std::to_string(day) + "_" + std::to_string(h) + ".jsons";
      write_hour(fn, day, h, file_bytes, month_start + day * DAY + h * 3600.0);
      o.inputs += static_cast<long long>(file_bytes);
    }
    if (!daily && day + 1 < DAYS) continue;
    long long before = wchar();
    auto t0 = std::chrono::steady_clock::now();
    koralib::koradir::koradir_move_to_glacier(data, root + "/", root + "/g", now, false, false,
                                              quiet);
    o.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.written += wchar() - before;
    ++o.runs;
  }
  o.archive = static_cast<long long>(fs::file_size(root + "/g/data/2024-03.zip"));
  return o;
}

}  // namespace

int main() {
  const char* env = std::getenv("BENCH_GLACIER_DIR");
  std::string base = env && *env ? env : fs::temp_directory_path().string();
  std::string root = base + "/bench-glacier-" + std::to_string(getpid());
  std::printf("| runs | files | file KiB | inputs MB | archive MB | written MB | written / archive | seconds |\n");
  std::printf("|------|-------|----------|-----------|------------|------------|-------------------|---------|\n");
  for (size_t kib : {32, 128}) {
    for (bool daily : {false, true}) {
      Outcome o = rotate_month(root, kib * 1024, daily);
      std::printf("| %4d | %5d | %8zu | %9.1f | %10.2f | %10.2f | %17.2f | %7.2f |\n", o.runs,
                  DAYS * HOURS, kib, o.inputs / 1e6, o.archive / 1e6, o.written / 1e6,
                  static_cast<double>(o.written) / static_cast<double>(o.archive), o.seconds);
      std::fflush(stdout);
    }
  }
  fs::remove_all(root);
  return 0;
}
