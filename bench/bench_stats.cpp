// Statistics between the time cursors, as the statistics panel computes them: 20 step series of
// 500,000 points each (random steps), the stats of all 20 for each of many random windows.
//
// Usage: bench_stats [points] [series] [windows]
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/load_data.h"
#include "analysis/measure.h"
#include "analysis/stats_index.h"
#include "gui/my_frame.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Series {
  std::vector<double> x, y;
};

// Steps at random intervals (0.1 s to 10 s), half of the series digital (0/1), half analog
// counts; the points come in pairs as a load writes them.
std::vector<Series> make_series(size_t points, int count) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> gap(0.1, 10.0);
  std::uniform_int_distribution<int> count_value(0, 8191);
  std::vector<Series> out(static_cast<size_t>(count));
  for (int s = 0; s < count; ++s) {
    auto& [x, y] = out[static_cast<size_t>(s)];
    x.reserve(points + 1);
    y.reserve(points + 1);
    double t = 1.7e9;
    double v = 0;
    while (x.size() < points) {
      v = s % 2 ? (v == 0 ? 1 : 0) : count_value(rng);
      tracelens::append_step(x, y, t, v);
      t += gap(rng);
    }
    x.resize(points);
    y.resize(points);
  }
  return out;
}

struct Window {
  double a, b;
};

// Windows of every size, from a second to the whole span, anywhere in it.
std::vector<Window> make_windows(const std::vector<Series>& ss, int n) {
  double lo = ss.front().x.front(), hi = ss.front().x.back();
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Window> out;
  for (int i = 0; i < n; ++i) {
    double len = std::pow(10.0, u(rng) * std::log10(hi - lo));
    double a = lo + u(rng) * (hi - lo - len);
    out.push_back({a, a + len});
  }
  return out;
}

// The whole panel in the window (offscreen): 20 shown signals, the time cursor dragged to each
// window's end, the table rebuilt each time, as a drag does at every mouse move.
double panel_ms(const std::vector<Series>& ss, const std::vector<Window>& windows) {
  tracelens::MyFrame f({}, {}, {}, {});
  f.resize(1600, 1000);
  f.show();
  auto& series = f.loader->series;
  for (size_t k = 0; k < ss.size(); ++k) {
    std::string var = (k % 2 ? "IORSH_DI_0" : "IORSH_AI_") + std::to_string(10 + k);
    series.xdata[var] = ss[k].x;
    series.data[var] = ss[k].y;
    series.vars_.insert(var);
  }
  series.stats_index = tracelens::build_stats_indexes(series.xdata, series.data);
  f.fill_table();
  for (const auto& v : series.vars_) f.on_checkbox(v, 2);
  f.but_measure->setChecked(true);
  for (auto* l : {f.plot->linev1, f.plot->linev2}) {
    l->setBounds(ss.front().x.front(), ss.front().x.back());
    l->add();
  }
  QApplication::processEvents();
  auto t0 = Clock::now();
  for (const auto& w : windows) {
    f.plot->linev1->setValue(w.a);  // each move recomputes the table
    f.plot->linev2->setValue(w.b);
  }
  return ms_since(t0) / (2.0 * static_cast<double>(windows.size()));
}

}  // namespace

int main(int argc, char** argv) {
  size_t points = argc > 1 ? std::stoul(argv[1]) : 500000;
  int count = argc > 2 ? std::stoi(argv[2]) : 20;
  int nwin = argc > 3 ? std::stoi(argv[3]) : 200;
  auto ss = make_series(points, count);
  auto windows = make_windows(ss, nwin);
  std::printf("%d series x %zu points, %d random windows\n", count, points, nwin);

  double checksum = 0, sink = 0;
  auto t0 = Clock::now();
  double worst = 0;
  for (const auto& w : windows) {
    auto t1 = Clock::now();
    for (const auto& s : ss)
      if (auto st = tracelens::signal_stats({s.x, s.y}, w.a, w.b)) checksum += st->mean;
    worst = std::max(worst, ms_since(t1));
  }
  double scan = ms_since(t0) / nwin;
  std::printf("scan:  %8.3f ms per window (all %d series), worst %.3f ms\n", scan, count, worst);
  {
    // The whole load between the cursors: every point is scanned.
    Window all{ss.front().x.front(), ss.front().x.back()};
    double best = 1e100;
    for (int r = 0; r < 5; ++r) {
      auto t1 = Clock::now();
      for (const auto& s : ss)
        if (auto st = tracelens::signal_stats({s.x, s.y}, all.a, all.b)) sink += st->mean;
      best = std::min(best, ms_since(t1));
    }
    std::printf("scan, whole span:  %8.3f ms (all %d series)\n", best, count);
  }
  // What a load adds: one index per series.
  std::vector<tracelens::StatsIndex> idx;
  size_t bytes = 0;
  double build = 1e100;
  for (int r = 0; r < 3; ++r) {  // the best of three: other work only ever adds time
    idx.clear();
    bytes = 0;
    auto tb = Clock::now();
    for (const auto& s : ss) {
      idx.push_back(tracelens::build_stats_index({s.x, s.y}));
      bytes += idx.back().bytes();
    }
    build = std::min(build, ms_since(tb));
  }
  std::printf("index: build %.1f ms for all %d series (%.2f ms each), %.2f bytes a point\n", build,
              count, build / count, static_cast<double>(bytes) / (count * points));

  double checksum2 = 0;
  std::vector<double> each;
  t0 = Clock::now();
  // Many rounds over the windows: one is too short to time.
  const int rounds = 20;
  for (int r = 0; r < rounds; ++r)
    for (const auto& w : windows) {
      auto t1 = Clock::now();
      for (size_t k = 0; k < ss.size(); ++k)
        if (auto st = tracelens::signal_stats({ss[k].x, ss[k].y}, idx[k], w.a, w.b))
          checksum2 += st->mean;
      each.push_back(ms_since(t1));
    }
  std::sort(each.begin(), each.end());
  double indexed = ms_since(t0) / (nwin * rounds);
  std::printf(
      "index: %8.4f ms per window (all %d series), median %.4f, 99th percentile %.4f, worst %.3f "
      "ms; %.0f times the scan\n",
      indexed, count, each[each.size() / 2], each[each.size() * 99 / 100], each.back(),
      scan / indexed);
  {
    Window all{ss.front().x.front(), ss.front().x.back()};
    double best = 1e100;
    for (int r = 0; r < 5; ++r) {
      auto t1 = Clock::now();
      for (size_t k = 0; k < ss.size(); ++k)
        if (auto st = tracelens::signal_stats({ss[k].x, ss[k].y}, idx[k], all.a, all.b))
          sink += st->mean;
      best = std::min(best, ms_since(t1));
    }
    std::printf("index, whole span: %8.4f ms (all %d series)\n", best, count);
  }
  {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("panel: %8.3f ms per cursor move (index, table of %d rows rebuilt)\n",
                panel_ms(ss, windows), count);
  }
  // The same windows give the same means, up to rounding.
  std::printf("checksum of the means: scan %.9g, index %.9g (%.3g)\n", checksum, checksum2 / rounds,
              sink);
  return 0;
}
