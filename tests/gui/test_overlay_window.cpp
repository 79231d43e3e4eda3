// The cycle overlay: cycles cut around a trigger's edges, the one that leaves the band listed,
// and a listed cycle shown in the main plot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <set>

#include "gui/measure_panels.h"
#include "gui/my_frame.h"
#include "gui/overlay_window.h"
#include "gui_testutil.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
using guitest::load_and_wait;
using tracelens::MyFrame;

namespace {

// The water valve opens at 110, 130, 150 and 170; its "closed" feedback drops 0.4 to 0.5 s after
// each opening, but 4 s after the third.
const char* RECORDING = R"({"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000110}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 1700000110.4}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000120}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000120.5}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000130}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 1700000130.5}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000140}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000140.5}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000150}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 1700000154}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000160}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000160.5}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000170}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 1700000170.4}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000180}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000180.5}
{"type": "value_float", "k": "IORSH_AI_02", "v": 10.0, "t": 1700000100}
)";

bool has(const QString& text, const char* part) { return text.indexOf(part) != -1; }

struct Loaded {
  explicit Loaded(const std::string& recording = RECORDING) {
    write_file(dir / "signals.jsons", recording);
    frame = std::make_unique<MyFrame>(std::vector<std::string>{dir / "signals.jsons"},
                                      tracelens::NameMap{}, tracelens::CoeffMap{},
                                      tracelens::OffsMap{});
    frame->show();
    EXPECT_TRUE(load_and_wait(*frame));
  }
  tracelens::OverlayWindow& open(const std::string& trigger) {
    frame->panels->open_overlay();
    frame->panels->overlay->trigger->choose(trigger);
    return *frame->panels->overlay;
  }
  TempDir dir;
  std::unique_ptr<MyFrame> frame;
};

QCheckBox* box_of(MyFrame& f, const std::string& var) {
  auto* t = f.signal_table->table;
  for (int r = 0; r < t->rowCount(); ++r)
    if (t->item(r, 1)->text().toStdString() == var)
      return qobject_cast<QCheckBox*>(t->cellWidget(r, 0));
  return nullptr;
}

// The pen of the cycles of a signal that stay in the band (drawn faint in its colour).
std::set<QRgb> cycle_colours(tracelens::OverlayWindow& o) {
  std::set<QRgb> out;
  for (int i = 0; i < o.plot->plottableCount(); ++i) {
    auto* p = o.plot->plottable(i);
    if (p->property("cycle_t").isValid() && p->pen().color().alpha() < 255)
      out.insert(p->pen().color().rgb());
  }
  return out;
}

}  // namespace

TEST(OverlayWindow, TheLateCycleLeavesTheBandAndShowsInTheMainPlot) {
  TempDir dir;
  write_file(dir / "signals.jsons", RECORDING);
  MyFrame f({dir / "signals.jsons"}, tracelens::NameMap{{"IORSH_DO_017", "WaterBin1.sig_open"}},
            tracelens::CoeffMap{}, tracelens::OffsMap{});
  f.show();
  ASSERT_TRUE(load_and_wait(f));
  f.panels->open_overlay();
  tracelens::OverlayWindow& o = *f.panels->overlay;
  EXPECT_TRUE(has(o.info->text(), "Choose the trigger")) << o.info->text().toStdString();

  // A filter that matches chooses its first match.
  o.trigger->filter->setText("sig_open");
  ASSERT_EQ(o.trigger->chosen(), std::optional<std::string>("IORSH_DO_017"));
  EXPECT_TRUE(has(o.info->text(), "Tick the signals")) << o.info->text().toStdString();

  o.before->setValue(1);
  o.after->setValue(8);
  o.distance->setValue(50);  // half the range of 0 and 1
  o.min_time->setValue(2);
  f.signal_table->show_signal("IORSH_DI_012");
  o.recompute();
  ASSERT_EQ(o.cut["IORSH_DI_012"].size(), 4u);
  EXPECT_EQ(o.outlying["IORSH_DI_012"], (std::vector<bool>{false, false, true, false}));
  ASSERT_EQ(o.outliers->count(), 1);
  EXPECT_TRUE(has(o.info->text(), "4 cycles of 1 signal; 1 outside the band"))
      << o.info->text().toStdString();

  // The listed cycle: the main plot shows its start with a time cursor on it.
  emit o.outliers->itemClicked(o.outliers->item(0));
  EXPECT_TRUE(f.plot->w->xAxis->range().contains(1700000150));
  EXPECT_FALSE(f.plot->w->xAxis->range().contains(1700000110));
  EXPECT_EQ(f.plot->linev1->value(), 1700000150);
  // The other time cursor marks the cycle's end, so the readout measures this cycle.
  EXPECT_TRUE(f.plot->linev2->shown());
  EXPECT_EQ(f.plot->linev2->value(), 1700000158);

  // Bad input: a window of no length, a trigger without edges.
  o.before->setValue(0);
  o.after->setValue(0);
  EXPECT_TRUE(has(o.info->text(), "no length")) << o.info->text().toStdString();
  o.after->setValue(8);
  o.trigger->choose("IORSH_AI_02");
  EXPECT_TRUE(has(o.info->text(), "no such edge")) << o.info->text().toStdString();
  EXPECT_EQ(o.plot->plottableCount(), 0);
}

