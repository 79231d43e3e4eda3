// The find bar on a load (Ctrl+F, the column of a condition that does not parse, the events
// listed and stepped through) and the search of the archive: events by day, one across two
// recordings listed once, a click that loads its day framed on it; the same events as
// koratool find on the same files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include "analysis/find.h"
#include "gui/find_archive.h"
#include "gui/find_bar.h"
#include "gui/my_frame.h"
#include "gui_testutil.h"
#include "koralib/core/text.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
using tracelens::FindArchiveWindow;
using tracelens::MyFrame;
namespace fd = tracelens::find;

namespace {

const double M = 1717459200;  // 2024-06-04 00:00 UTC
const char* A = "IORSH_DI_001";
const char* B = "IORSH_AI_02";

std::string rec(const char* k, double t, double v) {
  return fmt::format(R"({{"type": "value_integer", "k": "{}", "v": {}, "t": {}}})", k,
                     koralib::float_repr(v), koralib::float_repr(t)) +
         "\n";
}

// Two hourly recordings either side of midnight. A holds over [M-3000, M-2900), [M-60, M+60)
// (across the two files and midnight) and [M+600, M+700); B is over 50 in
// [M-3500, M-2950) and from M+650 on.
std::vector<std::string> write_recordings(const TempDir& d) {
  std::string one = rec(A, M - 3600, 0) + rec(B, M - 3600, 10) + rec(B, M - 3500, 80) +
                    rec(A, M - 3000, 1) + rec(B, M - 2950, 20) + rec(A, M - 2900, 0) +
                    rec(A, M - 60, 1) + rec(B, M - 1, 20);
  std::string two = rec(A, M, 1) + rec(B, M, 20) + rec(A, M + 60, 0) + rec(A, M + 600, 1) +
                    rec(B, M + 650, 70) + rec(A, M + 700, 0) + rec(B, M + 900, 70);
  std::vector<std::string> fns{d / "sig_2024-06-03_23.jsons", d / "sig_2024-06-04_00.jsons"};
  write_file(fns[0], one);
  write_file(fns[1], two);
  return fns;
}

koralib::Map structure() {
  return koralib::Map{{"WaterBin1", koralib::Map{{"sig_open", A}, {"sig_weight", B}}}};
}

struct Row {
  double start, duration;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "[" << koralib::float_repr(r.start) << " +" << r.duration << "]";
}

std::vector<Row> rows_of(const std::vector<fd::Event>& events) {
  std::vector<Row> out;
  for (const auto& e : events) out.push_back({e.start, e.end - e.start});
  return out;
}

// The events list of the window as it shows them (start as the row's key, duration as shown).
std::vector<Row> listed(const tracelens::FindBar& bar) {
  std::vector<Row> out;
  for (int r = 0; r < bar.list->rowCount(); ++r)
    out.push_back({bar.list->item(r, 0)->data(Qt::UserRole).toDouble(),
                   bar.list->item(r, 1)->text().toDouble()});
  return out;
}

std::vector<Row> koratool_find(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KORATOOL_PATH, "find"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Row> out;
  auto lines = testutil::lines(r.out);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    koralib::Value v = koralib::parse_json(lines[i]);
    out.push_back({v.get("start")->as_number(), v.get("duration")->as_number()});
  }
  return out;
}

bool wait_search(FindArchiveWindow& w) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 20000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!w.running()) return true;
  }
  return false;
}

struct Loaded {
  Loaded() : tz("UTC") {
    fns = write_recordings(dir);
    frame = std::make_unique<MyFrame>(fns, tracelens::NameMap{}, tracelens::CoeffMap{},
                                      tracelens::OffsMap{});
    frame->plant_structure = structure;
    frame->show();
    EXPECT_TRUE(guitest::load_and_wait(*frame));
    QObject::connect(frame->find_bar, &tracelens::FindBar::info,
                     [this](const QString& t) { said = t; });
  }
  testutil::ScopedTz tz;
  TempDir dir;
  std::vector<std::string> fns;
  std::unique_ptr<MyFrame> frame;
  QString said;
};

}  // namespace

