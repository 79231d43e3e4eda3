// The measuring panels: statistics between the time cursors, response times, and what a click
// on a response does to the plot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>

#include "gui/my_frame.h"
#include "gui/overlay_window.h"
#include "gui_testutil.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
using guitest::load_and_wait;
using tracelens::MyFrame;

namespace {

// The water bin's valve: opened at 110, 130 and 150; its "closed" feedback drops 0.4 s after
// the first opening, 4 s after the second, and not at all after the third.
const char* RECORDING = R"({"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000100}
{"type": "value_float", "k": "IORSH_AI_02", "v": 10.0, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000110}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 1700000110.4}
{"type": "value_float", "k": "IORSH_AI_02", "v": 30.0, "t": 1700000115}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000120}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000120.5}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000130}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 1700000134}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000140}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000141}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000150}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000160}
)";

struct Loaded {
  Loaded() {
    write_file(dir / "signals.jsons", RECORDING);
    frame = std::make_unique<MyFrame>(std::vector<std::string>{dir / "signals.jsons"},
                                      tracelens::NameMap{{"IORSH_DO_017", "WaterBin1.sig_open"},
                                                         {"IORSH_DI_012", "WaterBin1.sig_is_closed"}},
                                      tracelens::CoeffMap{}, tracelens::OffsMap{});
    frame->show();
    EXPECT_TRUE(load_and_wait(*frame));
    frame->but_measure->setChecked(true);
  }
  TempDir dir;
  std::unique_ptr<MyFrame> frame;
};

QString text(QTableWidget* t, int row, int col) {
  auto* item = t->item(row, col);
  return item ? item->text() : QString();
}

int row_of(QTableWidget* t, const QString& name) {
  for (int r = 0; r < t->rowCount(); ++r)
    if (text(t, r, 0) == name) return r;
  return -1;
}

}  // namespace

TEST(StatsPanel, ShownSignalsBetweenTheCursors) {
  Loaded l;
  MyFrame& f = *l.frame;
  auto* p = f.panels;
  ASSERT_TRUE(p->isVisible());
  f.on_checkbox("IORSH_DO_017", 2);
  f.on_checkbox("IORSH_AI_02", 2);
  EXPECT_EQ(p->stats->rowCount(), 0);
  EXPECT_NE(p->stats_hint->text().indexOf("time cursors"), -1);

  for (auto* line : {f.plot->linev1, f.plot->linev2}) line->add();
  f.plot->linev1->setValue(1700000105);
  f.plot->linev2->setValue(1700000125);
  ASSERT_EQ(p->stats->rowCount(), 2);
  int d = row_of(p->stats, "IORSH_DO_017"), a = row_of(p->stats, "IORSH_AI_02");
  ASSERT_GE(d, 0);
  ASSERT_GE(a, 0);
  EXPECT_EQ(text(p->stats, d, 1), "WaterBin1.sig_open");
  // A digital signal: counts and ON time, no min, max or mean.
  EXPECT_EQ(text(p->stats, d, 2), "0");
  EXPECT_EQ(text(p->stats, d, 3), "0");
  EXPECT_EQ(text(p->stats, d, 7), "2");
  EXPECT_EQ(text(p->stats, d, 8), "1");
  EXPECT_EQ(text(p->stats, d, 9), "1");
  EXPECT_EQ(text(p->stats, d, 10), "0:00:10.000");
  EXPECT_EQ(text(p->stats, d, 11), "50.0 %");
  EXPECT_TRUE(text(p->stats, d, 4).isEmpty());
  // An analog signal: min, max, mean; no counts.
  EXPECT_EQ(text(p->stats, a, 4), "10");
  EXPECT_EQ(text(p->stats, a, 5), "30");
  EXPECT_EQ(text(p->stats, a, 6), "20");  // 10 s of 10, then 10 s of 30
  EXPECT_TRUE(text(p->stats, a, 7).isEmpty());

  // Dragging a cursor recomputes; Ctrl+C copies the table with tabs.
  f.plot->linev2->setValue(1700000145);
  EXPECT_EQ(text(p->stats, row_of(p->stats, "IORSH_DO_017"), 7), "4");
  p->stats->setFocus();
  QTest::keyClick(p->stats, Qt::Key_C, Qt::ControlModifier);
  QString copied = QApplication::clipboard()->text();
  EXPECT_TRUE(copied.startsWith("name\tsymbolic name\tat t1\tat t2\t")) << copied.toStdString();
  EXPECT_NE(copied.indexOf("IORSH_DO_017\tWaterBin1.sig_open\t0\t"), -1) << copied.toStdString();

  // Removing the cursors empties the table again.
  QKeyEvent zero(QEvent::KeyPress, Qt::Key_0, Qt::NoModifier, "0");
  f.on_key(&zero);
  EXPECT_EQ(p->stats->rowCount(), 0);
}