TEST(OverlayWindow, FollowsTheTicksAndColoursOfTheMainWindowAndANewLoad) {
  Loaded l;
  MyFrame& f = *l.frame;
  f.signal_table->show_signal("IORSH_DI_012");
  f.signal_table->show_signal("IORSH_AI_02");
  tracelens::OverlayWindow& o = l.open("IORSH_DO_017");
  EXPECT_EQ(o.cut.size(), 2u);
  EXPECT_TRUE(has(o.info->text(), "4 cycles of 2 signals")) << o.info->text().toStdString();

  // Unticked in the table: its cycles, its median and its flags go at once.
  ASSERT_TRUE(box_of(f, "IORSH_AI_02"));
  box_of(f, "IORSH_AI_02")->setChecked(false);
  EXPECT_EQ(o.cut.size(), 1u);
  EXPECT_FALSE(o.cut.count("IORSH_AI_02"));
  EXPECT_FALSE(o.outlying.count("IORSH_AI_02"));
  EXPECT_TRUE(has(o.info->text(), "4 cycles of 1 signal;")) << o.info->text().toStdString();
  EXPECT_EQ(o.plot->plottableCount(), 4 + 1);  // the cycles and their median
  // Ticked again: back.
  box_of(f, "IORSH_AI_02")->setChecked(true);
  EXPECT_EQ(o.cut.size(), 2u);

  // Another colour in the main window: the cycles are drawn in it.
  const std::string before = f.plot->colors.at("IORSH_DI_012");
  f.on_cell_clicked(1, 0);  // rows in name order: IORSH_AI_02, IORSH_DI_012, IORSH_DO_017
  const std::string now = f.plot->colors.at("IORSH_DI_012");
  ASSERT_NE(now, before);
  box_of(f, "IORSH_AI_02")->setChecked(false);
  EXPECT_EQ(cycle_colours(o), (std::set<QRgb>{QColor(QString::fromStdString(now)).rgb()}));

  // A new load with a fifth opening: cut anew from the new series.
  write_file(l.dir / "signals.jsons",
             std::string(RECORDING) +
                 R"({"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000190}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 1700000190.4}
)");
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_EQ(o.cut.at("IORSH_DI_012").size(), 5u);
  EXPECT_TRUE(has(o.info->text(), "5 cycles of 1 signal;")) << o.info->text().toStdString();
}

TEST(OverlayWindow, TheWindowComesFromTheTriggersRhythmUnlessTheUserChoseOne) {
  Loaded l;
  MyFrame& f = *l.frame;
  f.signal_table->show_signal("IORSH_DI_012");
  // The valve opens every 20 s: the window ends just before the next opening.
  tracelens::OverlayWindow& o = l.open("IORSH_DO_017");
  EXPECT_DOUBLE_EQ(o.after->value(), 19.9);
  EXPECT_DOUBLE_EQ(o.before->value(), 2.0);
  EXPECT_TRUE(has(o.info->text(), "2.0 s before and 19.9 s after each edge"))
      << o.info->text().toStdString();
  for (const auto& c : o.cut.at("IORSH_DI_012")) EXPECT_LT(c.x.back(), 20);

  // The user's own window stays over a new load...
  o.after->setValue(8);
  EXPECT_FALSE(has(o.info->text(), "Window from")) << o.info->text().toStdString();
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_DOUBLE_EQ(o.after->value(), 8);
  // ...until another trigger or edge is chosen, which has a rhythm of its own.
  o.edge->setCurrentIndex(1);  // closing: at 120, 140, 160, 180
  EXPECT_DOUBLE_EQ(o.after->value(), 19.9);
  // A trigger without two edges has no rhythm: the window stays.
  o.after->setValue(30);
  o.trigger->choose("IORSH_AI_02");
  EXPECT_DOUBLE_EQ(o.after->value(), 30);
}

