// The cycle overlay: cycles cut around a trigger's edges, the one that leaves the band listed,
// and a listed cycle shown in the main plot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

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

  // Bad input: a window of no length, a trigger without edges.
  o.before->setValue(0);
  o.after->setValue(0);
  EXPECT_TRUE(has(o.info->text(), "no length")) << o.info->text().toStdString();
  o.after->setValue(8);
  o.trigger->choose("IORSH_AI_02");
  EXPECT_TRUE(has(o.info->text(), "no such edge")) << o.info->text().toStdString();
  EXPECT_EQ(o.plot->plottableCount(), 0);
}
