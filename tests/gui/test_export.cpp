// "export...": the ticked signals as CSV between the cursors or over the visible range, the
// plot as PNG, SVG and PDF, failures that leave no file, and Ctrl+C over the plot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTest>
#include <filesystem>

#include "core/plot_logic.h"
#include "gui/my_frame.h"
#include "gui_testutil.h"
#include "testutil.h"

using testutil::ScopedTz;
using testutil::TempDir;
using testutil::write_file;
using tracelens::ExportDialog;
using guitest::load_and_wait;
using tracelens::MyFrame;

namespace {

const char* RECORDING = R"({"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000100}
{"type": "value_float", "k": "IORSH_AI_02", "v": 10.5, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 1700000100}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000110}
{"type": "value_float", "k": "IORSH_AI_02", "v": 30.25, "t": 1700000115}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 1700000120}
{"type": "value_float", "k": "IORSH_AI_02", "v": 12, "t": 1700000130}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 1700000140}
)";

struct Loaded {
  Loaded() {
    write_file(dir / "signals.jsons", RECORDING);
    frame = std::make_unique<MyFrame>(std::vector<std::string>{dir / "signals.jsons"},
                                      tracelens::NameMap{}, tracelens::CoeffMap{},
                                      tracelens::OffsMap{});
    frame->show();
    EXPECT_TRUE(load_and_wait(*frame));
    frame->signal_table->show_signal("IORSH_DO_017");
    frame->signal_table->show_signal("IORSH_AI_02");
  }
  void place_time_cursors(double a, double b) {
    for (auto* l : {frame->plot->linev1, frame->plot->linev2}) l->add();
    frame->plot->linev1->setValue(a);
    frame->plot->linev2->setValue(b);
  }
  ExportDialog* open() {
    frame->but_export->click();
    return frame->export_dialog;
  }
  // Presses "export" and waits for the end; whether the export saved.
  bool run(ExportDialog* d) {
    QSignalSpy spy(d, &ExportDialog::done);
    d->but_export->click();
    if (spy.isEmpty() && !spy.wait(10000)) return false;
    return spy.takeFirst().at(0).toBool();
  }
  ScopedTz tz{"UTC"};
  TempDir dir;
  std::unique_ptr<MyFrame> frame;
};

std::vector<std::string> files_in(const TempDir& d) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ExportDialog, CsvBetweenTheCursorsElseTheVisibleRange) {
  Loaded l;
  l.place_time_cursors(1700000112, 1700000105.5);  // any order
  auto* d = l.open();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isVisible());
  EXPECT_TRUE(d->as_csv->isChecked());
  EXPECT_TRUE(d->csv_info->text().startsWith("2 ticked signals between the time cursors:"))
      << d->csv_info->text().toStdString();
  d->file->setText(QString::fromStdString(l.dir / "cursors"));  // the suffix is added
  ASSERT_TRUE(l.run(d)) << d->status->text().toStdString();
  EXPECT_EQ(testutil::read_file(l.dir / "cursors.csv"),
            "t,time,IORSH_AI_02,IORSH_DO_017\n"
            "1700000105.5,2023-11-14 22:15:05.500,10.5,0\n"
            "1700000110,2023-11-14 22:15:10.000,10.5,1\n");
  EXPECT_EQ(d->progress->value(), 100);
  EXPECT_TRUE(d->status->text().startsWith("saved to ")) << d->status->text().toStdString();

  // Without cursors: the visible time range, the values at its start in the first row.
  QTest::keyClick(l.frame->plot->w, Qt::Key_0);
  l.frame->plot->w->xAxis->setRange(1700000125, 1700000135);
  d->reject();
  d = l.open();
  EXPECT_TRUE(d->csv_info->text().startsWith("2 ticked signals over the visible time range:"));
  d->file->setText(QString::fromStdString(l.dir / "visible.csv"));
  ASSERT_TRUE(l.run(d)) << d->status->text().toStdString();
  EXPECT_EQ(testutil::read_file(l.dir / "visible.csv"),
            "t,time,IORSH_AI_02,IORSH_DO_017\n"
            "1700000125,2023-11-14 22:15:25.000,30.25,0\n"
            "1700000130,2023-11-14 22:15:30.000,12,0\n");
}