TEST(StatsPanel, FollowsACursorWhileItIsDraggedFromTheLoadsIndex) {
  Loaded l;
  MyFrame& f = *l.frame;
  auto* p = f.panels;
  // The load brought an index of every series with it: the first drag does not build them.
  const auto& series = f.loader->series;
  ASSERT_EQ(series.stats_index.size(), series.xdata.size());
  for (const auto& [var, x] : series.xdata) EXPECT_EQ(series.stats_index.at(var).n, x.size());

  f.on_checkbox("IORSH_DO_017", 2);
  for (auto* line : {f.plot->linev1, f.plot->linev2}) line->add();
  f.plot->linev1->setValue(1700000105);
  f.plot->linev2->setValue(1700000125);
  QCustomPlot* w = f.plot->w;
  w->replot(QCustomPlot::rpImmediateRefresh);
  const double y = w->axisRect()->center().y();
  auto mouse = [&](QEvent::Type type, double t) {
    QMouseEvent e(type, QPointF(w->xAxis->coordToPixel(t), y), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  };
  mouse(QEvent::MouseButtonPress, 1700000125);
  mouse(QEvent::MouseMove, 1700000145);
  // Still held: the table already counts the changes up to where the cursor is now.
  EXPECT_EQ(text(p->stats, row_of(p->stats, "IORSH_DO_017"), 7), "4");
  mouse(QEvent::MouseMove, 1700000135);
  EXPECT_EQ(text(p->stats, row_of(p->stats, "IORSH_DO_017"), 7), "3");
  mouse(QEvent::MouseButtonRelease, 1700000135);
}

TEST(ResponsePanel, DelaysLateAndMissingAnswersAndAClickToThePlot) {
  Loaded l;
  MyFrame& f = *l.frame;
  auto* p = f.panels;
  p->setCurrentIndex(1);
  EXPECT_NE(p->summary->text().indexOf("Choose"), -1);
  // The chooser filters by symbolic name too.
  p->command->filter->setText("sig_open");
  EXPECT_EQ(p->command->box->count(), 1);
  p->command->choose("IORSH_DO_017");
  p->feedback->choose("IORSH_DI_012");
  EXPECT_EQ(p->answer->currentData().toString(), "change");  // either polarity by default
  p->answer->setCurrentIndex(2);  // the feedback reports "closed": it answers by becoming 0
  ASSERT_EQ(p->responses->rowCount(), 3);
  EXPECT_NE(p->summary->text().indexOf("3 edges, 1 without answer"), -1)
      << p->summary->text().toStdString();
  EXPECT_NE(p->summary->text().indexOf("median 2.200 s"), -1) << p->summary->text().toStdString();
  // Sorted by delay, largest first: the missing answer, then the late one.
  p->responses->sortItems(1, Qt::DescendingOrder);
  EXPECT_EQ(text(p->responses, 0, 2), "no answer");
  EXPECT_EQ(text(p->responses, 1, 1), "4.000");
  EXPECT_EQ(text(p->responses, 2, 1), "0.400");
  EXPECT_EQ(text(p->responses, 2, 2), "");
  // Clicking the late one: both signals drawn, the edge in view, cursors at edge and answer.
  p->responses->cellClicked(1, 0);
  EXPECT_TRUE(f.plot->_shown.count("IORSH_DO_017"));
  EXPECT_TRUE(f.plot->_shown.count("IORSH_DI_012"));
  EXPECT_TRUE(f.plot->linev1->shown() && f.plot->linev2->shown());
  EXPECT_EQ(f.plot->linev1->value(), 1700000130);
  EXPECT_EQ(f.plot->linev2->value(), 1700000134);
  EXPECT_TRUE(f.plot->w->xAxis->range().contains(1700000130));
  EXPECT_TRUE(f.plot->w->xAxis->range().contains(1700000134));
  // A time-out turns the late answer into a missing one.
  p->timeout->setValue(1);
  EXPECT_NE(p->summary->text().indexOf("3 edges, 2 without answer"), -1)
      << p->summary->text().toStdString();
  // A command that never has such an edge: said, not a crash.
  p->command->choose("IORSH_AI_02");
  EXPECT_NE(p->summary->text().indexOf("no such edge"), -1) << p->summary->text().toStdString();
}

std::string MeasurePanels_widths(QTableWidget* t) {
  std::string out;
  for (int c = 0; c < t->columnCount(); ++c) out += std::to_string(t->columnWidth(c)) + " ";
  return out;
}

// At the window's default size, the panels' figures are in sight without scrolling sideways.
TEST(MeasurePanels, AtTheDefaultSizeTheColumnsShowWhole) {
  Loaded l;
  MyFrame& f = *l.frame;
  f.resize(900, 700);
  auto* p = f.panels;
  p->command->choose("IORSH_DO_017");
  p->feedback->choose("IORSH_DI_012");
  auto fits = [](QTableWidget* t) {
    int width = 0;
    for (int c = 0; c < t->columnCount(); ++c)
      if (!t->isColumnHidden(c)) width += t->columnWidth(c);
    return width <= t->viewport()->width();
  };
  // The statistics of digital signals, then of analog ones; the responses.
  for (auto vars : {std::vector<std::string>{"IORSH_DO_017", "IORSH_DI_012"},
                    std::vector<std::string>{"IORSH_AI_02"}}) {
    f.on_but_reset();
    for (const auto& var : vars) f.signal_table->show_signal(var);
    for (auto* line : {f.plot->linev1, f.plot->linev2}) line->add();
    f.plot->linev1->setValue(1700000105);
    f.plot->linev2->setValue(1700000155);
    f.on_cursor();
    QApplication::processEvents();
    ASSERT_EQ(p->stats->rowCount(), static_cast<int>(vars.size()));
    EXPECT_TRUE(fits(p->stats)) << vars[0] << ": " << p->stats->viewport()->width() << " for "
                                << MeasurePanels_widths(p->stats);
  }
  p->setCurrentIndex(1);
  QApplication::processEvents();
  ASSERT_GT(p->responses->rowCount(), 0);
  EXPECT_TRUE(fits(p->responses)) << MeasurePanels_widths(p->responses);
  f.signal_table->show_signal("IORSH_DI_012");

  // The cycle overlay's list of cycles outside the band shows each entry whole.
  p->open_overlay();
  auto& o = *p->overlay;
  o.trigger->choose("IORSH_DO_017");
  o.before->setValue(1);
  o.after->setValue(8);
  o.distance->setValue(50);
  QApplication::processEvents();
  ASSERT_GT(o.outliers->count(), 0);
  for (int i = 0; i < o.outliers->count(); ++i) {
    QListWidgetItem* item = o.outliers->item(i);
    // Wrapped where it is longer than the list is wide, never cut.
    const QRect room = o.outliers->visualItemRect(item);
    const QRect text = o.outliers->fontMetrics().boundingRect(
        QRect(0, 0, room.width(), 10000), Qt::TextWordWrap, item->text());
    EXPECT_LE(room.right(), o.outliers->viewport()->width()) << item->text().toStdString();
    EXPECT_GE(room.height(), text.height()) << item->text().toStdString();
    EXPECT_NE(item->toolTip().indexOf("2023-11-14"), -1);
  }
}

TEST(ResponsePanel, ACursorMovedElsewhereTakesTheSelectionsThatNoLongerDescribeIt) {
  Loaded l;
  MyFrame& f = *l.frame;
  auto* p = f.panels;
  p->setCurrentIndex(1);
  p->command->choose("IORSH_DO_017");
  p->feedback->choose("IORSH_DI_012");
  p->answer->setCurrentIndex(2);
  ASSERT_EQ(p->responses->rowCount(), 3);
  auto settle = [] { QApplication::processEvents(); };
  auto selected_row = [&] {
    auto items = p->responses->selectedItems();
    return items.isEmpty() ? -1 : items.front()->row();
  };
  // A row clicked: it stays selected while the cursors stand on its edge and answer.
  p->responses->selectRow(1);
  emit p->responses->cellClicked(1, 0);
  settle();
  EXPECT_EQ(f.plot->linev1->value(), 1700000130);
  EXPECT_EQ(selected_row(), 1);
  f.signal_table->show_signal("IORSH_AI_02");  // no cursor moves
  settle();
  EXPECT_EQ(selected_row(), 1);

  // A cycle of the overlay clicked: the cursors are on that cycle, the row describes nothing.
  p->open_overlay();
  tracelens::OverlayWindow& o = *p->overlay;
  o.trigger->choose("IORSH_DO_017");
  o.show_in_main(1700000150);
  settle();
  EXPECT_EQ(selected_row(), -1);

  // The other way round: the cycle's curve and its listed line go when a row is clicked.
  QCPAbstractPlottable* cycle = nullptr;
  for (int i = 0; i < o.plot->plottableCount() && !cycle; ++i) {
    QVariant t = o.plot->plottable(i)->property("cycle_t");
    if (t.isValid() && t.toDouble() != 1700000110) cycle = o.plot->plottable(i);
  }
  ASSERT_TRUE(cycle);
  cycle->setSelection(QCPDataSelection(QCPDataRange(0, 1)));
  auto* listed = new QListWidgetItem("cycle");
  listed->setData(Qt::UserRole, cycle->property("cycle_t"));
  o.show_in_main(cycle->property("cycle_t").toDouble());
  o.outliers->addItem(listed);
  listed->setSelected(true);
  f.plot->set_current("IORSH_DI_012");  // the readout anew, no cursor moved
  settle();
  EXPECT_TRUE(cycle->selected());
  EXPECT_TRUE(listed->isSelected());
  p->responses->selectRow(0);
  emit p->responses->cellClicked(0, 0);
  settle();
  EXPECT_EQ(selected_row(), 0);
  EXPECT_FALSE(cycle->selected());
  EXPECT_FALSE(listed->isSelected());

  // Key 1 over the plot moves a cursor away from the row.
  const QRect plot_area = f.plot->w->axisRect()->rect();
  f.plot->mouse_pos = QPointF(plot_area.left() + plot_area.width() / 4, plot_area.center().y());
  QKeyEvent one(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, "1");
  f.on_key(&one);
  settle();
  EXPECT_EQ(selected_row(), -1);
}

namespace {

// Silo S1 doses onto the scale of Bin four times, 10 s each: 100 units at 10 a second with 5 in
// flight, except the third (20 units: a flow of 2) and the fourth (15 in flight).
const char* DOSING_RECORDING =
    R"({"type": "value_integer", "k": "IORSH_DO_001", "v": 0, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DO_020", "v": 0, "t": 1700000100}
{"type": "value_float", "k": "IORSH_AI_00", "v": 0.0, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 1, "t": 1700000110}
{"type": "value_float", "k": "IORSH_AI_00", "v": 100.0, "t": 1700000119}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 0, "t": 1700000120}
{"type": "value_float", "k": "IORSH_AI_00", "v": 105.0, "t": 1700000121}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 1, "t": 1700000130}
{"type": "value_float", "k": "IORSH_AI_00", "v": 205.0, "t": 1700000139}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 0, "t": 1700000140}
{"type": "value_float", "k": "IORSH_AI_00", "v": 210.0, "t": 1700000141}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 1, "t": 1700000150}
{"type": "value_float", "k": "IORSH_AI_00", "v": 230.0, "t": 1700000159}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 0, "t": 1700000160}
{"type": "value_float", "k": "IORSH_AI_00", "v": 235.0, "t": 1700000161}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 1, "t": 1700000170}
{"type": "value_float", "k": "IORSH_AI_00", "v": 335.0, "t": 1700000179}
{"type": "value_integer", "k": "IORSH_DO_001", "v": 0, "t": 1700000180}
{"type": "value_float", "k": "IORSH_AI_00", "v": 350.0, "t": 1700000181}
{"type": "value_integer", "k": "IORSH_DO_020", "v": 1, "t": 1700000190}
{"type": "value_integer", "k": "IORSH_DO_020", "v": 0, "t": 1700000195}
{"type": "value_float", "k": "IORSH_AI_00", "v": 0.0, "t": 1700000200}
)";

