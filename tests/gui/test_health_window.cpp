// The health window: the worsening actuator first, its days in the chart, and a click on a day
// that loads that day in the main window with the pair in the responses panel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include "gui/health_window.h"
#include "gui/my_frame.h"
#include "gui_testutil.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
using tracelens::HealthWindow;
using tracelens::MyFrame;

namespace {

// Twenty days, a file each, of two valves opening every ten minutes by day: Gate answers
// later every day, Valve always in half a second.
std::vector<std::string> write_days(const TempDir& d) {
  std::vector<std::string> fns;
  const double day0 = 1717372800;  // 2024-06-03 00:00 UTC
  for (int day = 0; day < 20; ++day) {
    std::string text;
    auto rec = [&](const char* k, double t, int v) {
      text += fmt::format(R"({{"type": "value_integer", "k": "{}", "v": {}, "t": {:.1f}}})", k, v,
                          t) + "\n";
    };
    double start = day0 + day * 86400.0 + 8 * 3600;
    rec("IORSH_DO_001", start, 0);
    rec("IORSH_DI_001", start, 1);
    rec("IORSH_DO_002", start, 0);
    rec("IORSH_DI_002", start, 1);
    for (int k = 1; k <= 20; ++k) {
      double t = start + k * 600;
      rec("IORSH_DO_001", t, 1);
      rec("IORSH_DI_001", t + 0.5 + 0.1 * day, 0);
      rec("IORSH_DO_001", t + 60, 0);
      rec("IORSH_DI_001", t + 60.5, 1);
      rec("IORSH_DO_002", t + 100, 1);
      rec("IORSH_DI_002", t + 100.5, 0);
      rec("IORSH_DO_002", t + 160, 0);
      rec("IORSH_DI_002", t + 160.5, 1);
    }
    fns.push_back(d / fmt::format("day{:02d}.jsons", day));
    write_file(fns.back(), text);
  }
  return fns;
}

koralib::Map structure() {
  return koralib::Map{
      {"Valve", koralib::Map{{"sig_open", "IORSH_DO_002"}, {"sig_is_closed", "IORSH_DI_002"}}},
      {"Gate", koralib::Map{{"sig_open", "IORSH_DO_001"}, {"sig_is_closed", "IORSH_DI_001"}}}};
}

bool wait_scan(HealthWindow& w) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 20000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!w.running()) return true;
  }
  return false;
}

}  // namespace

TEST(HealthWindow, WorseningFirstAndADayLoadsInTheMainWindow) {
  testutil::ScopedTz tz("UTC");
  TempDir d, cache;
  setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
  auto fns = write_days(d);
  MyFrame f(fns, {}, {}, {});
  f.plant_structure = structure;
  f.open_health();
  HealthWindow& w = *f.health_window;
  ASSERT_TRUE(wait_scan(w));
  w.span->setCurrentIndex(3);  // all
  ASSERT_EQ(w.table->rowCount(), 2);
  EXPECT_EQ(w.table->item(0, 0)->text(), "Gate");
  EXPECT_EQ(w.table->item(1, 0)->text(), "Valve");
  EXPECT_EQ(w.table->item(0, 5)->text(), "1.83 x");
  // Gate: 0.5 s on the first days, 2.4 s on the last: the ratio of the medians.
  ASSERT_TRUE(w.shown[0].ratio);
  // Gate's daily medians: 0.5 s on the first day, 0.1 s more each day; the last 7 days' median
  // is 2.1 s, the first 14 days' 1.15 s.
  EXPECT_NEAR(*w.shown[0].ratio, 2.1 / 1.15, 1e-5);
  EXPECT_NEAR(*w.shown[1].ratio, 1.0, 1e-5);

  // Gate's days in the chart; a click on the fifth day loads it with the pair to look at.
  ASSERT_EQ(w.charted, std::optional<size_t>(1));
  std::vector<std::vector<std::string>> chosen;
  QObject::connect(&w, &HealthWindow::day_chosen,
                   [&](const std::vector<std::string>& fns, const std::string&, const std::string&) {
                     chosen.push_back(fns);
                   });
  w.show();
  w.chart->replot();
  QPoint at(w.chart->xAxis->coordToPixel(4), w.chart->yAxis->coordToPixel(0.2));
  QTest::mouseClick(w.chart, Qt::LeftButton, {}, at);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], std::vector<std::string>{d / "day04.jsons"});
  ASSERT_TRUE(guitest::wait_idle(f));
  EXPECT_EQ(f.loader->series.xdata.at("IORSH_DO_001").front(), 1717372800 + 4 * 86400.0 + 8 * 3600);
  EXPECT_TRUE(f.plot->_shown.count("IORSH_DO_001"));
  EXPECT_TRUE(f.plot->_shown.count("IORSH_DI_001"));
  EXPECT_TRUE(f.panels->isVisible() || f.but_measure->isChecked());
  EXPECT_EQ(f.panels->command->chosen(), std::optional<std::string>("IORSH_DO_001"));
  EXPECT_EQ(f.panels->computed.size(), 20u);
  for (const auto& r : f.panels->computed) EXPECT_NEAR(r.delay.value_or(-1), 0.9, 1e-5);
  unsetenv("XDG_CACHE_HOME");
}