TEST(OverlayWindow, CyclesStopBeforeTheNextEdgeAndStayStaircases) {
  Loaded l;
  MyFrame& f = *l.frame;
  // The trigger itself ticked (a lane of its own) beside its feedback.
  f.signal_table->show_signal("IORSH_DO_017");
  f.signal_table->show_signal("IORSH_DI_012");
  tracelens::OverlayWindow& o = l.open("IORSH_DO_017");
  // Openings 20 s apart: a window of 20 s ends right at the next opening, one of 30 s past it.
  for (double after : {20.0, 30.0}) {
    SCOPED_TRACE(after);
    o.after->setValue(after);
    const auto& trig = o.cut.at("IORSH_DO_017");
    ASSERT_EQ(trig.size(), 4u);
    for (size_t i = 0; i + 1 < trig.size(); ++i) {
      // No cycle shows the next batch: the valve closed and stays closed to the end.
      EXPECT_LE(trig[i].x.back(), 20) << i;
      EXPECT_EQ(trig[i].y.back(), 0) << i;
      EXPECT_LE(o.cut.at("IORSH_DI_012")[i].x.back(), 20) << i;
    }
    // Every drawn cycle is a staircase: no line runs from one value to another over time.
    int graphs = 0;
    for (int i = 0; i < o.plot->plottableCount(); ++i) {
      auto* g = qobject_cast<QCPGraph*>(o.plot->plottable(i));
      if (!g || !g->property("cycle_t").isValid()) continue;
      ++graphs;
      for (int k = 1; k < g->data()->size(); ++k) {
        auto p = g->data()->at(k - 1), q = g->data()->at(k);
        EXPECT_TRUE(p->key == q->key || p->value == q->value)
            << "cycle " << g->property("cycle_t").toDouble() << ": (" << p->key << ", " << p->value
            << ") to (" << q->key << ", " << q->value << ")";
      }
    }
    EXPECT_EQ(graphs, 8);
    // Shown in the main window, the cycle ends where its trace ends.
    o.show_in_main(1700000130);
    EXPECT_EQ(f.plot->linev1->value(), 1700000130);
    EXPECT_EQ(f.plot->linev2->value(), 1700000150);
  }
}

TEST(OverlayWindow, SaysWhichSignalFlaggedACycleAndTheUserChoosesWhichMay) {
  TempDir dir;
  // Besides the late answer of the third opening, the scale refills during the fourth: its
  // own rhythm, no fault of the valve.
  write_file(dir / "signals.jsons",
             std::string(RECORDING) +
                 R"({"type": "value_float", "k": "IORSH_AI_01", "v": 0.0, "t": 1700000100}
{"type": "value_float", "k": "IORSH_AI_01", "v": 100.0, "t": 1700000172}
{"type": "value_float", "k": "IORSH_AI_01", "v": 0.0, "t": 1700000178}
)");
  MyFrame f({dir / "signals.jsons"}, tracelens::NameMap{{"IORSH_AI_01", "WaterScale1.sig"}},
            tracelens::CoeffMap{}, tracelens::OffsMap{});
  f.show();
  ASSERT_TRUE(load_and_wait(f));
  f.signal_table->show_signal("IORSH_DI_012");
  f.signal_table->show_signal("IORSH_AI_01");
  f.panels->open_overlay();
  tracelens::OverlayWindow& o = *f.panels->overlay;
  o.trigger->choose("IORSH_DO_017");
  o.before->setValue(1);
  o.after->setValue(8);
  o.distance->setValue(50);
  o.min_time->setValue(2);
  ASSERT_EQ(o.outliers->count(), 2);
  EXPECT_EQ(o.outlying.at("IORSH_AI_01"), (std::vector<bool>{false, false, false, true}));
  const QString text = o.info->text();
  EXPECT_TRUE(has(text, "2 outside the band")) << text.toStdString();
  EXPECT_TRUE(has(text, "IORSH_AI_01 (WaterScale1.sig) flags 1")) << text.toStdString();
  EXPECT_TRUE(has(text, "IORSH_DI_012 flags 1")) << text.toStdString();

  // Every shown signal may flag until the user says otherwise.
  ASSERT_EQ(o.flaggers->count(), 2);
  QListWidgetItem* scale = nullptr;
  for (int i = 0; i < o.flaggers->count(); ++i) {
    EXPECT_EQ(o.flaggers->item(i)->checkState(), Qt::Checked);
    if (o.flaggers->item(i)->data(Qt::UserRole).toString() == "IORSH_AI_01")
      scale = o.flaggers->item(i);
  }
  ASSERT_TRUE(scale);
  scale->setCheckState(Qt::Unchecked);
  ASSERT_EQ(o.outliers->count(), 1);
  EXPECT_TRUE(has(o.outliers->item(0)->text(), "IORSH_DI_012"));
  EXPECT_EQ(o.outlying.at("IORSH_AI_01"), (std::vector<bool>(4, false)));
  EXPECT_EQ(o.cut.at("IORSH_AI_01").size(), 4u);  // still drawn
  EXPECT_TRUE(has(o.info->text(), "1 outside the band")) << o.info->text().toStdString();
  EXPECT_TRUE(has(o.info->text(), "Never flagging: IORSH_AI_01")) << o.info->text().toStdString();
  // The choice holds while the window is cut anew.
  o.min_time->setValue(1);
  EXPECT_EQ(o.outliers->count(), 1);
  for (int i = 0; i < o.flaggers->count(); ++i)
    if (o.flaggers->item(i)->data(Qt::UserRole).toString() == "IORSH_AI_01") {
      EXPECT_EQ(o.flaggers->item(i)->checkState(), Qt::Unchecked);
    }
}