TEST(FindBar, CtrlFOpensItABadConditionRunsNothingAndEStepsThroughTheEvents) {
  Loaded l;
  MyFrame& f = *l.frame;
  tracelens::FindBar& bar = *f.find_bar;
  ASSERT_FALSE(bar.isVisible());
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  QTest::keyClick(&f, Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(bar.isVisible());

  // Typed into the bar: while it does not parse, the column is shown and nothing is found.
  QTest::keyClicks(bar.condition, "WaterBin1.sig_open");
  ASSERT_EQ(bar.events.size(), 3u);
  QTest::keyClicks(bar.condition, " & (");
  EXPECT_TRUE(bar.status->text().contains("column 23")) << bar.status->text().toStdString();
  EXPECT_TRUE(bar.events.empty());
  EXPECT_EQ(bar.list->rowCount(), 0);

  bar.condition->setText(QString("WaterBin1.sig_open & !(%1 > 50)").arg(B));
  auto c = fd::parse(std::string(A) + " & !(" + B + " > 50)");
  const auto& s = f.loader->series;
  std::vector<tracelens::StepSeries> named{{s.xdata.at(A), s.data.at(A)},
                                           {s.xdata.at(B), s.data.at(B)}};
  auto expected = fd::events(c, named, *s.bounds->second, {});
  // [M-2950, M-2900), [M-60, M+60) across the files, [M+600, M+650).
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[1].start, M - 60);
  EXPECT_EQ(expected[1].end, M + 60);
  EXPECT_EQ(listed(bar), rows_of(expected));
  EXPECT_TRUE(bar.status->text().startsWith("3 events"));

  // e over the plot: from a view before them all, the first, then the next.
  f.plot->fit_view(QCPRange(M - 3600, M - 3500));
  QTest::keyClick(f.plot->w, Qt::Key_E);
  EXPECT_TRUE(l.said.startsWith("event 1 of 3")) << l.said.toStdString();
  QTest::keyClick(f.plot->w, Qt::Key_E);
  EXPECT_TRUE(l.said.startsWith("event 2 of 3")) << l.said.toStdString();
  EXPECT_EQ(bar.current, std::optional<size_t>(1));
  auto r = f.plot->w->xAxis->range();
  EXPECT_LT(r.lower, M - 60);
  EXPECT_GT(r.upper, M + 60);
  // The band shades the event's columns, and none beside it.
  f.plot->w->replot(QCustomPlot::rpImmediateRefresh);
  QImage shot = f.plot->w->toPixmap().toImage();
  auto* axes = f.plot->w->axisRect();
  int y = axes->top() + 3;
  auto at = [&](double t) { return shot.pixelColor(int(f.plot->w->xAxis->coordToPixel(t)), y); };
  EXPECT_NE(at(M), at(M - 70));
  EXPECT_EQ(at(M - 70), at(M + 70));
  EXPECT_EQ(at(M), at(M - 50));
  QTest::keyClick(f.plot->w, Qt::Key_E, Qt::ShiftModifier);
  EXPECT_TRUE(l.said.startsWith("event 1 of 3")) << l.said.toStdString();
}

// The window's list and koratool find over the same files, for a few conditions and options.
TEST(FindBar, SameEventsAsKoratoolFind) {
  Loaded l;
  MyFrame& f = *l.frame;
  tracelens::FindBar& bar = *f.find_bar;
  bar.open();
  struct Case {
    std::string condition;
    double min, join;
  };
  const std::vector<Case> cases = {
      {A, 0, 0},
      {std::string(A) + " | " + B + " >= 70", 0, 0},
      {std::string(A) + " & !(" + B + " > 50)", 0, 0},
      {A, 0, 600},
      {std::string("!") + A, 200, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.condition);
    bar.min->setValue(k.min);
    bar.join->setValue(k.join);
    bar.condition->setText(QString::fromStdString(k.condition));
    auto tool = koratool_find({fmt::format("--min={}", k.min), fmt::format("--join={}", k.join),
                               k.condition, l.dir.str()});
    EXPECT_FALSE(tool.empty());
    EXPECT_EQ(listed(bar), tool);
  }
}

