// The deaggregated reading of each recording written by gen_recording against a plain reading
// of the same file (goal: at most 1.5 times), and the time framing and the merging of two
// readings against the plain readings they consume. Each measurement runs in its own child
// process, so its peak memory is its own; the run with the least CPU time of a few counts
// (BENCH_REPS), and the ratio is one of CPU times (the work reads files that the page cache
// holds, so it is CPU bound; wall time on a shared machine mostly measures the neighbours).
//
// The recordings carry a header with "aggregated_keys" except ".dat", which has no header, so
// its deaggregated reading scans the file for the keys first: a second pass.
//
//   bench_deaggregate [<data_dir>...]      (default: $KORA_BENCH_DATA, each subdirectory)
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "koralib/signals/deaggregate.h"
#include "koralib/signals/read.h"
#include "koralib/utils/merge.h"

namespace fs = std::filesystem;
namespace sig = koralib::signals;
using koralib::Reading;

namespace {

void row(const std::string& set, const std::string& file, const char* method,
         const bench::Result& r, const bench::Result* base, double base_factor = 1) {
  std::printf("| %-6s | %-14s | %-24s | %9ld | %6.3f | %6.3f | %6.2f | %7.1f |", set.c_str(),
              fs::path(file).filename().c_str(), method, r.records, r.seconds, r.cpu,
              r.records > 0 ? r.records / r.cpu / 1e6 : 0.0, r.peak_kb / 1024.0);
  if (base)
    std::printf(" %5.2f |\n", r.cpu / (base->cpu * base_factor));
  else
    std::printf("       |\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto dirs = bench::data_dirs(argc, argv, "bench_deaggregate");
  if (dirs.empty()) return 2;
  const int reps = bench::reps();
  std::printf(
      "| set    | file           | method                   |   records | wall s |  CPU s | Mrec/s "
      "| peak MB | ratio |\n");
  std::printf(
      "|--------|----------------|--------------------------|-----------|--------|--------|--------"
      "|---------|-------|\n");
  bool ok = true;
  for (const auto& dir : dirs) {
    std::string set = fs::path(dir).filename().string();
    for (const char* name :
         {"rec.jsons", "rec.jsons.xz", "rec.msgpack", "rec.msgpack.xz", "rec.dat"}) {
      std::string fn = dir + "/" + name;
      if (!fs::exists(fn)) continue;
      auto plain = bench::best_of(reps, [&] { return bench::drain(sig::read(fn)); });
      row(set, fn, "read (baseline)", plain, nullptr);
      auto deagg = bench::best_of(reps, [&] { return bench::drain(sig::read_one_deaggregated(fn)); });
      row(set, fn, "read_one_deaggregated", deagg, &plain);
      ok = ok && plain.records > 0 && deagg.records > 0;
      if (std::string(name) != "rec.msgpack") continue;
      auto frames = bench::best_of(reps, [&] { return bench::drain(sig::to_time_frames(sig::read(fn))); });
      row(set, fn, "to_time_frames", frames, &plain);
      // Two readings merged, against two plain readings.
      auto merged = bench::best_of(reps, [&] {
        return bench::drain(koralib::utils::merge_iterables_by_t(sig::read(fn), sig::read(fn)));
      });
      row(set, fn, "merge of two readings", merged, &plain, 2);
      ok = ok && frames.records > 0 && merged.records > 0;
    }
  }
  return ok ? 0 : 1;
}
