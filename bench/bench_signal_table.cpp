// The load's own signal table (name -> series) against packaged hash maps with heterogeneous
// lookup, on the sequence of signal names of real recordings: one lookup per data record, a
// series made at the first sight of a name, as the load does.
//
// Usage: bench_signal_table [<recording>...]
//        (default: rec.dat of each data set under $KORA_BENCH_DATA)
#include <absl/container/flat_hash_map.h>
#include <tsl/robin_map.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "analysis/load_data.h"
#include "analysis/series_table.h"
#include "koralib/signals/read.h"

namespace {

using tracelens::detail::Series;
using tracelens::detail::SeriesTable;

struct Names {
  std::vector<std::string> distinct;
  std::vector<uint32_t> sequence;  // indices into distinct, in record order
};

Names names_of(const std::string& fn) {
  Names out;
  std::unordered_map<std::string, uint32_t> index;
  auto ds = koralib::signals::read(fn);
  koralib::Value item;
  while (ds->next(item)) {
    double t, v;
    const std::string* k = tracelens::take_record(item, t, v);
    if (!k) continue;
    auto [it, fresh] = index.emplace(*k, static_cast<uint32_t>(out.distinct.size()));
    if (fresh) out.distinct.push_back(*k);
    out.sequence.push_back(it->second);
  }
  return out;
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct ViewEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// A map from name to series of the kind M, looked up by a view of the kind View (Abseil has its
// own), series kept in a deque.
template <class M, class View = std::string_view>
struct Packaged {
  M map;
  std::deque<Series> series;
  Series& get(std::string_view k) {
    auto it = map.find(View(k.data(), k.size()));
    if (it != map.end()) return *it->second;
    series.emplace_back();
    map.emplace(std::string(k), &series.back());
    return series.back();
  }
};

struct Ours {
  SeriesTable table;
  Series& get(std::string_view k) {
    bool created;
    return table.get(k, &created);
  }
};

// Nanoseconds per lookup, best of a few rounds, each over a fresh table.
template <class Table>
double ns_per_lookup(const Names& names, int rounds) {
  std::vector<std::string_view> views(names.distinct.begin(), names.distinct.end());
  double best = 1e100;
  uintptr_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    Table t;
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i : names.sequence) sink += reinterpret_cast<uintptr_t>(&t.get(views[i]));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  if (sink == 1) std::puts("");  // keeps the lookups
  return best * 1e9 / static_cast<double>(names.sequence.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> fns(argv + 1, argv + argc);
  if (fns.empty())
    for (const auto& dir : bench::data_dirs(0, nullptr, "bench_signal_table"))
      fns.push_back(dir + "/rec.dat");
  if (fns.empty()) return 2;
  const int rounds = bench::reps(5);
  std::printf("| recording                      | names | lookups  | ours ns | absl ns | robin ns | std ns | best packaged / ours |\n");
  std::printf("|--------------------------------|-------|----------|---------|---------|----------|--------|----------------------|\n");
  for (const auto& fn : fns) {
    Names names = names_of(fn);
    if (names.sequence.empty()) continue;
    double ours = ns_per_lookup<Ours>(names, rounds);
    double absl = ns_per_lookup<Packaged<absl::flat_hash_map<std::string, Series*>, absl::string_view>>(names, rounds);
    double robin =
        ns_per_lookup<Packaged<tsl::robin_map<std::string, Series*, ViewHash, ViewEq>>>(names, rounds);
    double stdm =
        ns_per_lookup<Packaged<std::unordered_map<std::string, Series*, ViewHash, ViewEq>>>(names, rounds);
    std::string shown = fn.size() > 30 ? "..." + fn.substr(fn.size() - 27) : fn;
    std::printf("| %-30s | %5zu | %8zu | %7.2f | %7.2f | %8.2f | %6.2f | %20.2f |\n", shown.c_str(),
                names.distinct.size(), names.sequence.size(), ours, absl, robin, stdm,
                std::min(absl, robin) / ours);
  }
  return 0;
}
