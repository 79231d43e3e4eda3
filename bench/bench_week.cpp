// A week of recordings in the window: the load as the viewer's worker does it (series and the
// statistics index) against a serial `xz -dc` of the files, the peak memory per point, the
// memory of the series with the index and the traces' levels of detail, the replot of twenty
// traces at 1600 px (the whole week, a day, an hour, and panning, which draws a new view every
// time), and the statistics of the twenty for random windows.
//
// Usage: bench_week [<recording>...]   (default: $KORA_BENCH_DATA/plant-hours/*.jsons.xz)
//   BENCH_REPS: rounds of the load and of xz (default 2); BENCH_NO_XZ=1 skips the xz baseline;
//   BENCH_PLOT_PX: the plot area's width (default 1600).
#include <sys/resource.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis/load_data.h"
#include "analysis/stats_index.h"
#include "core/loaded_series.h"
#include "gui/my_frame.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// This thread's CPU time: what the neighbours on a shared machine do not add to.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double peak_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  tracelens::keep_series_memory();  // as the viewer does
  std::vector<std::string> fns(argv + 1, argv + argc);
  if (fns.empty()) {  // make bench: the week of hourly recordings that run-bench writes
    const char* dir = std::getenv("KORA_BENCH_DATA");
    std::string hours = std::string(dir ? dir : "build/bench-data") + "/plant-hours";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(hours, ec))
      if (e.path().string().ends_with(".jsons.xz")) fns.push_back(e.path().string());
    std::sort(fns.begin(), fns.end());
  }
  if (fns.empty()) {
    std::fprintf(stderr, "usage: bench_week <recording>...\n");
    return 2;
  }
  const char* reps_env = std::getenv("BENCH_REPS");
  const int reps = reps_env ? std::max(1, std::atoi(reps_env)) : 2;
  const bool xz = !std::getenv("BENCH_NO_XZ");
  // The demo plant's calibration: four scales and the mixer's load have one.
  tracelens::CoeffMap coeffs;
  tracelens::OffsMap offs;
  for (int i = 0; i < 8; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "IORSH_AI_%02d", i);
    coeffs[k] = 0.5 + i;
    offs[k] = -10 * i;
  }

  // The load first, before anything else takes memory: its peak is the process' peak so far.
  double load_ms = 1e100, index_ms = 1e100;
  tracelens::LoadResult r;
  tracelens::StatsIndexes index;
  for (int i = 0; i < reps; ++i) {
    r = {};
    index = {};
    auto t0 = Clock::now();
    r = tracelens::load_data(fns, std::nullopt, std::nullopt, &coeffs, &offs);
    double l = ms_since(t0);
    auto t1 = Clock::now();
    index = tracelens::build_stats_indexes(r.xdata, r.data);
    index_ms = std::min(index_ms, ms_since(t1));
    load_ms = std::min(load_ms, l);
    if (i == 0) std::printf("peak after the first load and index: %.1f MB\n", peak_mb());
  }
  size_t points = 0, series_bytes = 0, index_bytes = 0;
  for (const auto& [k, v] : r.xdata) {
    points += v.size();
    series_bytes += (v.capacity() + r.data.at(k).capacity()) * sizeof(double);
    series_bytes += 2 * (sizeof(std::vector<double>) + k.size() + 64);  // map nodes and names
    index_bytes += index.at(k).bytes();
  }
  const double peak_load = peak_mb();
  std::printf("%zu files, %zu records, %zu series, %zu points\n", fns.size(), r.records,
              r.xdata.size(), points);
  std::printf("load (pipelined, the viewer's): %.0f ms; statistics index: %.0f ms; both: %.0f ms\n",
              load_ms, index_ms, load_ms + index_ms);
  if (xz) {
    std::string cmd = "true";
    for (const auto& fn : fns) cmd += "; xz -dc '" + fn + "' >/dev/null";
    double xz_ms = 1e100;
    for (int i = 0; i < reps; ++i) {
      auto t0 = Clock::now();
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "xz failed\n");
      xz_ms = std::min(xz_ms, ms_since(t0));
    }
    std::printf("serial xz -dc: %.0f ms; load / xz %.2f, load and index / xz %.2f\n", xz_ms,
                load_ms / xz_ms, (load_ms + index_ms) / xz_ms);
  }
  std::printf("peak memory after the loads: %.1f MB, %.1f bytes a point\n", peak_load,
              peak_load * 1048576.0 / static_cast<double>(points));
  std::printf("series %.2f + index %.2f bytes a point\n",
              static_cast<double>(series_bytes) / static_cast<double>(points),
              static_cast<double>(index_bytes) / static_cast<double>(points));

  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  tracelens::MyFrame f({}, {}, coeffs, offs);
  f.resize(1600, 1000);
  f.show();
  // The twenty longest series, as an engineer ticks the busy ones.
  std::vector<std::pair<size_t, std::string>> by_size;
  for (const auto& [k, v] : r.xdata) by_size.push_back({v.size(), k});
  std::sort(by_size.rbegin(), by_size.rend());
  by_size.resize(std::min<size_t>(20, by_size.size()));
  auto& s = f.loader->series;
  s.xdata = std::move(r.xdata);
  s.data = std::move(r.data);
  s.vars_ = std::move(r.vars);
  s.bounds = std::make_pair(r.lo, r.hi);
  s.stats_index = std::move(index);
  f.fill_table();
  size_t shown_points = 0;
  auto t0 = Clock::now();
  for (const auto& [n, k] : by_size) {
    f.on_checkbox(k, 2);
    shown_points += n;
  }
  const double tick_ms = ms_since(t0);
  size_t lod_bytes = 0;
  for (const auto& [n, k] : by_size) lod_bytes += f.plot->plots.at(k).points->bytes();
  std::printf("ticking the %zu longest (%zu points): %.0f ms; their traces %.2f bytes a point\n",
              by_size.size(), shown_points, tick_ms,
              static_cast<double>(lod_bytes) / static_cast<double>(shown_points));
  std::printf(
      "series memory with index and the shown traces: %.2f bytes a point\n",
      static_cast<double>(series_bytes + index_bytes + lod_bytes) / static_cast<double>(points));
  std::printf("peak memory with the traces: %.1f MB, %.1f bytes a point\n", peak_mb(),
              peak_mb() * 1048576.0 / static_cast<double>(points));
  f.on_but_autozoom();
  auto* w = f.plot->w;
  w->replot(QCustomPlot::rpImmediateRefresh);
  // The plot area 1600 px wide: the window is wider by the table beside it.
  const char* px_env = std::getenv("BENCH_PLOT_PX");
  const int want_px = px_env ? std::atoi(px_env) : 1600;
  for (int pass = 0; pass < 3 && w->axisRect()->width() != want_px; ++pass) {
    f.resize(f.width() + want_px - w->axisRect()->width(), 1000);
    QApplication::processEvents();
    w->replot(QCustomPlot::rpImmediateRefresh);
  }
  std::printf("plot area: %d px wide\n", w->axisRect()->width());
  const QCPRange all = w->xAxis->range();
  auto replot = [&](const char* what, double len, bool pan) {
    w->xAxis->setRange(all.lower, all.lower + len);
    w->replot(QCustomPlot::rpImmediateRefresh);
    double best = 1e100, sum = 0, cpu = 0, detail = 0;
    int n = 0;
    for (int round = 0; round < 5; ++round) {
      for (int i = 0; i < 10; ++i) {
        if (pan) {  // a drag: the view moves a little every time
          // Across the data and back; the whole week a little to either side.
          const int k = round * 10 + i;
          const double frac = std::abs((k % 20) - 10) / 10.0;
          double lo = len < all.size() ? all.lower + frac * (all.size() - len)
                                       : all.lower + len * 0.02 * (frac - 0.5);
          w->xAxis->setRange(lo, lo + len);
        }
        // The traces' detail for the view alone first (then cached for the replot).
        const QCPRange r = w->xAxis->range();
        double c0 = cpu_ms();
        for (const auto& [n_, k] : by_size)
          f.plot->plots.at(k).points->for_view(r.lower, r.upper, w->axisRect()->width());
        detail += cpu_ms() - c0;
        // The replot as a whole, as if the detail were not cached.
        for (const auto& [n_, k] : by_size)
          f.plot->plots.at(k).points->for_view(r.lower - 1, r.upper, w->axisRect()->width());
        auto t1 = Clock::now();
        c0 = cpu_ms();
        w->replot(QCustomPlot::rpImmediateRefresh);
        cpu += cpu_ms() - c0;
        double ms = ms_since(t1);
        best = std::min(best, ms);
        sum += ms;
        ++n;
      }
    }
    std::printf("replot, %-22s best %7.2f ms, mean %7.2f ms, CPU %7.2f ms; detail CPU %6.2f ms\n",
                what, best, sum / n, cpu / n, detail / n);
  };
  replot("the whole week:", all.size(), false);
  replot("the whole week, panned:", all.size(), true);
  replot("a day, panned:", 86400, true);
  replot("an hour, panned:", 3600, true);
  replot("a minute, panned:", 60, true);

  // Statistics of the twenty shown for random windows, from the index.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> each;
  double sink = 0;
  for (int i = 0; i < 400; ++i) {
    double len = std::pow(10.0, u(rng) * std::log10(all.size()));
    double a = all.lower + u(rng) * (all.size() - len);
    auto t1 = Clock::now();
    for (const auto& [n, k] : by_size) {
      const auto& idx = s.stats_index_of(k);
      if (auto st = tracelens::signal_stats({s.xdata.at(k), s.data.at(k)}, idx, a, a + len))
        sink += st->mean;
    }
    each.push_back(ms_since(t1));
  }
  std::sort(each.begin(), each.end());
  double mean = 0;
  for (double e : each) mean += e;
  std::printf(
      "statistics of the %zu for a random window: mean %.4f ms, median %.4f, 99th %.4f"
      " (%.3g)\n",
      by_size.size(), mean / each.size(), each[each.size() / 2], each[each.size() * 99 / 100],
      sink);
  return 0;
}
