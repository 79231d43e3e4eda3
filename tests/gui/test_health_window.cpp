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

// Twenty days (or `days`), a file each, of two valves opening every ten minutes by day: Gate
// answers later every day, Valve always in half a second.
std::vector<std::string> write_days(const TempDir& d, int days = 20) {
  std::vector<std::string> fns;
  const double day0 = 1717372800;  // 2024-06-03 00:00 UTC
  for (int day = 0; day < days; ++day) {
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

// Three days whose files each run from one midnight to the next, as the recorder rotates them:
// a click on the middle day counts that day's openings in the responses panel, exactly those
// of the health window's row, among them its last, answered after midnight in the next file.
TEST(HealthWindow, ADayClickCountsThatDayAlone) {
  testutil::ScopedTz tz("UTC");
  TempDir d, cache;
  setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
  const double m0 = 1717372800;  // 2024-06-03 00:00 UTC
  std::vector<std::string> fns;
  for (int k = 0; k < 3; ++k) {
    std::string text;
    auto rec = [&](const char* k, double t, int v) {
      text +=
          fmt::format(R"({{"type": "value_integer", "k": "{}", "v": {}, "t": {:.1f}}})", k, v, t) +
          "\n";
    };
    const double m = m0 + k * 86400.0;
    // The states at the file's start; the day before ended with an opening not yet answered.
    rec("IORSH_DO_001", m, k ? 1 : 0);
    rec("IORSH_DI_001", m, 1);
    if (k) rec("IORSH_DI_001", m + 1, 0);
    rec("IORSH_DO_001", m + 30, 0);
    rec("IORSH_DI_001", m + 30.5, 1);
    for (int h = 0; h < 23; ++h) {
      double t = m + h * 3600 + 1800;
      rec("IORSH_DO_001", t, 1);
      rec("IORSH_DI_001", t + 0.5, 0);
      rec("IORSH_DO_001", t + 60, 0);
      rec("IORSH_DI_001", t + 60.5, 1);
    }
    rec("IORSH_DO_001", m + 86398, 1);  // answered in the next file
    rec("IORSH_DO_001", m + 86400, 1);  // the file ends at midnight
    fns.push_back(d / fmt::format("signals_{}.jsons", k));
    write_file(fns.back(), text);
  }
  MyFrame f(fns, {}, {}, {});
  f.plant_structure = [] {
    return koralib::Map{
        {"Gate", koralib::Map{{"sig_open", "IORSH_DO_001"}, {"sig_is_closed", "IORSH_DI_001"}}}};
  };
  f.open_health();
  HealthWindow& w = *f.health_window;
  ASSERT_TRUE(wait_scan(w));
  w.span->setCurrentIndex(3);  // all
  const tracelens::health::Row* row = nullptr;
  for (const auto& r : w.result.rows)
    if (r.period == "2024-06-04") row = &r;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->open.edges, 24);
  EXPECT_EQ(row->open.missing, 0);

  w.show();
  w.chart->replot();
  QPoint at(w.chart->xAxis->coordToPixel(1), w.chart->yAxis->coordToPixel(0.2));
  QTest::mouseClick(w.chart, Qt::LeftButton, {}, at);
  ASSERT_TRUE(guitest::wait_idle(f));
  // From a minute before the day to the time-out after it, not the day before as a whole.
  const auto& x = f.loader->series.xdata.at("IORSH_DO_001");
  EXPECT_GE(x.front(), m0 + 86400 - 60);
  EXPECT_LE(x.back(), m0 + 2 * 86400 + 10);
  EXPECT_EQ(static_cast<int64_t>(f.panels->computed.size()), row->open.edges);
  int64_t missing = 0;
  for (const auto& r : f.panels->computed) missing += r.delay ? 0 : 1;
  EXPECT_EQ(missing, row->open.missing);
  EXPECT_NEAR(f.panels->computed.back().delay.value_or(-1), 3, 1e-6);
  EXPECT_TRUE(f.panels->summary->text().startsWith("from 2024-06-04 00:00:00.000 to "));
  unsetenv("XDG_CACHE_HOME");
}

// At a month in a window 900 wide, the chart's date labels clear each other and the legend
// covers no day.
TEST(HealthWindow, ChartLabelsAndLegendLeaveTheDaysReadable) {
  testutil::ScopedTz tz("UTC");
  TempDir d, cache;
  setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
  auto fns = write_days(d, 40);
  const tracelens::NameMap names;
  HealthWindow w([&] { return fns; }, [] { return structure(); }, names);
  w.resize(900, 640);
  w.show();
  w.run();
  ASSERT_TRUE(wait_scan(w));
  w.span->setCurrentIndex(0);  // a month
  ASSERT_TRUE(w.charted);
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    w.chart->replot();
  }
  const QFontMetrics fm(w.chart->xAxis->tickLabelFont());
  const auto ticks = w.chart->xAxis->tickVector();
  const auto labels = w.chart->xAxis->tickVectorLabels();
  ASSERT_GE(ticks.size(), 3);
  for (int i = 1; i < ticks.size(); ++i) {
    double gap =
        w.chart->xAxis->coordToPixel(ticks[i]) - w.chart->xAxis->coordToPixel(ticks[i - 1]);
    EXPECT_GE(gap,
              (fm.horizontalAdvance(labels[i]) + fm.horizontalAdvance(labels[i - 1])) / 2.0 + 8)
        << labels[i - 1].toStdString() << " " << labels[i].toStdString();
  }
  EXPECT_FALSE(w.chart->legend->outerRect().intersects(w.chart->axisRect()->rect()));
  unsetenv("XDG_CACHE_HOME");
}

