// The time axis: every tick's label drawn, at the window's sizes and in a picture's, in any
// time zone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <cmath>

#include "gui/my_frame.h"
#include "gui_testutil.h"
#include "testutil.h"

using guitest::load_and_wait;
using testutil::ScopedTz;
using testutil::TempDir;
using testutil::write_file;
using tracelens::MyFrame;

namespace {

// Four hours of one analog signal from 2024-03-12 12:00 UTC.
const double START = 1710244800;
const char* RECORDING = R"({"type": "value_float", "k": "IORSH_AI_02", "v": 10.0, "t": 1710244800}
{"type": "value_float", "k": "IORSH_AI_02", "v": 20.0, "t": 1710252000}
{"type": "value_float", "k": "IORSH_AI_02", "v": 15.0, "t": 1710259200}
)";

// The axis as drawn: the ticks' pixels, the axis' lower edge, the labels' slant.
struct Drawn {
  QSize size;
  std::vector<double> ticks;
  int bottom = 0;
  double rotation = 0;
};

Drawn drawn(QCustomPlot* w) {
  Drawn d{w->viewport().size(), {}, w->axisRect()->bottom(), w->xAxis->tickLabelRotation()};
  for (double t : w->xAxis->tickVector()) d.ticks.push_back(w->xAxis->coordToPixel(t));
  return d;
}

// Whether a tick's label is drawn: a label, flat and centred under its tick or slanted and
// ending at it, inks the corner just below and left of the tick, which no other label reaches.
bool labelled(const QImage& img, double x, int bottom) {
  int ink = 0;
  for (int px = static_cast<int>(x) - 30; px <= static_cast<int>(x) - 5; ++px)
    for (int py = bottom + 6; py <= bottom + 30; ++py)
      if (img.rect().contains(px, py) && qGray(img.pixel(px, py)) < 128) ++ink;
  return ink >= 15;
}

// Labels of neighbouring ticks clear each other: flat ones by their width, slanted ones by
// their height across the slant (two lines: the date above the time).
void expect_clear(const Drawn& d, const QFont& font) {
  QFontMetrics fm(font);
  const double width = fm.horizontalAdvance("0000-00-00 00:00:00.000") / 2.0;
  const double height = 2 * fm.height();
  for (size_t i = 1; i < d.ticks.size(); ++i) {
    double apart = d.ticks[i] - d.ticks[i - 1];
    if (d.rotation == 0)
      EXPECT_GE(apart, width) << "ticks " << i - 1 << " and " << i;
    else
      EXPECT_GE(apart * std::sin(std::abs(d.rotation) * M_PI / 180), height)
          << "ticks " << i - 1 << " and " << i;
  }
}

struct Loaded {
  explicit Loaded(QSize size) {
    write_file(dir / "signals.jsons", RECORDING);
    frame = std::make_unique<MyFrame>(std::vector<std::string>{dir / "signals.jsons"},
                                      tracelens::NameMap{}, tracelens::CoeffMap{},
                                      tracelens::OffsMap{});
    frame->resize(size);
    frame->show();
    EXPECT_TRUE(load_and_wait(*frame));
    frame->signal_table->show_signal("IORSH_AI_02");
  }
  QCustomPlot* plot() { return frame->plot->w; }
  TempDir dir;
  std::unique_ptr<MyFrame> frame;
};

}  // namespace

