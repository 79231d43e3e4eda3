// koratool health over hourly recordings of the demo plant at the recorder's rate (the data set
// "plant-hours" of run-bench): the first run without a cache on two cores against a one-core
// `koratool series --summary` of the same files and a serial `xz -dc`; then the run with a warm
// cache; then a warm cache over a year of hourly files (the summaries entered into the cache for
// placeholder files), which is the listing and the cache look-ups alone. Each
// is a process of its own, its peak memory from wait4.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/health_summary.h"
#include "bench_util.h"
#include "koralib/core/replace.h"

namespace fs = std::filesystem;
namespace h = tracelens::health;

namespace {

using Run = bench::Process;

// Runs argv (its output to /dev/null) with extra environment entries, the best of `reps`.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        int reps = 3) {
  return bench::run_process(argv, env, reps);
}

void row(const char* what, size_t files, const Run& r, double base) {
  std::printf("| %-44s | %5zu | %7.2f | %7.1f | %5.2f |%s\n", what, files, r.seconds,
              r.peak_kb / 1024.0, base > 0 ? r.seconds / base : 0.0,
              r.status ? "  (failed)" : "");
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* data = std::getenv("KORA_BENCH_DATA");
  if (!data) {
    std::fprintf(stderr, "bench_health: KORA_BENCH_DATA is not set\n");
    return 1;
  }
  const std::string dir = std::string(data) + "/plant-hours";
  const std::string bin = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
  const std::string koratool = bin + "/koratool/koratool";
  const std::string structure =
      fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string() +
      "/demo/korasys/set/structure.hjson";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with(".jsons.xz")) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "bench_health: no recordings in %s\n", dir.c_str());
    return 1;
  }
  const std::string work = fs::temp_directory_path().string() + "/bench-health-" +
                           std::to_string(getpid());
  const std::string cache = work + "/cache";
  fs::create_directories(cache);
  const std::string env_cache = "XDG_CACHE_HOME=" + cache;

  std::printf("| run                                          | files | seconds | peak MB | ratio |\n");
  std::printf("|----------------------------------------------|-------|---------|---------|-------|\n");
  std::string cmd = "for f in";
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd += "; do xz -dc \"$f\"; done";
  Run xz = run({"/bin/sh", "-c", cmd});
  row("xz -dc, one file after another", files.size(), xz, xz.seconds);
  std::vector<std::string> series = {"taskset", "-c", "0", koratool, "series", "--summary"};
  series.insert(series.end(), files.begin(), files.end());
  Run load = run(series);
  row("koratool series --summary, one core", files.size(), load, load.seconds);
  std::vector<std::string> health = {koratool, "health", "--format=json",
                                     "--structure-hjson=" + structure};
  std::vector<std::string> first = health;
  first.push_back("--no-cache");
  first.push_back(dir);
  Run cold = run(first);
  row("koratool health --no-cache, two cores", files.size(), cold, load.seconds);
  std::vector<std::string> warm_args = health;
  warm_args.push_back(dir);
  run(warm_args, {env_cache}, 1);  // fills the cache
  Run warm = run(warm_args, {env_cache});
  row("koratool health, warm cache", files.size(), warm, load.seconds);

  // A year of hours: copies of the data set as placeholder files, each with its recording's
  // summary moved on in time by its copy's span in the cache; no recording is read.
  const std::string year = work + "/year";
  size_t n = 0;
  const size_t copies = (8760 + files.size() - 1) / files.size();
  for (size_t w = 0; w < copies; ++w) {
    std::string folder = year + "/" + std::to_string(w);
    fs::create_directories(folder);
    for (const auto& f : files) {
      std::atomic<uint64_t> bytes{0};
      static std::vector<h::Summary> week;
      if (week.size() < files.size()) week.push_back(h::summarise(f, bytes));
      h::Summary s = week[n % files.size()];
      double shift = 3600.0 * static_cast<double>(files.size() * w);
      s.first_t += shift;
      s.last_t += shift;
      for (auto& sig : s.signals)
        for (double& t : sig.t) t += shift;
      std::string fn = folder + "/" + fs::path(f).filename().string();
      koralib::replace_file(fn, "");
      std::string key = h::cache_key(fn);
      koralib::replace_file(h::cache_file(cache + "/tracelens/health", key), h::encode(s, key));
      ++n;
    }
  }
  std::vector<std::string> year_args = health;
  year_args.push_back(year);
  Run year_run = run(year_args, {env_cache});
  row("koratool health, warm cache, a year of hours", n, year_run, 0);
  if (std::getenv("BENCH_HEALTH_KEEP"))
    std::printf("kept: %s (XDG_CACHE_HOME=%s)\n", work.c_str(), cache.c_str());
  else
    fs::remove_all(work);
  return 0;
}