// The status line tells which stage a scan is in; a cancel shows at once that it was heard.
TEST(HealthWindow, ProgressTellsTheStageAndACancelIsSeen) {
  using tracelens::scan::Progress;
  struct Case {
    Progress p;
    const char* text;
  };
  const Case cases[] = {
      {{Progress::Stage::reading, 3, 240, 0, 0.5}, "reading: 3 of 240 recordings"},
      {{Progress::Stage::reading, 3, 240, 25000000, 2}, "reading: 3 of 240 recordings, 12.5 MB/s"},
      {{Progress::Stage::measuring, 120, 240, 0, 3}, "measuring: 120 of 240 recordings"},
  };
  for (const auto& c : cases) EXPECT_EQ(HealthWindow::progress_text(c.p).toStdString(), c.text);

  TempDir d, cache;
  setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
  auto fns = write_days(d);
  const tracelens::NameMap names;
  HealthWindow w([&] { return fns; }, [] { return structure(); }, names);
  w.run();
  ASSERT_TRUE(w.running());
  w.cancel();
  EXPECT_FALSE(w.but_cancel->isEnabled());
  EXPECT_TRUE(w.status->text().startsWith("cancelling")) << w.status->text().toStdString();
  ASSERT_TRUE(wait_scan(w));
  EXPECT_TRUE(w.but_run->isEnabled());
  unsetenv("XDG_CACHE_HOME");
}

namespace {

// Twenty-two days, a file each, of two silos dosing onto one scale five times a day, the hopper
// emptied after each: Silo1's material in flight after the cut grows by 0.5 kg a day from 1 kg,
// Silo2's stays at 2 kg. Each doses 100 kg in 10 s.
std::vector<std::string> write_dosing_days(const TempDir& d) {
  std::vector<std::string> fns;
  const double day0 = 1717372800;  // 2024-06-03 00:00 UTC
  for (int day = 0; day < 22; ++day) {
    std::string text;
    auto rec = [&](const char* k, double t, double v) {
      const char* type = std::string(k).rfind("IORSH_AI", 0) == 0 ? "value_float" : "value_integer";
      text +=
          fmt::format(R"({{"type": "{}", "k": "{}", "v": {}, "t": {:.1f}}})", type, k, v, t) + "\n";
    };
    double start = day0 + day * 86400.0 + 8 * 3600;
    for (const char* k : {"IORSH_DO_001", "IORSH_DO_002", "IORSH_DO_010", "IORSH_AI_01"})
      rec(k, start, 0);
    rec("IORSH_DI_001", start, 1);
    auto dose = [&](const char* gate, double t, double in_flight) {
      rec(gate, t, 1);
      rec("IORSH_AI_01", t + 5, 50);
      rec("IORSH_AI_01", t + 9, 100);
      rec(gate, t + 10, 0);
      rec("IORSH_AI_01", t + 11, 100 + in_flight);
      rec("IORSH_DO_010", t + 20, 1);
      rec("IORSH_AI_01", t + 25, 0);
      rec("IORSH_DO_010", t + 30, 0);
    };
    for (int k = 0; k < 5; ++k) {
      double t = start + 60 + k * 600;
      dose("IORSH_DO_001", t, 1 + 0.5 * day);
      rec("IORSH_DI_001", t + 0.5, 0);
      rec("IORSH_DI_001", t + 10.5, 1);
      dose("IORSH_DO_002", t + 100, 2);
    }
    fns.push_back(d / fmt::format("day{:02d}.jsons", day));
    write_file(fns.back(), text);
  }
  return fns;
}

koralib::Map dosing_structure() {
  using koralib::Map;
  return Map{{"Scale", Map{{"_type", "Scale"}, {"sig", "IORSH_AI_01"}}},
             {"Hopper", Map{{"_type", "Bin"}, {"sig_open", "IORSH_DO_010"}, {"scale", "Scale"}}},
             {"Silo2", Map{{"_type", "Silo"}, {"sig_open", "IORSH_DO_002"}, {"sink", "Hopper"}}},
             {"Silo1", Map{{"_type", "Silo"},
                           {"sig_open", "IORSH_DO_001"},
                           {"sig_is_closed", "IORSH_DI_001"},
                           {"sink", "Hopper"}}}};
}

}  // namespace