TEST(TimeAxis, EveryTickIsLabelledTheFirstIncluded) {
  struct View {
    const char* name;
    double from, to;
  } views[] = {
      {"the whole load", START, START + 4 * 3600},
      {"25 minutes", START + 3000, START + 4500},
      {"a minute and a half", START + 4000, START + 4090},
  };
  for (const char* tz : {"UTC", "Europe/Prague", "Asia/Kolkata"}) {
    ScopedTz zone(tz);
    for (QSize size : {QSize(900, 700), QSize(1600, 1000)}) {
      Loaded l(size);
      for (const auto& v : views) {
        SCOPED_TRACE(std::string(tz) + ", " + std::to_string(size.width()) + " wide, " + v.name);
        l.plot()->xAxis->setRange(v.from, v.to);
        l.plot()->replot();
        const Drawn d = drawn(l.plot());
        ASSERT_GE(d.ticks.size(), 3u);
        const QImage img = l.plot()->toPixmap().toImage();
        for (size_t i = 0; i < d.ticks.size(); ++i)
          EXPECT_TRUE(labelled(img, d.ticks[i], d.bottom)) << "tick " << i << " of " << d.ticks.size();
        expect_clear(d, l.plot()->xAxis->tickLabelFont());
      }
    }
  }
}

TEST(TimeAxis, APictureIsLaidOutForItsOwnSize) {
  ScopedTz zone("Europe/Prague");
  Loaded l(QSize(1600, 1000));
  l.plot()->replot();
  const Drawn before = drawn(l.plot());
  l.frame->but_export->click();
  tracelens::ExportDialog* d = l.frame->export_dialog;
  ASSERT_TRUE(d);
  d->as_picture->setChecked(true);
  for (QSize size : {QSize(800, 500), QSize(400, 300), QSize(2400, 900)}) {
    SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
    // What the picture is drawn with: the layout made at its own size.
    std::optional<Drawn> picture;
    auto seen = QObject::connect(l.plot(), &QCustomPlot::afterLayout, [&] {
      if (l.plot()->viewport().size() == size) picture = drawn(l.plot());
    });
    d->width->setValue(size.width());
    d->height->setValue(size.height());
    const std::string fn = l.dir / ("plot" + std::to_string(size.width()) + ".png");
    d->file->setText(QString::fromStdString(fn));
    QSignalSpy done(d, &tracelens::ExportDialog::done);
    d->but_export->click();
    QObject::disconnect(seen);
    ASSERT_EQ(done.count(), 1);
    ASSERT_TRUE(done.at(0).at(0).toBool()) << d->status->text().toStdString();
    ASSERT_TRUE(picture);
    ASSERT_GE(picture->ticks.size(), 2u);
    const QImage img(QString::fromStdString(fn));
    ASSERT_EQ(img.size(), size);
    for (size_t i = 0; i < picture->ticks.size(); ++i)
      EXPECT_TRUE(labelled(img, picture->ticks[i], picture->bottom)) << "tick " << i;
    expect_clear(*picture, l.plot()->xAxis->tickLabelFont());
  }
  // The window is laid out for itself again.
  l.plot()->replot();
  const Drawn after = drawn(l.plot());
  EXPECT_EQ(after.ticks, before.ticks);
  EXPECT_EQ(after.rotation, before.rotation);
}

TEST(TimeAxis, NoTimeIsLabelledBeforeALoad) {
  ScopedTz zone("UTC");
  TempDir dir;
  write_file(dir / "signals.jsons", RECORDING);
  MyFrame f({dir / "signals.jsons"}, {}, {}, {});
  f.show();
  QCustomPlot* w = f.plot->w;
  // The empty plot's few seconds of 1970 are no time of the recordings.
  w->replot();
  Drawn d = drawn(w);
  ASSERT_GE(d.ticks.size(), 1u);
  QImage img = w->toPixmap().toImage();
  for (size_t i = 0; i < d.ticks.size(); ++i)
    EXPECT_FALSE(labelled(img, d.ticks[i], d.bottom)) << "tick " << i;
  ASSERT_TRUE(load_and_wait(f));
  w->replot();
  d = drawn(w);
  ASSERT_GE(d.ticks.size(), 3u);
  img = w->toPixmap().toImage();
  for (size_t i = 0; i < d.ticks.size(); ++i)
    EXPECT_TRUE(labelled(img, d.ticks[i], d.bottom)) << "tick " << i;
  EXPECT_TRUE(w->xAxis->tickVectorLabels().front().startsWith("2024-03-12"));
}