TEST(ExportDialog, NothingTickedAndUnwritableTargets) {
  Loaded l;
  l.frame->on_but_reset();  // unticks everything
  auto* d = l.open();
  EXPECT_FALSE(d->but_export->isEnabled());
  EXPECT_NE(d->csv_info->text().indexOf("tick the signals"), -1);
  // Pictures need no ticked signal.
  d->as_picture->setChecked(true);
  EXPECT_TRUE(d->but_export->isEnabled());
  EXPECT_TRUE(d->file->text().endsWith(".png"));

  l.frame->signal_table->show_signal("IORSH_DI_012");
  d->as_csv->setChecked(true);
  EXPECT_TRUE(d->file->text().endsWith(".csv"));
  // A folder that is not there: a clear message, and no file anywhere.
  std::string target = l.dir / "nowhere/out.csv";
  d->file->setText(QString::fromStdString(target));
  EXPECT_FALSE(l.run(d));
  EXPECT_EQ(d->status->text().toStdString(),
            "cannot write " + target + ": No such file or directory");
  d->as_picture->setChecked(true);
  std::string picture = l.dir / "nowhere/out.png";
  d->file->setText(QString::fromStdString(picture));
  EXPECT_FALSE(l.run(d));
  EXPECT_EQ(d->status->text().toStdString(),
            "cannot write " + picture + ": No such file or directory");
  // A target that is a folder: refused, the folder stays as it was.
  std::filesystem::create_directory(l.dir / "adir.png");
  d->file->setText(QString::fromStdString(l.dir / "adir.png"));
  EXPECT_FALSE(l.run(d));
  EXPECT_TRUE(d->status->text().startsWith("cannot write ")) << d->status->text().toStdString();
  EXPECT_TRUE(std::filesystem::is_empty(l.dir / "adir.png"));
  EXPECT_EQ(files_in(l.dir), (std::vector<std::string>{"adir.png", "signals.jsons"}));
  // The controls are usable again after a failure.
  EXPECT_TRUE(d->but_export->isEnabled());
  EXPECT_FALSE(d->but_cancel->isEnabled());
}

TEST(ExportDialog, PicturesAtTheChosenSize) {
  Loaded l;
  auto* d = l.open();
  d->as_picture->setChecked(true);
  d->width->setValue(640);
  d->height->setValue(480);
  for (const char* fmt : {"PNG", "SVG", "PDF"}) {
    SCOPED_TRACE(fmt);
    d->format->setCurrentText(fmt);
    std::string fn = l.dir / (std::string("plot.") + QString(fmt).toLower().toStdString());
    d->file->setText(QString::fromStdString(fn));
    ASSERT_TRUE(l.run(d)) << d->status->text().toStdString();
    std::string bytes = testutil::read_file(fn);
    if (std::string(fmt) == "PNG") {
      QImage img(QString::fromStdString(fn));
      EXPECT_EQ(img.size(), QSize(640, 480));
    } else if (std::string(fmt) == "PDF") {
      EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
      EXPECT_NE(bytes.find("%%EOF"), std::string::npos);
    } else {
      QSvgRenderer svg(QString::fromStdString(fn));
      EXPECT_TRUE(svg.isValid());
      EXPECT_EQ(svg.viewBox(), QRect(0, 0, 640, 480));
      // The traces are in it, not only the frame.
      EXPECT_NE(bytes.find("<polyline"), std::string::npos);
    }
  }
  // Only the pictures and the recording: no temporary file stays behind.
  EXPECT_EQ(files_in(l.dir),
            (std::vector<std::string>{"plot.pdf", "plot.png", "plot.svg", "signals.jsons"}));
}

