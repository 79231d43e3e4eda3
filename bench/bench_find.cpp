// koratool find with a two-signal condition over a month of recordings at the recorder's rate,
// against koratool health --no-cache over the same files, both on two cores; and the peak
// memory of find over the month's first week against the whole month. Each run is a process
// of its own (best of three), its peak memory from wait4.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

using Run = bench::Process;

// Runs argv (its output to /dev/null), the best of `reps`.
Run run(const std::vector<std::string>& argv, int reps = 3) {
  return bench::run_process(argv, {}, reps);
}

void row(const char* what, size_t files, const Run& r, double base) {
  std::printf("| %-36s | %5zu | %7.2f | %7.1f | %5.2f |%s\n", what, files, r.seconds,
              r.peak_kb / 1024.0, base > 0 ? r.seconds / base : 0.0, r.status ? "  (failed)" : "");
  std::fflush(stdout);
}

}  // namespace

// The month's folder: the argument, else $KORA_BENCH_DATA/plant-hours.
int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else if (const char* data = std::getenv("KORA_BENCH_DATA")) {
    dir = std::string(data) + "/plant-hours";
  } else {
    std::fprintf(stderr, "bench_find: give a folder of recordings, or set KORA_BENCH_DATA\n");
    return 1;
  }
  const fs::path exe = fs::canonical("/proc/self/exe");
  const std::string koratool = exe.parent_path().parent_path().string() + "/koratool/koratool";
  const std::string set =
      exe.parent_path().parent_path().parent_path().string() + "/demo/korasys/set";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with(".jsons.xz")) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "bench_find: no recordings in %s\n", dir.c_str());
    return 1;
  }
  // A week of the month: its first seven days' files, whatever their length.
  size_t per_day = files.size() >= 24 * 7 ? 24 : 1;
  std::vector<std::string> week(
      files.begin(), files.begin() + static_cast<long>(std::min(files.size(), 7 * per_day)));

  const std::string condition = "IORSH_AI_00_recalc > 1500 & AggregateBin1.sig_open";
  std::vector<std::string> find = {koratool, "find", "--settings-ini=" + set + "/settings.ini",
                                   "--structure-hjson=" + set + "/structure.hjson", condition};
  std::vector<std::string> health = {koratool, "health", "--format=json", "--no-cache",
                                     "--structure-hjson=" + set + "/structure.hjson"};

  std::printf("| run                                  | files | seconds | peak MB | ratio |\n");
  std::printf("|--------------------------------------|-------|---------|---------|-------|\n");
  std::vector<std::string> args = health;
  args.insert(args.end(), files.begin(), files.end());
  Run h = run(args);
  row("koratool health --no-cache, month", files.size(), h, h.seconds);
  args = find;
  args.insert(args.end(), files.begin(), files.end());
  Run month = run(args);
  row("koratool find, month", files.size(), month, h.seconds);
  args = find;
  args.insert(args.end(), week.begin(), week.end());
  Run w = run(args);
  row("koratool find, first week", week.size(), w, h.seconds);
  std::printf(
      "\npeak memory, month / week: %.2f\n",
      w.peak_kb > 0 ? static_cast<double>(month.peak_kb) / static_cast<double>(w.peak_kb) : 0.0);
  return 0;
}
