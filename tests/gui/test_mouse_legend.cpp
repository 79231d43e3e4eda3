// The values at the mouse: the line and the box follow the mouse over the plot, list every
// shown signal with the value the statistics give at that time, say where there is none, and
// the key, the button and a layout file show and hide them.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>

#include "analysis/measure.h"
#include "gui/my_frame.h"
#include "gui_testutil.h"
#include "testutil.h"

using guitest::load_and_wait;
using testutil::TempDir;
using testutil::write_file;
using tracelens::MyFrame;

namespace {

// The first recording breaks off inside its last line (its series break at 118); the second
// goes on from 130.
const char* FIRST = R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_AI_02", "v": 100, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": 1700000110}
{"type": "value_float", "k": "IORSH_AI_02", "v": 123.4567, "t": 1700000115}
{"type": "value_integer", "k": "IORSH_AI_05", "v": 7, "t": 1700000118}
{"type": "value_inte)";
const char* SECOND = R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 1700000130}
{"type": "value_integer", "k": "IORSH_AI_02", "v": 50, "t": 1700000130}
{"type": "value_integer", "k": "IORSH_AI_05", "v": 9, "t": 1700000140}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 1700000150}
)";

struct Loaded {
  Loaded() {
    write_file(dir / "signals_1.jsons", FIRST);
    write_file(dir / "signals_2.jsons", SECOND);
    frame = std::make_unique<MyFrame>(
        std::vector<std::string>{dir / "signals_1.jsons", dir / "signals_2.jsons"},
        tracelens::NameMap{{"IORSH_DI_001", "Mixer1.sig_open"}, {"IORSH_AI_02", "WaterScale"}},
        tracelens::CoeffMap{{"IORSH_AI_02", 0.5}}, tracelens::OffsMap{{"IORSH_AI_02", 10}});
    frame->resize(1000, 700);
    frame->show();
    EXPECT_TRUE(load_and_wait(*frame));
    for (const char* var : {"IORSH_DI_001", "IORSH_AI_02", "IORSH_AI_02_recalc", "IORSH_AI_05"})
      frame->on_checkbox(var, 2);
    QCustomPlot* w = frame->plot->w;
    w->xAxis->setRange(1700000095, 1700000155);
    w->replot(QCustomPlot::rpImmediateRefresh);
  }
  // The mouse over the plot at time t, halfway up.
  void move_to(double t) {
    QCustomPlot* w = frame->plot->w;
    QMouseEvent e(QEvent::MouseMove,
                  QPointF(w->xAxis->coordToPixel(t), w->axisRect()->center().y()), Qt::NoButton,
                  Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }
  void key_v() {
    QKeyEvent e(QEvent::KeyPress, Qt::Key_V, Qt::NoModifier, "v");
    QApplication::sendEvent(frame->plot->w, &e);
  }
  TempDir dir;
  std::unique_ptr<MyFrame> frame;
};

std::map<std::string, std::string> shown_texts(const tracelens::MouseLegend& legend) {
  std::map<std::string, std::string> out;
  for (const auto& r : legend.rows()) out[r.var] = r.text;
  return out;
}

}  // namespace

TEST(MouseLegend, ValuesAtTheMouseAreTheStatisticsAtThatTime) {
  Loaded l;
  MyFrame& f = *l.frame;
  auto* legend = f.legend;
  ASSERT_FALSE(legend->enabled());
  l.move_to(1700000116);
  EXPECT_FALSE(legend->box->isVisible());  // off until asked for

  l.key_v();
  ASSERT_TRUE(legend->enabled());
  EXPECT_TRUE(f.layouts->current_layout().values_open);
  struct Case {
    double t;
    std::map<std::string, std::string> want;
  } cases[] = {
      // Before its first point a signal has no value.
      {1700000105,
       {{"IORSH_DI_001", "0"},
        {"IORSH_AI_02", "100.000"},
        {"IORSH_AI_02_recalc", "60.000"},
        {"IORSH_AI_05", "no value"}}},
      {1700000116.5,
       {{"IORSH_DI_001", "1"},
        {"IORSH_AI_02", "123.457"},
        {"IORSH_AI_02_recalc", "71.728"},
        {"IORSH_AI_05", "no value"}}},
      // Within the break of the damaged recording nothing is known.
      {1700000125,
       {{"IORSH_DI_001", "no value"},
        {"IORSH_AI_02", "no value"},
        {"IORSH_AI_02_recalc", "no value"},
        {"IORSH_AI_05", "no value"}}},
      {1700000145,
       {{"IORSH_DI_001", "0"},
        {"IORSH_AI_02", "50.000"},
        {"IORSH_AI_02_recalc", "35.000"},
        {"IORSH_AI_05", "9.000"}}},
  };
  const auto& series = f.loader->series;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    l.move_to(c.t);
    ASSERT_TRUE(legend->box->isVisible());
    ASSERT_TRUE(legend->line->isVisible());
    ASSERT_TRUE(legend->time());
    const double t = *legend->time();
    EXPECT_NEAR(t, c.t, 0.2);  // a pixel's worth
    EXPECT_EQ(legend->line->geometry().left(),
              static_cast<int>(std::lround(f.plot->w->xAxis->coordToPixel(t))));
    EXPECT_EQ(shown_texts(*legend), c.want);
    for (const auto& r : legend->rows()) {
      // What `koratool stats --from=T --to=T` gives as "at_from".
      auto st = tracelens::signal_stats({series.xdata.at(r.var), series.data.at(r.var)}, t, t);
      EXPECT_EQ(r.value, st ? st->at_from : std::nullopt) << r.var;
      EXPECT_NE(legend->box->text().indexOf(QString::fromStdString(r.text)), -1) << r.var;
    }
  }
  EXPECT_EQ(legend->rows()[0].symbolic, "WaterScale");
  EXPECT_EQ(legend->rows()[1].symbolic, "WaterScale (recalculated)");
  EXPECT_NE(legend->box->text().indexOf(f.plot->colors.at("IORSH_AI_05").c_str()), -1);

  // Unticked: no longer listed.
  f.on_checkbox("IORSH_AI_05", 0);
  EXPECT_EQ(shown_texts(*legend).count("IORSH_AI_05"), 0u);
  // Leaving the plot hides it; the button and the key turn it off.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(f.plot->w, &leave);
  EXPECT_FALSE(legend->box->isVisible());
  l.move_to(1700000145);
  EXPECT_TRUE(legend->box->isVisible());
  legend->button->click();
  EXPECT_FALSE(legend->box->isVisible());
  EXPECT_FALSE(legend->line->isVisible());
  legend->button->click();
  EXPECT_TRUE(legend->box->isVisible());
  l.key_v();
  EXPECT_FALSE(legend->enabled());
  EXPECT_FALSE(legend->box->isVisible());
}

TEST(MouseLegend, ALayoutKeepsTheChoice) {
  Loaded l;
  MyFrame& f = *l.frame;
  f.legend->set_enabled(true);
  const std::string fn = l.dir / "values.layout.json";
  f.layouts->ask_layout_file = [&](bool) -> std::optional<QString> {
    return QString::fromStdString(fn);
  };
  f.layouts->on_save_layout();
  f.legend->set_enabled(false);
  f.layouts->on_open_layout();
  EXPECT_TRUE(f.legend->enabled());
  f.legend->set_enabled(false);
  f.layouts->on_save_layout();
  f.legend->set_enabled(true);
  f.layouts->on_open_layout();
  EXPECT_FALSE(f.legend->enabled());
}