TEST(MyFrame, CtrlCOverThePlotCopiesTheReadout) {
  Loaded l;
  QApplication::clipboard()->setText("before");
  // No cursors, no readout: the clipboard keeps what it held.
  QTest::keyClick(l.frame->plot->w, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  l.place_time_cursors(1700000110, 1700000112.5);
  QTest::keyClick(l.frame->plot->w, Qt::Key_C, Qt::ControlModifier);
  QString copied = QApplication::clipboard()->text();
  EXPECT_EQ(copied, l.frame->plot->cursor_info->text());
  EXPECT_TRUE(copied.startsWith("2023-11-14 22:15:10.000 - 2023-11-14 22:15:12.500 (+0:00:02.500)"))
      << copied.toStdString();
}

TEST(ExportDialog, ALoadThatEndsDuringAnExportWaitsForIt) {
  Loaded l;
  // A long series of its own, so that the export is likely still writing when the load ends.
  const size_t n = 400000;
  std::vector<double> x(n), y(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 1700000000 + 0.01 * static_cast<double>(i), y[i] = static_cast<double>(i % 10);
  l.frame->loader->series.xdata["big"] = x;
  l.frame->loader->series.data["big"] = y;
  l.frame->loader->series.vars_.insert("big");
  l.frame->on_but_reset();
  l.frame->signal_table->show_signal("big");
  l.frame->plot->w->xAxis->setRange(x.front(), x.back());  // no cursors: the visible range
  auto* d = l.open();
  d->file->setText(QString::fromStdString(l.dir / "big.csv"));
  QSignalSpy spy(d, &ExportDialog::done);
  d->but_export->click();
  EXPECT_TRUE(d->running());
  l.frame->on_but();  // a new load, without "big"
  ASSERT_TRUE(spy.wait(20000));
  EXPECT_TRUE(spy.takeFirst().at(0).toBool()) << d->status->text().toStdString();
  // The export read the series it started with, whole.
  std::string csv = testutil::read_file(l.dir / "big.csv");
  EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), 1 + n);
  EXPECT_NE(csv.find("\n1700003999.99,"), std::string::npos);
  // And the load was handed over once the export had ended.
  QElapsedTimer t;
  t.start();
  while ((l.frame->loader->future || l.frame->loader->_fill_it) && t.elapsed() < 10000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(l.frame->loader->future);
  EXPECT_EQ(l.frame->loader->series.xdata.count("big"), 0u);
  EXPECT_EQ(l.frame->loader->series.vars_.count("IORSH_DO_017"), 1u);
}

// Nothing is overwritten unasked, a file's name says what it holds, and each export's status is
// its own.
TEST(ExportDialog, AsksBeforeReplacingAndTheNameAgreesWithTheKind) {
  Loaded l;
  auto* d = l.open();
  std::vector<QString> asked;
  bool agree = false;
  d->ask_replace = [&](const QString& fn) {
    asked.push_back(fn);
    return agree;
  };
  const std::string kept = l.dir / "kept.csv";
  write_file(kept, "a colleague's table\n");
  d->file->setText(QString::fromStdString(kept));
  d->but_export->click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].toStdString(), kept);
  EXPECT_EQ(testutil::read_file(kept), "a colleague's table\n");
  EXPECT_EQ(d->status->text().toStdString(), "nothing exported: " + kept + " is kept as it was");
  agree = true;
  ASSERT_TRUE(l.run(d)) << d->status->text().toStdString();
  EXPECT_EQ(testutil::read_file(kept).substr(0, 2), "t,");

  // CSV under a picture's name is refused; a picture takes its format from its name.
  const std::string png = l.dir / "plot.png";
  d->file->setText(QString::fromStdString(png));
  d->but_export->click();
  EXPECT_TRUE(d->status->text().startsWith("plot.png is a name for a picture"))
      << d->status->text().toStdString();
  EXPECT_FALSE(std::filesystem::exists(png));
  d->as_picture->setChecked(true);
  d->format->setCurrentText("PNG");
  const std::string svg = l.dir / "plot.svg";
  d->file->setText(QString::fromStdString(svg));
  ASSERT_TRUE(l.run(d)) << d->status->text().toStdString();
  EXPECT_EQ(d->format->currentText(), "SVG");
  EXPECT_TRUE(QSvgRenderer(QString::fromStdString(svg)).isValid());
  d->file->setText(QString::fromStdString(l.dir / "table.csv"));
  d->but_export->click();
  EXPECT_TRUE(d->status->text().startsWith("table.csv is a name for text"));
  EXPECT_EQ(asked.size(), 2u);  // only the existing kept.csv was asked about

  // Opened again, the dialog shows nothing of the last export; a failure stands alone.
  d->file->setText(QString::fromStdString(svg));
  ASSERT_TRUE(l.run(d));
  EXPECT_EQ(d->progress->value(), 100);
  d->reject();
  d = l.open();
  EXPECT_EQ(d->status->text(), "");
  EXPECT_EQ(d->progress->value(), 0);
  d->as_csv->setChecked(true);
  d->file->setText(QString::fromStdString(l.dir / "nowhere/out.csv"));
  EXPECT_FALSE(l.run(d));
  EXPECT_TRUE(d->status->text().startsWith("cannot write "));
  EXPECT_NE(d->progress->value(), 100);
}
