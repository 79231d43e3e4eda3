// Replot cost of the viewer's plot: 20 traces of 500,000 points against 20 traces of 1,000,
// drawn offscreen through the window's own trace code, after "autozoom".
//
// Usage: bench_plot [big_points] [small_points] [replots]
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "gui/my_frame.h"

namespace {

double replot_ms(int points, int replots) {
  tracelens::MyFrame f({}, {}, {}, {});
  f.resize(1600, 1000);
  f.show();
  for (int s = 0; s < 20; ++s) {
    std::string var = "IORSH_AI_" + std::to_string(10 + s);
    auto& x = f.loader->series.xdata[var];
    auto& y = f.loader->series.data[var];
    x.reserve(static_cast<size_t>(points));
    y.reserve(static_cast<size_t>(points));
    double v = 0;
    for (int i = 0; i < points; ++i) {
      // A step series: pairs of points at one time, values wandering like a scale.
      double t = 1.7e9 + (i / 2) * 0.5;
      if (i % 2) v += std::sin(i * 0.001 + s) * 10 + ((i * 7919) % 13 - 6);
      x.push_back(t);
      y.push_back(v);
    }
    f.loader->series.vars_.insert(var);
  }
  f.fill_table();
  for (const auto& v : f.loader->series.vars_) f.on_checkbox(v, 2);
  f.on_but_autozoom();
  f.plot->w->replot(QCustomPlot::rpImmediateRefresh);  // warm up
  // The best of several rounds: other work on the machine only ever adds time.
  double best = 1e100;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < replots; ++i) f.plot->w->replot(QCustomPlot::rpImmediateRefresh);
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count() / replots);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int big = argc > 1 ? std::stoi(argv[1]) : 500000;
  int small = argc > 2 ? std::stoi(argv[2]) : 1000;
  int replots = argc > 3 ? std::stoi(argv[3]) : 20;
  double ms_small = replot_ms(small, replots);
  double ms_big = replot_ms(big, replots);
  std::printf("replot 20 x %d points: %.2f ms\n", small, ms_small);
  std::printf("replot 20 x %d points: %.2f ms\n", big, ms_big);
  std::printf("ratio: %.2f (goal: at most 5)\n", ms_big / ms_small);
  return 0;
}