// The feeder whose in-flight grows comes first, with the growth in kg; a click on a day of its
// line loads that day in the main window with the dosings panel open.
TEST(HealthWindow, DosingsGrowingInFlightFirstAndADayLoads) {
  testutil::ScopedTz tz("UTC");
  TempDir d, cache;
  setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
  auto fns = write_dosing_days(d);
  MyFrame f(fns, {}, {}, {});
  f.plant_structure = dosing_structure;
  f.open_health();
  HealthWindow& w = *f.health_window;
  ASSERT_TRUE(wait_scan(w));
  w.span->setCurrentIndex(3);  // all
  // The actuators' part as before.
  ASSERT_TRUE(w.status->text().startsWith("22 recordings")) << w.status->text().toStdString();
  ASSERT_EQ(w.table->rowCount(), 1);
  EXPECT_EQ(w.table->item(0, 0)->text(), "Silo1");

  ASSERT_EQ(w.dosing_table->rowCount(), 2);
  EXPECT_EQ(w.dosing_table->item(0, 0)->text(), "Silo1");
  EXPECT_EQ(w.dosing_table->item(1, 0)->text(), "Silo2");
  EXPECT_EQ(w.dosing_table->item(0, 1)->text(), "Scale");
  // Silo1: the first 14 days' median in flight is that of day 6.5, 4.25 kg; the last 7 days',
  // that of day 18, 10 kg.
  EXPECT_EQ(w.dosing_table->item(0, 4)->text(), "+5.8 kg");
  ASSERT_TRUE(w.dosing_trends[0].growth);
  EXPECT_DOUBLE_EQ(*w.dosing_trends[0].growth, 5.75);
  EXPECT_EQ(w.dosing_trends[1].growth, std::optional<double>(0));
  ASSERT_EQ(w.dosing_trends[0].days.size(), 22u);
  EXPECT_EQ(w.dosing_trends[0].in_flight[4], 3);
  EXPECT_EQ(w.dosing_trends[0].flow[4], 10);

  // The fifth day of Silo1's line.
  w.show();
  QApplication::processEvents();
  QWidget* line = w.dosing_table->cellWidget(0, 2);
  ASSERT_NE(line, nullptr);
  QPoint at(static_cast<int>(std::lround(2 + (line->width() - 4) * 4 / 21.0)), line->height() / 2);
  std::vector<std::vector<std::string>> chosen;
  QObject::connect(&w, &HealthWindow::dosing_day_chosen,
                   [&](const std::vector<std::string>& fns, size_t) { chosen.push_back(fns); });
  QTest::mouseClick(line, Qt::LeftButton, {}, at);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], std::vector<std::string>{d / "day04.jsons"});
  ASSERT_TRUE(guitest::wait_idle(f));
  EXPECT_TRUE(f.but_measure->isChecked());
  EXPECT_EQ(f.panels->currentWidget(), f.panels->dosing_table->parentWidget());
  EXPECT_TRUE(f.plot->_shown.count("IORSH_DO_001"));
  EXPECT_TRUE(f.plot->_shown.count("IORSH_AI_01"));
  ASSERT_EQ(f.panels->dosings_found.size(), 10u);
  for (const auto& ds : f.panels->dosings_found)
    EXPECT_EQ(ds.in_flight,
              std::optional<double>(f.panels->feeders[ds.feeder].name == "Silo1" ? 3 : 2));
  unsetenv("XDG_CACHE_HOME");
}

// A plant with no silo dosing onto a scale: the dosings' part says so.
TEST(HealthWindow, NoFeederIsTold) {
  testutil::ScopedTz tz("UTC");
  TempDir d, cache;
  setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
  auto fns = write_days(d, 3);
  const tracelens::NameMap names;
  HealthWindow w([&] { return fns; }, [] { return structure(); }, names);
  w.run();
  ASSERT_TRUE(wait_scan(w));
  EXPECT_EQ(w.table->rowCount(), 2);
  EXPECT_EQ(w.dosing_table->rowCount(), 0);
  EXPECT_TRUE(w.dosing_status->text().startsWith("the plant structure has no feeder"))
      << w.dosing_status->text().toStdString();
  unsetenv("XDG_CACHE_HOME");
}