koralib::Map dosing_plant() {
  return koralib::Map{
      {"Scale", koralib::Map{{"_type", "Scale"}, {"sig", "IORSH_AI_00"}, {"tolerance", 2.0}}},
      {"Bin", koralib::Map{{"_type", "Bin"}, {"scale", "Scale"}, {"sig_open", "IORSH_DO_020"}}},
      {"S1", koralib::Map{{"_type", "Silo"}, {"sig_open", "IORSH_DO_001"}, {"sink", "Bin"}}}};
}

}  // namespace

TEST(DosingsPanel, RowsStandingOutSortingAndAClickToThePlot) {
  TempDir dir;
  write_file(dir / "signals.jsons", DOSING_RECORDING);
  MyFrame f({dir / "signals.jsons"}, {}, {}, {});
  f.plant_structure = dosing_plant;
  f.show();
  ASSERT_TRUE(load_and_wait(f));
  f.but_measure->setChecked(true);
  auto* p = f.panels;
  p->setCurrentIndex(2);
  QTableWidget* t = p->dosing_table;
  ASSERT_EQ(t->rowCount(), 4) << p->dosings_hint->text().toStdString();
  EXPECT_EQ(text(t, 0, 0), "S1");
  EXPECT_EQ(text(t, 0, 2), "10.0");
  EXPECT_EQ(text(t, 0, 4), "105.0");
  EXPECT_EQ(text(t, 0, 5), "5.0");
  EXPECT_EQ(text(t, 0, 6), "10.00");
  const QColor plain = t->item(0, 0)->background().color();
  EXPECT_TRUE(t->item(0, 0)->toolTip().isEmpty());
  EXPECT_NE(t->item(2, 0)->toolTip().indexOf("flow"), -1);
  EXPECT_NE(t->item(3, 0)->toolTip().indexOf("in flight"), -1);
  EXPECT_NE(t->item(2, 0)->background().color(), plain);
  EXPECT_NE(t->item(3, 5)->background().color(), plain);
  EXPECT_EQ(text(t, 2, 8), "flow");
  EXPECT_EQ(text(t, 3, 8), "in flight");

  // Sorted by flow as numbers: 2 before 10.
  t->sortItems(6, Qt::AscendingOrder);
  EXPECT_EQ(text(t, 0, 6), "2.00");
  // Its click: command and weight drawn, the dosing in view till after it settled, the cursors
  // at the opening and the cut.
  t->cellClicked(0, 3);
  EXPECT_TRUE(f.plot->_shown.count("IORSH_DO_001"));
  EXPECT_TRUE(f.plot->_shown.count("IORSH_AI_00"));
  EXPECT_TRUE(f.plot->linev1->shown() && f.plot->linev2->shown());
  EXPECT_EQ(f.plot->linev1->value(), 1700000150);
  EXPECT_EQ(f.plot->linev2->value(), 1700000160);
  EXPECT_TRUE(f.plot->w->xAxis->range().contains(1700000148.5));
  EXPECT_TRUE(f.plot->w->xAxis->range().contains(1700000163.5));

  // A structure that cannot be read: a line in the panel, no rows.
  f.plant_structure = []() -> koralib::Map { throw koralib::FormatError("no such file\nmore"); };
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_EQ(t->rowCount(), 0);
  EXPECT_NE(p->dosings_hint->text().indexOf("could not be read: no such file"), -1)
      << p->dosings_hint->text().toStdString();
  EXPECT_EQ(p->dosings_hint->text().indexOf("more"), -1);
}
