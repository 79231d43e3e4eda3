// What following a growing recording costs the window: a day of the plant loaded and followed,
// five signals drawn, then 100 records appended per simulated second and read by the window's
// own once-a-second step (read, extend, redraw of the drawn traces, replot), in CPU time.
//
// Usage: bench_follow [seconds] [width] [height]   (data: $KORA_BENCH_DATA/plant/rec.jsons when there, else a
// synthetic day of 300 signals)
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui/my_frame.h"

namespace {

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string synthetic_day() {
  std::string out = "{\"type\": \"header\", \"t\": 1717358400.0}\n";
  for (int i = 0; i < 864000; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_%03d\", \"v\": %d, \"t\": %.1f}\n",
                  i % 300, (i / 300) % 2, 1717358400.0 + i * 0.1);
    out += line;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  // The window's size at start by default; painting grows with the window.
  const int width = argc > 2 ? std::stoi(argv[2]) : 900, height = argc > 3 ? std::stoi(argv[3]) : 700;
  const auto dir = std::filesystem::temp_directory_path() / ("bench_follow_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fn = (dir / "signals_1.jsons").string();
  {
    const char* data = std::getenv("KORA_BENCH_DATA");
    std::string day;
    if (data && std::filesystem::exists(std::string(data) + "/plant/rec.jsons")) {
      std::ifstream in(std::string(data) + "/plant/rec.jsons");
      std::string line;
      while (std::getline(in, line))
        if (line.find("\"footer\"") == std::string::npos) day += line + "\n";
    } else {
      day = synthetic_day();
    }
    std::ofstream(fn) << day;
  }
  tracelens::MyFrame f({fn}, {}, {}, {});
  f.resize(width, height);
  f.show();
  f.loader->but_follow->setChecked(true);
  QElapsedTimer wait;
  wait.start();
  while ((f.loader->future || f.loader->_fill_it) && wait.elapsed() < 600000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!f.loader->follower || !f.loader->series.bounds || !f.loader->series.bounds->second) {
    std::fprintf(stderr, "bench_follow: the load did not start following\n");
    return 1;
  }
  size_t points = 0;
  int shown = 0;
  for (const auto& var : f.loader->series.vars_) {
    if (shown == 5) break;
    f.signal_table->show_signal(var);
    points += f.loader->series.xdata[var].size();
    ++shown;
  }
  f.plot->fit_view();

  f.plot->w->replot(QCustomPlot::rpImmediateRefresh);
  f.loader->follow_timer->stop();  // the steps below are the timer's, driven by hand

  std::vector<std::string> vars(f.loader->series.vars_.begin(), f.loader->series.vars_.end());
  double t = *f.loader->series.bounds->second;
  double busy = 0;
  for (int s = 0; s < seconds; ++s) {
    std::string chunk;
    for (int i = 0; i < 100; ++i) {
      t += 0.01;
      const std::string& k = vars[static_cast<size_t>(s * 100 + i) % vars.size()];
      char line[200];
      std::snprintf(line, sizeof line, "{\"type\": \"value_integer\", \"k\": \"%s\", \"v\": %d, \"t\": %.2f}\n",
                    k.c_str(), (s + i) % 2, t);
      chunk += line;
    }
    std::ofstream(fn, std::ios::app) << chunk;
    double c0 = cpu_ms();
    f.loader->on_follow_timer();
    f.plot->w->replot(QCustomPlot::rpImmediateRefresh);
    busy += cpu_ms() - c0;
  }
  std::filesystem::remove_all(dir);
  std::printf("followed %d s of 100 records/s; %zu series loaded, %d drawn with %zu points\n", seconds,
              vars.size(), shown, points);
  std::printf("window %d x %d, CPU per second of recording: %.2f ms = %.2f %% of a core (goal: below 1 %%)\n",
              width, height, busy / seconds, busy / seconds / 10);
  return 0;
}
