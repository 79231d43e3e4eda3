// The find bar over a day's load of the demo plant, offscreen at 1600 x 1000: a five-term
// condition evaluated as it is typed (its events found, the bands drawn, the events list
// filled, the plot replotted), against the evaluation alone and the replot without a condition.
// Best of 7 rounds.
//
// Usage: bench_find_window [recording] (default: $KORA_BENCH_DATA/plant/rec.jsons)
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/find_events.h"
#include "gui/my_frame.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  double find = 1e100, evaluate = 1e100, replot = 1e100;
  size_t events = 0;
};

// The condition typed anew, its events found, banded and listed, then the plot drawn.
Figures typed(tracelens::MyFrame& f, const QString& condition) {
  Figures out;
  for (int round = 0; round < 7; ++round) {
    f.find_bar->condition->setText({});
    auto t0 = Clock::now();
    auto found = tracelens::find_in_load(condition.toStdString(), f.loader->series, {}, {});
    out.find = std::min(out.find, ms_since(t0));
    t0 = Clock::now();
    f.find_bar->condition->setText(condition);
    double e = ms_since(t0);
    t0 = Clock::now();
    f.plot->w->replot(QCustomPlot::rpImmediateRefresh);
    double r = ms_since(t0);
    out.evaluate = std::min(out.evaluate, e);
    out.replot = std::min(out.replot, r);
  }
  out.events = f.find_bar->events.size();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const char* data = std::getenv("KORA_BENCH_DATA");
  std::string fn =
      argc > 1 ? argv[1] : std::string(data ? data : "build/bench-data") + "/plant/rec.jsons";
  tracelens::MyFrame f({fn}, {}, {}, {});
  f.resize(1600, 1000);
  f.show();
  auto t0 = Clock::now();
  f.on_but();
  QElapsedTimer wait;
  wait.start();
  while (f.loader->future || f.loader->_fill_it || f.loader->but->text() != "load") {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (wait.elapsed() > 600000) break;
  }
  if (!f.loader->series.bounds) {
    std::fprintf(stderr, "bench_find_window: %s did not load\n", fn.c_str());
    return 1;
  }
  size_t points = 0;
  for (const auto& [k, x] : f.loader->series.xdata) points += x.size();
  std::printf("load of %s: %.0f ms, %zu signals, %zu points, %.1f h\n", fn.c_str(), ms_since(t0),
              f.loader->series.xdata.size(), points,
              (*f.loader->series.bounds->second - *f.loader->series.bounds->first) / 3600);
  // Traces on the plot, as someone looking for something would have them.
  for (const char* var : {"IORSH_DO_002", "IORSH_DO_010", "IORSH_AI_00", "IORSH_AI_03"})
    if (f.loader->series.vars_.count(var)) f.on_checkbox(var, 2);
  f.find_bar->open();
  QApplication::processEvents();

  // Five terms: the mixer door commanded open, or the aggregate bin discharging while its
  // closed input stays on, or the scale over a weight while a silo's fast gate is shut.
  const QString five =
      "IORSH_DO_002 | IORSH_DO_010 & IORSH_DI_007 | IORSH_AI_00 > 1000 & !IORSH_DO_011";
  // Any of five outputs switched on: thousands of short events a day.
  const QString many = "IORSH_DO_001 | IORSH_DO_005 | IORSH_DO_006 | IORSH_DO_011 | IORSH_DO_012";
  std::printf("%-20s %7s %9s %9s %10s %9s\n", "condition", "events", "find ms", "bar ms",
              "replot ms", "total ms");
  for (auto [name, cond] : {std::pair{"none", QString()}, std::pair{"five terms", five},
                            std::pair{"five outputs", many}}) {
    Figures r = typed(f, cond);
    std::printf("%-20s %7zu %9.2f %9.2f %10.2f %9.2f\n", name, r.events, r.find, r.evaluate,
                r.replot, r.evaluate + r.replot);
  }
  std::printf("goal: a five-term condition within 50 ms (evaluation + bands)\n");
  return 0;
}