TEST(FindArchive, EventsByDayOneAcrossTwoRecordingsOnceAndAClickLoadsItsDay) {
  Loaded l;
  MyFrame& f = *l.frame;
  f.find_bar->open();
  f.find_bar->condition->setText("WaterBin1.sig_open");
  QTest::mouseClick(f.find_bar->but_archive, Qt::LeftButton);
  ASSERT_TRUE(f.find_archive);
  FindArchiveWindow& w = *f.find_archive;
  ASSERT_TRUE(wait_search(w));
  EXPECT_EQ(rows_of(w.result.events),
            (std::vector<Row>{{M - 3000, 100}, {M - 60, 120}, {M + 600, 100}}));
  EXPECT_EQ(rows_of(w.result.events), koratool_find({std::string(A), l.dir.str()}));
  // The event across midnight is under the day it starts on.
  ASSERT_EQ(w.tree->topLevelItemCount(), 2);
  auto* day1 = w.tree->topLevelItem(0);
  auto* day2 = w.tree->topLevelItem(1);
  EXPECT_EQ(day1->text(0), "2024-06-03   2 events");
  EXPECT_EQ(day1->text(1), "220.0 s (0:03:40.000)");
  ASSERT_EQ(day1->childCount(), 2);
  EXPECT_EQ(day1->child(1)->text(0), "23:59:00.000");
  EXPECT_EQ(day1->child(1)->text(1), "120.0 s (0:02:00.000)");
  EXPECT_EQ(day2->text(0), "2024-06-04   1 event");
  ASSERT_EQ(day2->childCount(), 1);

  // A click on it: its day and the whole event load, and the plot frames it.
  f.loader->select({});
  std::vector<std::vector<std::string>> chosen;
  QObject::connect(&w, &FindArchiveWindow::event_chosen,
                   [&](const std::vector<std::string>& fns) { chosen.push_back(fns); });
  w.tree->scrollToItem(day1->child(1));
  QTest::mouseClick(w.tree->viewport(), Qt::LeftButton, {},
                    w.tree->visualItemRect(day1->child(1)).center());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], l.fns);
  ASSERT_TRUE(guitest::wait_idle(f));
  ASSERT_EQ(f.find_bar->current, std::optional<size_t>(1));
  EXPECT_EQ(f.find_bar->events[1].start, M - 60);
  EXPECT_EQ(f.find_bar->events[1].end, M + 60);
  EXPECT_FALSE(f.find_bar->events[1].open);
  auto r = f.plot->w->xAxis->range();
  EXPECT_LT(r.lower, M - 60);
  EXPECT_GT(r.upper, M + 60);
  EXPECT_TRUE(l.said.startsWith("event 2 of ")) << l.said.toStdString();
  EXPECT_TRUE(f.plot->_shown.count(A));
}

TEST(FindArchive, UnknownNameIsToldWithTheClosest) {
  Loaded l;
  MyFrame& f = *l.frame;
  f.open_find_archive("WaterBin1.sig_opne & IORSH_AI_02 > 5", 0, 0);
  ASSERT_TRUE(wait_search(*f.find_archive));
  const QString t = f.find_archive->status->text();
  EXPECT_TRUE(t.contains("unknown signal WaterBin1.sig_opne")) << t.toStdString();
  EXPECT_TRUE(t.contains("WaterBin1.sig_open")) << t.toStdString();
  EXPECT_EQ(f.find_archive->tree->topLevelItemCount(), 0);

  f.find_archive->run("WaterBin1.sig_open &", 0, 0);
  EXPECT_FALSE(f.find_archive->running());
  EXPECT_TRUE(f.find_archive->status->text().contains("column 21"))
      << f.find_archive->status->text().toStdString();
}
