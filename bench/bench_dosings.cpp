// koratool dosings over an archive against koratool health on the same files: the first run
// without a cache (both on two cores, best of three), the run with a warm cache, and the peak
// memory of the archive's first week against the whole. Each run is a process of its own. The
// archive: the paths given (a folder such as the demo archive), else the data set
// "plant-hours" of run-bench.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/dosings.h"
#include "analysis/health.h"
#include "analysis/load_data.h"
#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

void row(const char* what, size_t files, const bench::Process& r, double base) {
  std::printf("| %-40s | %5zu | %7.2f | %7.1f | %5.2f |%s\n", what, files, r.seconds,
              r.peak_kb / 1024.0, base > 0 ? r.seconds / base : 0.0,
              r.status ? "  (failed)" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty()) {
    const char* data = std::getenv("KORA_BENCH_DATA");
    if (!data) {
      std::fprintf(stderr, "bench_dosings: give an archive, or set KORA_BENCH_DATA\n");
      return 1;
    }
    paths.push_back(std::string(data) + "/plant-hours");
  }
  const fs::path exe = fs::canonical("/proc/self/exe");
  const std::string koratool = exe.parent_path().parent_path().string() + "/koratool/koratool";
  const std::string structure =
      "--structure-hjson=" + exe.parent_path().parent_path().parent_path().string() +
      "/demo/korasys/set/structure.hjson";
  const int n = bench::reps();
  const std::string cache = fs::temp_directory_path().string() + "/bench-dosings-" +
                            std::to_string(getpid());
  fs::create_directories(cache);
  const std::vector<std::string> env{"XDG_CACHE_HOME=" + cache};

  // The recordings as the scans list them, for the count and the first week.
  std::vector<std::string> files;
  for (const auto& p : paths)
    for (const auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file() && e.path().string().ends_with(".jsons.xz"))
        files.push_back(e.path().string());
  std::sort(files.begin(), files.end());

  std::printf("| run                                      | files | seconds | peak MB | ratio |\n");
  std::printf("|------------------------------------------|-------|---------|---------|-------|\n");
  auto args = [&](const char* cmd, bool cache_off, const std::vector<std::string>& in) {
    std::vector<std::string> a{koratool, cmd, structure, "--format=json"};
    if (cache_off) a.push_back("--no-cache");
    a.insert(a.end(), in.begin(), in.end());
    return a;
  };
  auto health = bench::run_process(args("health", true, paths), env, n);
  row("koratool health --no-cache, two cores", files.size(), health, health.seconds);
  auto cold = bench::run_process(args("dosings", true, paths), env, n);
  row("koratool dosings --no-cache, two cores", files.size(), cold, health.seconds);
  bench::run_process(args("dosings", false, paths), env, 1);  // fills the cache
  auto warm = bench::run_process(args("dosings", false, paths), env, n);
  row("koratool dosings, warm cache", files.size(), warm, health.seconds);
  // The dosings' reading also wrote health's summaries: health now reads no recording.
  auto after = bench::run_process(args("health", false, paths), env, n);
  row("koratool health after dosings", files.size(), after, health.seconds);

  // Memory against the span: the first week's files alone (a file a day, or 24 an hour),
  // without the cache.
  size_t per_day = files.size() >= 24 * 14 ? 24 : 1;
  if (files.size() >= 14 * per_day) {
    std::vector<std::string> week(files.begin(), files.begin() + static_cast<long>(7 * per_day));
    auto w = bench::run_process(args("dosings", true, week), env, 1);
    row("koratool dosings --no-cache, first week", week.size(), w, health.seconds);
    std::printf("\npeak memory, all / first week: %.2f\n",
                w.peak_kb > 0 ? static_cast<double>(cold.peak_kb) / w.peak_kb : 0.0);
  }
  // The dosings panel's measurement of a day's load (the newest day: a file a day, or 24 hourly
  // files), in this process, best of five.
  std::vector<std::string> day(files.end() - static_cast<long>(per_day), files.end());
  auto load = tracelens::load_data(day, std::nullopt, std::nullopt, nullptr, nullptr);
  auto fs_ = tracelens::dosings::feeders(tracelens::health::plant_structure(
      structure.substr(structure.find('=') + 1), std::nullopt, std::nullopt, std::nullopt));
  double best = 1e9;
  size_t found = 0;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    found = tracelens::dosings::measure({load.xdata, load.data}, fs_, std::nullopt, std::nullopt,
                                        load.hi.value_or(0))
                .size();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("\nthe panel's measurement of a day's load (%zu files, %zu dosings): %.2f ms\n",
              day.size(), found, best * 1e3);
  std::error_code ec;
  fs::remove_all(cache, ec);
  return 0;
}
