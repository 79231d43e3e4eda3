// A load end to end through the window, and the plot: lanes, colours, cursors, readout.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QWheelEvent>
#include <filesystem>
#include <fstream>

#include "analysis/load_data.h"
#include "core/startup.h"
#include "gui/my_frame.h"
#include "gui_testutil.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
using guitest::load_and_wait;
using guitest::wait_idle;
using tracelens::MyFrame;

namespace {

// Shared fixture data. The value records run from 10 to 40 seconds past 1700000000, and the tests'
// bounds rest on that, not on the header's time or the footer's 99. Several tests edit this text
// by searching for exact pieces such as "v": 2.5, "avg": 100 or the start of the footer line, so
// its spacing and the order of its records matter as much as its values.
const char* RECORDING =
    R"({"type": "header", "t": 1700000000.0}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "v_prev": null, "t": 1700000010, "t_prev": null}
{"type": "value_integer", "k": "IORSH_DO_002", "v": 1, "v_prev": null, "t": 1700000011, "t_prev": null}
{"type": "range_integer", "k": "IORSH_AI_03", "min": 90, "max": 110, "avg": 100, "t": 1700000012, "t_prev": 1700000011}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 0, "t": 1700000020, "t_prev": 1700000010}
{"type": "value_integer", "k": "MEMSH_M_F10", "v": 1, "v_prev": null, "t": 1700000021, "t_prev": null}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 1, "t": 1700000030, "t_prev": 1700000020}
{"type": "value_float", "k": "IORSH_AI_04", "v": 2.5, "v_prev": null, "t": 1700000040, "t_prev": null}
{"type": "footer", "t": 1700000099.0}
)";

// Reads column 1, the signal's name, from top to bottom, so a comparison with the result checks
// the order of the rows as well as their content.
std::vector<std::string> rows(MyFrame& f) {
  std::vector<std::string> out;
  for (int r = 0; r < f.signal_table->table->rowCount(); ++r)
    out.push_back(f.signal_table->table->item(r, 1)->text().toStdString());
  return out;
}

// Gives the first row whose name matches exactly, or -1 if there is none. Rows are looked up by
// name because their numbers shift with the set of signals loaded.
int row_of(MyFrame& f, const std::string& var) {
  for (int r = 0; r < f.signal_table->table->rowCount(); ++r)
    if (f.signal_table->table->item(r, 1)->text().toStdString() == var) return r;
  return -1;
}

// Asks the drawn trace for its range, so a digital signal's result includes its lane's scale and
// offset, not the recorded 0 and 1. The signal must have been drawn before: at() throws for a name
// that has no entry in plots.
QCPRange value_range(MyFrame& f, const std::string& var) {
  bool ok = false;
  return f.plot->plots.at(var).item->getValueRange(ok);
}

// Writes the recording and shows a window that lists it, but loads nothing: a test calls
// load_and_wait itself, which lets some act on the window before the first load. IORSH_AI_03 alone
// has a calibration, so its average of 100 becomes 100 * 0.5 + 10 = 60.
struct Loaded {
  Loaded() {
    write_file(dir / "signals_1.jsons", RECORDING);
    frame = std::make_unique<MyFrame>(std::vector<std::string>{dir / "signals_1.jsons"},
                                      tracelens::NameMap{{"IORSH_AI_03", "Mixer1.sig_consistency"}},
                                      tracelens::CoeffMap{{"IORSH_AI_03", 0.5}},
                                      tracelens::OffsMap{{"IORSH_AI_03", 10}});
    frame->show();
  }
  // Declared before frame, so it is destroyed after it: the recording's directory outlives the
  // window that reads from it.
  TempDir dir;
  std::unique_ptr<MyFrame> frame;
};

}  // namespace

TEST(Load, EndToEndFromRecordingToRowsAndSeries) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  // The rows are sorted by name. The _recalc row comes from the calibration and not from the file,
  // so it exists for IORSH_AI_03 and for no other signal.
  EXPECT_EQ(rows(f), (std::vector<std::string>{"IORSH_AI_03", "IORSH_AI_03_recalc", "IORSH_AI_04",
                                               "IORSH_DI_001", "IORSH_DO_002", "MEMSH_M_F10"}));
  EXPECT_EQ(f.signal_table->table->item(0, 2)->text(), "Mixer1.sig_consistency");
  // Each record holds its value until the next one, which gives a pair of points per record: 10 to
  // 20, 20 to 30, and the last from 30 to 40, the end of the whole load. The doubled times are
  // what make the trace a step and not a slope.
  EXPECT_EQ(f.loader->series.xdata.at("IORSH_DI_001"),
            (std::vector<double>{1700000010, 1700000020, 1700000020, 1700000030, 1700000030,
                                 1700000040}));
  // One record at 12 gives two points, its own and the one that carries the value on to 40; both
  // hold 100 * 0.5 + 10 = 60.
  EXPECT_EQ(f.loader->series.data.at("IORSH_AI_03_recalc"), (std::vector<double>{60, 60}));
  ASSERT_TRUE(f.loader->series.bounds);
  // The bounds are the first and last value records, 10 and 40. The header at 0 and the footer at
  // 99 do not widen them.
  EXPECT_EQ(f.loader->series.bounds->first, 1700000010);
  EXPECT_EQ(f.loader->series.bounds->second, 1700000040);
  EXPECT_EQ(f.loader->progressbar->value(), 100);
  EXPECT_FALSE(f.plot->cur_var);  // nothing chosen since the load: the readout uses 1 and 0
  // The time cursors are bounded by the load now.
  EXPECT_EQ(f.plot->linev1->lo(), 1700000010);
  EXPECT_EQ(f.plot->linev2->hi(), 1700000040);
}

TEST(Load, SecondPressWhileLoadingAndRedrawAfterwards) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  // The second argument is Qt's check state as a number: 2 is Qt::Checked and 0 is Qt::Unchecked.
  f.on_checkbox("IORSH_DI_001", 2);
  f.on_checkbox("IORSH_AI_03", 2);
  // Taken as a copy, so that it still holds the colour from before the reload when the two are
  // compared below.
  std::string color = f.plot->colors.at("IORSH_AI_03");
  testutil::LogCapture log;
  // Nothing runs the event loop between the two presses, so the first load cannot be handed over
  // yet and the second press is sure to find its future.
  f.on_but();
  f.on_but();  // still loading: only logged
  bool saw = false;
  // The flag gathers over the whole log, since the load writes lines of its own and the position
  // of this one is not fixed.
  for (const auto& line : log.lines()) saw |= line == "DEBUG: future exists";
  EXPECT_TRUE(saw);
  ASSERT_TRUE(wait_idle(f));
  // Shown signals come back ticked, drawn once, in their colour and lane.
  EXPECT_EQ(f.plot->w->plottableCount(), 2);
  EXPECT_EQ(f.plot->colors.at("IORSH_AI_03"), color);
  // The tick box is the cell widget of column 0, so the row is looked up anew after the reload and
  // the state is read from the widget now in the table.
  EXPECT_TRUE(
      qobject_cast<QCheckBox*>(f.signal_table->table->cellWidget(row_of(f, "IORSH_AI_03"), 0))
          ->isChecked());
}

TEST(Load, FailureIsShownAndTheWindowStaysReady) {
  TempDir d;
  write_file(d / "good.jsons", RECORDING);
  // A damaged recording is no failure (it is read up to its damage); one that cannot be
  // opened, or of an unknown kind, is.
  write_file(d / "a.txt", "");
  // Each case has its own window and its own log capture, so neither a message nor a log line of
  // the first can satisfy the checks of the second.
  for (const auto& fn : {d / "missing.jsons", d / "a.txt"}) {
    MyFrame f({fn}, {}, {}, {});
    testutil::LogCapture log;
    f.on_but();
    ASSERT_TRUE(wait_idle(f)) << fn;
    // The button's text and the empty future together show that the window is ready for another
    // load after the failure.
    EXPECT_EQ(f.loader->but->text(), "load") << fn;
    EXPECT_FALSE(f.loader->future);
    // Looks for the bare file name, the part after the last slash, so the check does not depend on
    // how the message writes the directory.
    EXPECT_NE(f.loader->load_error.toStdString().find(fn.substr(fn.rfind('/') + 1)),
              std::string::npos)
        << f.loader->load_error.toStdString();
    EXPECT_NE(f.signal_table->var_info->text().indexOf("load failed"), -1);
    bool logged = false;
    // rfind with position 0 can match at the start of the line alone, so this is a test for a
    // prefix; what follows the prefix differs between the two files.
    for (const auto& line : log.lines()) logged |= line.rfind("ERROR: load failed: ", 0) == 0;
    EXPECT_TRUE(logged);
  }
  // A good load afterwards clears the message's cause.
  MyFrame g({d / "good.jsons"}, {}, {}, {});
  ASSERT_TRUE(load_and_wait(g));
  EXPECT_TRUE(g.loader->load_error.isEmpty());
}

TEST(Load, NothingSelectedDoesNothing) {
  MyFrame f({}, {}, {}, {});
  testutil::LogCapture log;
  f.on_but();
  // Compares the whole log, so a press with nothing selected must leave this one line and no trace
  // of a load begun.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO: no files selected, doing nothing"});
  EXPECT_EQ(f.loader->but->text(), "load");
  EXPECT_NE(f.signal_table->var_info->text().indexOf("no recordings found"), -1);
  TempDir d;
  write_file(d / "a.jsons", RECORDING);
  MyFrame g({d / "a.jsons"}, {}, {}, {});
  // A new window starts with its recordings selected, as the other tests rely on when they load at
  // once. The selection has to be cleared to tell an empty selection from an empty list, which has
  // a message of its own above.
  g.loader->filelist->clearSelection();
  g.on_but();
  EXPECT_NE(g.signal_table->var_info->text().indexOf("no recordings selected"), -1);
}

TEST(Plot, DigitalLanesAndTheirRelease) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  f.on_checkbox("IORSH_DI_001", 2);
  f.on_checkbox("IORSH_DO_002", 2);
  // A digital value is drawn at value * 400 + lane * 500. IORSH_DI_001 takes lane 0 and has both
  // values, so it spans 0 to 400.
  EXPECT_EQ(value_range(f, "IORSH_DI_001").lower, 0);
  EXPECT_EQ(value_range(f, "IORSH_DI_001").upper, 400);
  EXPECT_EQ(value_range(f, "IORSH_DO_002").lower, 900);  // 1 * 400 + 1 * 500
  // The untick gives lane 0 back while IORSH_DO_002 keeps lane 1. The next digital signal ticked
  // takes the lowest free lane, and a signal that returns does not get its old one: with 0 and 1
  // taken, IORSH_DI_001 ends up in lane 2.
  f.on_checkbox("IORSH_DI_001", 0);
  f.on_checkbox("MEMSH_M_F10", 2);
  EXPECT_EQ(f.plot->_shown_digitals.at("MEMSH_M_F10"), 0);  // the freed lowest lane
  f.on_checkbox("IORSH_DI_001", 2);
  EXPECT_EQ(f.plot->_shown_digitals.at("IORSH_DI_001"), 2);
  // Analog traces keep their values and their trace object across untick/tick.
  f.on_checkbox("IORSH_AI_03", 2);
  // An analog trace has no lane: its lower end is the recorded average of 100 itself, without
  // scale or offset.
  EXPECT_EQ(value_range(f, "IORSH_AI_03").lower, 100);
  // Kept as a bare address to compare identity: the same container after untick and tick means
  // that the points were not built a second time.
  auto* before = f.plot->plots.at("IORSH_AI_03").points.get();
  f.on_checkbox("IORSH_AI_03", 0);
  f.on_checkbox("IORSH_AI_03", 2);
  EXPECT_EQ(f.plot->plots.at("IORSH_AI_03").points.get(), before);
  // Three digital signals and one analog are shown at this point. A fifth plottable would mean
  // that a tick had added a trace without the earlier one being removed.
  EXPECT_EQ(f.plot->w->plottableCount(), 4);
}

TEST(Plot, ColourChangeOnlyOnAShownSignalsColourCell) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  int r = row_of(f, "IORSH_AI_04");
  f.on_cell_clicked(r, 0);  // not shown: nothing
  // A signal gets its colour at its first tick, so no entry may exist yet, not even after a click
  // on its cell.
  EXPECT_FALSE(f.plot->colors.count("IORSH_AI_04"));
  f.on_checkbox("IORSH_AI_04", 2);
  std::string old = f.plot->colors.at("IORSH_AI_04");
  size_t pool = f.plot->color_pool.size();
  f.on_cell_clicked(r, 1);  // name column: nothing
  EXPECT_EQ(f.plot->colors.at("IORSH_AI_04"), old);
  f.on_cell_clicked(r, 0);
  std::string neu = f.plot->colors.at("IORSH_AI_04");
  EXPECT_NE(neu, old);
  // A colour change is an exchange: one colour leaves the pool and the old one goes in at the
  // back. The size stays the same, and the colour just given up is not the next in line to be
  // handed out again, provided the pool holds others.
  EXPECT_EQ(f.plot->color_pool.size(), pool);
  EXPECT_EQ(f.plot->color_pool.back(), old);
  // The colour is kept in three places that must agree: the colors map, the background of the
  // table cell and the pen of the trace.
  EXPECT_EQ(f.signal_table->table->item(r, 0)->background().color(),
            QColor(QString::fromStdString(neu)));
  EXPECT_EQ(f.plot->plots.at("IORSH_AI_04").item->pen().color(),
            QColor(QString::fromStdString(neu)));
  EXPECT_EQ(f.plot->w->plottableCount(), 1);
}

TEST(Plot, CursorKeysAndReadout) {
  // The readout prints local time, so the zone is fixed to compare whole strings. The C library
  // takes up the changed variable at tzset, which is why it follows both the setting and the
  // removal at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  Loaded l;
  MyFrame& f = *l.frame;
  // Before any load the time cursors stay within 1 to 2, and the keys do no harm.
  QKeyEvent zero(QEvent::KeyPress, Qt::Key_0, Qt::NoModifier, "0");
  f.on_key(&zero);
  QKeyEvent one(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, "1");
  f.on_key(&one);
  EXPECT_GE(f.plot->linev2->value(), 1);
  EXPECT_LE(f.plot->linev2->value(), 2);
  ASSERT_TRUE(load_and_wait(f));
  // The current row decides which calibration the values in angle brackets use; here it is coeff
  // 0.5 and offset 10.
  f.signal_table->table->setCurrentCell(row_of(f, "IORSH_AI_03"), 1);
  for (auto* line : {f.plot->linev1, f.plot->linev2, f.plot->lineh1, f.plot->lineh2}) line->add();
  f.plot->linev1->setValue(1700000010);
  f.plot->linev2->setValue(1700000012.5);
  f.plot->lineh1->setValue(30);
  f.plot->lineh2->setValue(10);
  // The time cursors are 2.5 s apart, so f = 1 / 2.5 = 0.4 Hz. The values go from 10 to 30
  // although lineh1 holds the 30. Recalculated, 10 gives 10 * 0.5 + 10 = 15 and 30 gives 25, so
  // the differences are 20 and 10 and the rates 20 / 2.5 = 8 and 10 / 2.5 = 4.
  EXPECT_EQ(f.plot->cursor_info->text().toStdString(),
            "2023-11-14 22:13:30.000 - 2023-11-14 22:13:32.500 (+0:00:02.500) f=0.400Hz\n"
            "10.000<15.000> - 30.000<25.000> (+20.000<10.000>) rate=8.000<4.000>/s");
  // "1" moves the older time cursor to the newer one and the newer one to the mouse.
  f.plot->w->xAxis->setRange(1700000000, 1700000100);
  f.plot->w->replot();
  // The key handler places the cursor from the stored mouse position, so the test sets that
  // position and needs no real pointer. The range is set and the plot redrawn first, because
  // coordToPixel converts with the current axis.
  f.plot->mouse_pos = QPointF(f.plot->w->xAxis->coordToPixel(1700000020), 50);
  f.on_key(&one);
  EXPECT_EQ(f.plot->linev1->value(), 1700000012.5);
  // The time has gone to a pixel position and back, so it is compared with a tolerance. linev1
  // took over a stored value and is compared exactly.
  EXPECT_NEAR(f.plot->linev2->value(), 1700000020, 0.5);
  EXPECT_TRUE(f.plot->linev1->shown());
  EXPECT_TRUE(f.plot->linev2->shown());
  EXPECT_EQ(f.plot->lineh1->value(), 30);  // "1" leaves the value cursors alone
  // Cursors stay within their bounds.
  f.plot->linev2->setValue(1800000000);
  // The upper bound set by the load is the last record's time, so 1800000000 is cut back to
  // 1700000040.
  EXPECT_EQ(f.plot->linev2->value(), 1700000040);
  f.on_key(&zero);
  // The cursors are items of the plot, so a count of zero shows that "0" took them out and did not
  // merely hide them.
  EXPECT_EQ(f.plot->w->itemCount(), 0);
  unsetenv("TZ");
  tzset();
}

TEST(Load, CloseWhileLoadingExitsCleanly) {
  TempDir d;
  std::string big;
  // Many records, so that the worker still has reading to do when the window is closed right after
  // the press. They are spread over seven signals with values that alternate between 0 and 1.
  for (int i = 0; i < 200000; ++i)
    big += "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_00" + std::to_string(i % 7) +
           "\", \"v\": " + std::to_string(i % 2) + ", \"t\": " + std::to_string(1700000000 + i) +
           "}\n";
  write_file(d / "big.jsons", big);
  auto f = std::make_unique<MyFrame>(std::vector<std::string>{d / "big.jsons"},
                                     tracelens::NameMap{}, tracelens::CoeffMap{},
                                     tracelens::OffsMap{});
  f->show();
  f->on_but();
  f->close();  // stops the worker and waits for it
  // Checked straight after close() returns, with no waiting in between, so it holds because close
  // itself waited for the worker thread.
  EXPECT_EQ(f->loader->executor->activeThreadCount(), 0);
  // Destroys the window here, inside the test and before the directory d, so a fault in the
  // teardown after an interrupted load shows up in this test.
  f.reset();
}

namespace {

// Replaces the loaded recording's content, for a second load of the same file.
void rewrite(Loaded& l, const std::string& from, const std::string& to) {
  std::string text = testutil::read_file(l.dir / "signals_1.jsons");
  // Changes the first occurrence of from, which must be in the file: if find fails it returns
  // npos, and replace throws std::out_of_range for it.
  text.replace(text.find(from), from.size(), to);
  write_file(l.dir / "signals_1.jsons", text);
}

bool checked(MyFrame& f, const std::string& var) {
  // A signal without a row counts as not ticked; the test on r keeps the -1 of row_of away from
  // cellWidget.
  int r = row_of(f, var);
  return r >= 0 && qobject_cast<QCheckBox*>(f.signal_table->table->cellWidget(r, 0))->isChecked();
}

}  // namespace

TEST(Load, TicksAndColourChangesDuringALoadAreDrawnFromTheNewSeries) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  f.on_checkbox("IORSH_AI_03", 2);
  // Both values are changed in the file, so what is drawn later tells which series it came from:
  // 2.5 and 100 are the old load, 7.5 and 200 the new one.
  rewrite(l, "\"v\": 2.5", "\"v\": 7.5");
  rewrite(l, "\"avg\": 100", "\"avg\": 200");
  f.on_but();
  ASSERT_TRUE(f.loader->future);  // the hand-off needs the event loop: still loading here
  // Both actions fall into the running load. One ticks a signal that was not shown, the other
  // recolours a shown one, so the end of the load has to go by the ticks and colours as they are
  // then, not as they were at the press.
  f.on_checkbox("IORSH_AI_04", 2);
  f.on_cell_clicked(row_of(f, "IORSH_AI_03"), 0);
  std::string colour = f.plot->colors.at("IORSH_AI_03");
  ASSERT_TRUE(wait_idle(f));
  EXPECT_EQ(value_range(f, "IORSH_AI_04").lower, 7.5);
  EXPECT_EQ(value_range(f, "IORSH_AI_03").lower, 200);
  EXPECT_EQ(f.plot->plots.at("IORSH_AI_03").item->pen().color(),
            QColor(QString::fromStdString(colour)));
  EXPECT_TRUE(checked(f, "IORSH_AI_04"));
  // One trace per ticked signal: the tick made during the load must not leave a trace from the old
  // series beside the new one.
  EXPECT_EQ(f.plot->w->plottableCount(), 2);
}

TEST(Readout, FollowsTheCurrentSignalAndGoesWithTheCursors) {
  setenv("TZ", "UTC", 1);
  tzset();
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  for (auto* line : {f.plot->linev1, f.plot->linev2, f.plot->lineh1, f.plot->lineh2}) line->add();
  f.plot->linev1->setValue(1700000010);
  f.plot->linev2->setValue(1700000012.5);
  f.plot->lineh1->setValue(30);
  f.plot->lineh2->setValue(10);
  // Cuts off the time line and keeps the values. Without a line break indexOf gives -1, so mid
  // starts at 0 and the whole text comes back, which then shows up in the failed comparison.
  auto second_line = [&] {
    QString t = f.plot->cursor_info->text();
    return t.mid(t.indexOf('\n') + 1).toStdString();
  };
  // No row has been chosen since the load, so coeff 1 and offset 0 apply and the values in angle
  // brackets equal the raw ones.
  EXPECT_EQ(second_line(), "10.000<10.000> - 30.000<30.000> (+20.000<20.000>) rate=8.000<8.000>/s");
  // Choosing a row recomputes at once, with the calibration the information line shows.
  f.signal_table->table->setCurrentCell(row_of(f, "IORSH_AI_03"), 1);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("coeff 0.5, offset 10"), -1);
  EXPECT_EQ(second_line(), "10.000<15.000> - 30.000<25.000> (+20.000<10.000>) rate=8.000<4.000>/s");
  f.signal_table->table->setCurrentCell(row_of(f, "IORSH_AI_04"), 1);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("coeff 1, offset 0"), -1);
  EXPECT_EQ(second_line(), "10.000<10.000> - 30.000<30.000> (+20.000<20.000>) rate=8.000<8.000>/s");
  // "0" removes the cursors and with them the readout.
  QKeyEvent zero(QEvent::KeyPress, Qt::Key_0, Qt::NoModifier, "0");
  f.on_key(&zero);
  EXPECT_TRUE(f.plot->cursor_info->text().isEmpty());
  // A new load or "reset": neither the readout nor the information line outlives them.
  for (auto* line : {f.plot->linev1, f.plot->linev2}) line->add();
  f.plot->linev1->setValue(1700000011);
  f.signal_table->table->setCurrentCell(row_of(f, "IORSH_AI_03"), 1);
  // Makes sure that there is a readout to lose; without this the checks for an empty text after
  // the load would prove nothing.
  ASSERT_FALSE(f.plot->cursor_info->text().isEmpty());
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_TRUE(f.plot->cursor_info->text().isEmpty());
  EXPECT_TRUE(f.signal_table->var_info->text().isEmpty());
  // The load drops the current signal as well, so the next readout starts from coeff 1 and offset
  // 0 until a row is chosen again.
  EXPECT_FALSE(f.plot->cur_var);
  for (auto* line : {f.plot->linev1, f.plot->linev2}) line->add();
  f.plot->linev1->setValue(1700000011);
  f.on_but_reset();
  EXPECT_TRUE(f.plot->cursor_info->text().isEmpty());
  unsetenv("TZ");
  tzset();
}

TEST(Plot, AutozoomFitsTheFiniteValues) {
  TempDir d;
  write_file(d / "inf.jsons",
             R"({"type": "value_float", "k": "IORSH_AI_05", "v": 1.0, "t": 1700000010}
{"type": "value_float", "k": "IORSH_AI_05", "v": Infinity, "t": 1700000020}
{"type": "value_float", "k": "IORSH_AI_05", "v": -3.0, "t": 1700000030}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": 1700000040}
)");
  MyFrame f({d / "inf.jsons"}, {}, {}, {});
  f.show();
  ASSERT_TRUE(load_and_wait(f));
  f.on_checkbox("IORSH_AI_05", 2);
  f.on_checkbox("IORSH_DI_001", 2);
  // Moves the view far away from the data, so that the ranges checked below can come from autozoom
  // alone and not from the fit made by the ticks.
  f.plot->w->xAxis->setRange(0, 5);
  f.plot->w->yAxis->setRange(0, 5);
  f.on_but_autozoom();
  QCPRange y = f.plot->w->yAxis->range();
  // The trace holds an infinite value between 1 and -3. If it entered the fit, the upper end would
  // be infinite and the axis of no use.
  EXPECT_TRUE(std::isfinite(y.lower) && std::isfinite(y.upper));
  EXPECT_LE(y.lower, -3);
  EXPECT_GE(y.upper, 400);  // the lane runs to 400
  // The finite data runs from -3 to 400, as the digital signal stands at 1 in lane 0. The fit may
  // add a margin, but must stay below 500, where the next lane would begin.
  EXPECT_LT(y.upper, 500);
  EXPECT_LE(f.plot->w->xAxis->range().lower, 1700000010);
  EXPECT_GE(f.plot->w->xAxis->range().upper, 1700000040);
}

TEST(Load, SelectionIsTakenInTheListsOrder) {
  TempDir d;
  write_file(d / "signals_01.jsons",
             "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": 1, \"t\": 1700000010}\n");
  write_file(d / "signals_02.jsons",
             "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_002\", \"v\": 1, \"t\": 1700000020}\n");
  write_file(d / "signals_03.jsons",
             "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_003\", \"v\": 1, \"t\": 1700000030}\n");
  MyFrame f({d / "signals_01.jsons", d / "signals_02.jsons", d / "signals_03.jsons"}, {}, {}, {});
  f.show();
  // Click file 03, then Ctrl+click file 01.
  f.loader->filelist->clearSelection();
  // Item rectangles are in the coordinates of the list's viewport, so the clicks go to the
  // viewport and not to the list. The window is shown beforehand so that the list has a layout to
  // click on.
  QRect r3 = f.loader->filelist->visualItemRect(f.loader->filelist->item(2));
  QRect r1 = f.loader->filelist->visualItemRect(f.loader->filelist->item(0));
  QTest::mouseClick(f.loader->filelist->viewport(), Qt::LeftButton, Qt::NoModifier, r3.center());
  QTest::mouseClick(f.loader->filelist->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    r1.center());
  ASSERT_EQ(f.loader->filelist->selectedItems().size(), 2);
  ASSERT_TRUE(load_and_wait(f));
  // The file between the two clicked ones must stay out: Ctrl+click adds a single item, and its
  // signal IORSH_DI_002 is absent from the result.
  EXPECT_EQ(f.loader->series.vars_, (std::set<std::string>{"IORSH_DI_001", "IORSH_DI_003"}));
  ASSERT_TRUE(f.loader->series.bounds);
  // File 01 was clicked last, yet the data starts with its record at 10 and not with file 03's at
  // 30.
  EXPECT_EQ(f.loader->series.bounds->first, 1700000010);
}

// Two folders of one directory whose list shows the later recording first: both are loaded,
// from the earlier one's first record on.
TEST(Load, EveryRecordingSelectedIsShownWhateverTheListsOrder) {
  TempDir d;
  std::filesystem::create_directories(d / "a");
  std::filesystem::create_directories(d / "b");
  // Folder a holds the later time, 1796900000 against 1793500000 in folder b, so order by path and
  // order by time disagree. Had the first file in the list set the start, the record in b would
  // lie before it.
  write_file(
      d / "a/signals_20261210.jsons",
      "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": 1, \"t\": 1796900000}\n");
  write_file(
      d / "b/signals_20261101.jsons",
      "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_002\", \"v\": 1, \"t\": 1793500000}\n");
  MyFrame f(tracelens::assemble_fns({d.str()}), {}, {}, {});
  f.show();
  ASSERT_EQ(f.loader->filelist->count(), 2);
  f.loader->filelist->selectAll();
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_EQ(f.loader->series.vars_, (std::set<std::string>{"IORSH_DI_001", "IORSH_DI_002"}));
  ASSERT_TRUE(f.loader->series.bounds);
  EXPECT_EQ(f.loader->series.bounds->first, 1793500000);
  EXPECT_EQ(f.loader->series.bounds->second, 1796900000);
}

TEST(Load, AfterAFailureThePreviousDataIsShownAgain) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  f.on_checkbox("IORSH_AI_03", 2);
  f.on_checkbox("IORSH_DI_001", 2);
  // Kept so that the same recording can be put back at the end for the good load in the same
  // window.
  std::string good = testutil::read_file(l.dir / "signals_1.jsons");
  std::filesystem::remove(l.dir / "signals_1.jsons");  // gone since it was listed
  f.on_but();
  ASSERT_TRUE(wait_idle(f));
  EXPECT_FALSE(f.loader->load_error.isEmpty());
  // The previous series are still the data, and what is ticked is drawn from them.
  EXPECT_EQ(f.loader->series.data.at("IORSH_AI_03").front(), 100);
  EXPECT_TRUE(checked(f, "IORSH_AI_03"));
  // The traces are drawn again from the kept series after the failure, one for each of the two
  // ticked signals.
  EXPECT_EQ(f.plot->w->plottableCount(), 2);
  EXPECT_EQ(value_range(f, "IORSH_AI_03").lower, 100);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("load failed"), -1);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("the previous data is shown"), -1);
  // Lets the event loop run long enough for the window's timer to fire, since a late tick could
  // set the bar again after the failure. It must stay at 0 and not return to the 100 of the
  // earlier load, although that load's data is back on show.
  QApplication::processEvents(QEventLoop::AllEvents, 150);
  QTest::qWait(150);  // a timer tick
  EXPECT_EQ(f.loader->progressbar->value(), 0);
  // A good load clears the message.
  write_file(l.dir / "signals_1.jsons", good);
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_TRUE(f.loader->load_error.isEmpty());
  EXPECT_EQ(f.signal_table->var_info->text().indexOf("load failed"), -1);
  EXPECT_EQ(f.loader->progressbar->value(), 100);
}

TEST(Load, RecordingsThatStartAfterThePresentReadNothing) {
  TempDir d;
  // 4102444800 is the start of the year 2100 in UTC, so the recording lies ahead of the clock
  // whenever the test runs.
  write_file(d / "ahead.jsons",
             "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": 1, \"t\": 4102444800}\n");
  MyFrame f({d / "ahead.jsons"}, {}, {}, {});
  f.show();
  ASSERT_TRUE(load_and_wait(f));
  // Having nothing to read is no failure: the load ends without an error and with an empty set of
  // signals, and the information line gives the reason.
  EXPECT_TRUE(f.loader->load_error.isEmpty()) << f.loader->load_error.toStdString();
  EXPECT_TRUE(f.loader->series.vars_.empty());
  EXPECT_NE(f.signal_table->var_info->text().indexOf("start after the present time"), -1)
      << f.signal_table->var_info->text().toStdString();
}

TEST(Load, TheViewAfterALoadShowsTheSpanAndEveryShownTrace) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  // The three signals cover the cases the view must include: lane 0 from 0 to 400, lane 1 with its
  // top at 900, and an analog trace at 60 between them.
  f.on_checkbox("IORSH_DI_001", 2);
  f.on_checkbox("IORSH_DO_002", 2);
  f.on_checkbox("IORSH_AI_03_recalc", 2);
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_EQ(f.plot->w->plottableCount(), 3);
  QCPRange x = f.plot->w->xAxis->range(), y = f.plot->w->yAxis->range();
  // The time axis fits the bounds exactly, while the value axis may have a margin and is therefore
  // checked by inequalities.
  EXPECT_DOUBLE_EQ(x.lower, 1700000010);
  EXPECT_DOUBLE_EQ(x.upper, 1700000040);
  EXPECT_LE(y.lower, 0);    // the first lane
  EXPECT_GE(y.upper, 900);  // the second lane's top
  EXPECT_TRUE(y.contains(60));
}

TEST(Plot, TheBoxTicksAndTheCellBesideItChangesTheColour) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  // Lets the pending layout work run, so that the box has its final size before positions inside
  // it are worked out.
  QApplication::processEvents();
  int r = row_of(f, "IORSH_AI_04");
  auto* box = qobject_cast<QCheckBox*>(f.signal_table->table->cellWidget(r, 0));
  ASSERT_TRUE(box);
  EXPECT_GE(f.signal_table->table->columnWidth(0), 40);
  EXPECT_FALSE(box->toolTip().isEmpty());
  QStyleOptionButton opt;
  opt.initFrom(box);
  // The style knows where the square of the box is drawn. Asking it keeps the click on target
  // whatever style the test runs under.
  QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
  ASSERT_TRUE(box->isChecked());
  std::string colour = f.plot->colors.at("IORSH_AI_04");
  // Beside the box, in the same cell: a new colour, the tick stays.
  QPoint beside(box->width() - 6, box->height() / 2);
  // Guards the test itself: the second click must land clearly outside the square, or it would
  // untick the box and not ask for a colour.
  ASSERT_GT(beside.x(), indicator.right() + 4);
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, beside);
  EXPECT_TRUE(box->isChecked());
  EXPECT_NE(f.plot->colors.at("IORSH_AI_04"), colour);
  // The box again: unticked.
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
  EXPECT_FALSE(box->isChecked());
}

TEST(Load, TheBarMovesThroughARecordingOfLastYear) {
  TempDir d;
  std::string text;
  text.reserve(8 << 20);
  for (int i = 0; i < 100000; ++i)
    text += "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_00" + std::to_string(i % 7) +
            "\", \"v\": " + std::to_string(i % 2) + ", \"t\": " + std::to_string(1704067200 + i) +
            "}\n";
  write_file(d / "signals_2024.jsons", text);
  MyFrame f({d / "signals_2024.jsons"}, {}, {}, {});
  f.show();
  f.on_but();
  // A set keeps each distinct progress value once, however often the loop polls the same one.
  std::set<double> reported;
  QElapsedTimer t;
  t.start();
  // The load has two stages, the worker's future and then the filling behind _fill_it, and the
  // loop polls through both. The limit of 120 s turns a load that hangs into a failure. Events are
  // handled for at most 2 ms at a time, so that values between the ends are not slept through.
  while ((f.loader->future || f.loader->_fill_it) && t.elapsed() < 120000) {
    QApplication::processEvents(QEventLoop::AllEvents, 2);
    reported.insert(f.loader->_progress.load());
  }
  ASSERT_TRUE(wait_idle(f));
  EXPECT_EQ(f.loader->progressbar->value(), 100);
  // Somewhere between the ends: the load reported its way through the file.
  EXPECT_TRUE(std::any_of(reported.begin(), reported.end(), [](double v) { return v > 0 && v < 1; }));
}

TEST(Plot, EdgeToEdgeKeysAndGoTo) {
  testutil::ScopedTz tz("UTC");
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  // Hands the event straight to the window's key handler, so the result does not depend on which
  // widget has the focus.
  auto key = [&](Qt::Key k, const char* text) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier, text);
    f.on_key(&e);
  };
  // Without a current signal "n" says what it needs and leaves the view alone.
  f.plot->w->xAxis->setRange(1700000000, 1700000010);
  key(Qt::Key_N, "n");
  EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000005);
  EXPECT_NE(f.plot->cursor_info->text().indexOf("click a signal"), -1);

  // IORSH_DI_001 changes at 20 only: 10 is its first value and 30 repeats 1.
  f.signal_table->table->setCurrentCell(row_of(f, "IORSH_DI_001"), 1);
  key(Qt::Key_N, "n");
  // The view is centred on the change and keeps its width of 10, so the zoom survives the jump.
  // The newer time cursor is placed on the change as well.
  EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000020);
  EXPECT_EQ(f.plot->w->xAxis->range().size(), 10);
  EXPECT_TRUE(f.plot->linev2->shown());
  EXPECT_EQ(f.plot->linev2->value(), 1700000020);
  key(Qt::Key_N, "n");  // no change after it: the view stays
  EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000020);
  EXPECT_NE(f.plot->cursor_info->text().indexOf("does not change after"), -1);
  // Moves the view past the change at 20, so that "p" has something to go back to. It finds the
  // change although the newer time cursor already stands on it.
  f.plot->w->xAxis->setRange(1700000030, 1700000040);
  key(Qt::Key_P, "p");
  EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000020);

  // "g": a wrong answer is asked again, a cancel changes nothing.
  std::vector<QString> answers = {"tomorrow", "2023-11-14 22:13:50"};
  std::vector<QString> labels;
  // Stands in for the dialog: it notes each prompt and hands out the prepared answers in turn.
  // Once they are used up it returns nullopt, which is a cancel.
  f.plot->ask_text = [&](const QString&, const QString& label,
                         const QString&) -> std::optional<QString> {
    labels.push_back(label);
    if (answers.empty()) return std::nullopt;
    QString a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  key(Qt::Key_G, "g");
  // One key press led to two prompts: "tomorrow" was refused and the second prompt names it. The
  // second answer, 22:13:50, is 1700000030 in UTC.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_NE(labels[1].indexOf("\"tomorrow\" is no local date-time"), -1);
  EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000030);
  // The answers are used up, so this press is cancelled at its first prompt and the view stays at
  // 30.
  key(Qt::Key_G, "g");
  EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000030);
}

TEST(Layout, SavedAndOpenedOnALoadThatLacksASignal) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  // The order of the ticks sets the lanes: IORSH_DO_002 gets 0 and IORSH_DI_001 gets 1, the
  // reverse of their order by name. A layout that lost its lanes and handed them out by name would
  // be noticed below.
  f.signal_table->show_signal("IORSH_DO_002");
  f.signal_table->show_signal("IORSH_DI_001");
  f.signal_table->show_signal("IORSH_AI_03");
  f.signal_table->filter->setText("i");
  f.plot->w->xAxis->setRange(1700000005, 1700000045);
  f.plot->w->yAxis->setRange(-10, 1000);
  f.plot->linev1->add();
  f.plot->linev1->setValue(1700000011);
  f.plot->linev2->add();
  f.plot->linev2->setValue(1700000021);
  f.but_measure->setChecked(true);
  const std::string fn = l.dir / "a.layout.json";
  f.layouts->ask_layout_file = [&](bool) -> std::optional<QString> {
    return QString::fromStdString(fn);
  };
  f.layouts->on_save_layout();
  const tracelens::ViewLayout saved = tracelens::load_layout(fn);
  // Compares what was read back from the file with the window's present state, so a field lost on
  // writing or reading breaks the equality.
  EXPECT_EQ(saved, f.layouts->current_layout());
  ASSERT_EQ(saved.traces.size(), 3u);
  EXPECT_EQ(saved.traces[1].name, "IORSH_DI_001");
  EXPECT_EQ(saved.traces[1].lane, 1);  // the second digital signal ticked

  // Another load without the analog signal: the rest is restored, the missing one named.
  TempDir other;
  std::string rec = RECORDING;
  // Removes the one range_integer line with its line break. The second search finds the record of
  // IORSH_DI_001 at 20, which follows directly, and the difference of the two positions is the
  // length to erase.
  rec.erase(rec.find("{\"type\": \"range_integer\""), rec.find("{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": 1") -
                                                        rec.find("{\"type\": \"range_integer\""));
  write_file(other / "signals_2.jsons", rec);
  MyFrame g({other / "signals_2.jsons"}, {}, {}, {});
  g.show();
  ASSERT_TRUE(load_and_wait(g));
  ASSERT_FALSE(g.loader->series.data.count("IORSH_AI_03"));
  g.signal_table->show_signal("IORSH_AI_04");  // what was shown before goes
  g.layouts->ask_layout_file = [&](bool) -> std::optional<QString> {
    return QString::fromStdString(fn);
  };
  g.layouts->on_open_layout();
  // Opening a layout replaces what is shown: IORSH_AI_04, ticked just before, must be gone, and
  // IORSH_AI_03 cannot be shown for want of data.
  EXPECT_EQ(g.plot->_shown, (std::set<std::string>{"IORSH_DI_001", "IORSH_DO_002"}));
  EXPECT_EQ(g.plot->_shown_digitals.at("IORSH_DI_001"), 1);
  EXPECT_EQ(g.plot->_shown_digitals.at("IORSH_DO_002"), 0);
  EXPECT_EQ(g.plot->colors.at("IORSH_DI_001"), saved.traces[1].colour);
  EXPECT_EQ(g.signal_table->filter->text(), "i");
  EXPECT_EQ(g.plot->w->xAxis->range().lower, 1700000005);
  EXPECT_EQ(g.plot->w->yAxis->range().upper, 1000);
  EXPECT_TRUE(g.plot->linev1->shown() && g.plot->linev2->shown());
  // The value cursors were not placed when the layout was saved, so opening it must not bring them
  // in.
  EXPECT_FALSE(g.plot->lineh1->shown());
  EXPECT_EQ(g.plot->linev2->value(), 1700000021);
  EXPECT_TRUE(g.but_measure->isChecked());
  EXPECT_NE(g.signal_table->var_info->text().indexOf("lacks: IORSH_AI_03"), -1)
      << g.signal_table->var_info->text().toStdString();
}

TEST(Follow, TheSeriesGrowWithTheRecordingAndARotationEndsIt) {
  TempDir dir;
  const std::string fn = dir / "signals_1.jsons";
  std::string text = RECORDING;
  text.erase(text.find("{\"type\": \"footer\""));  // the recorder is still writing it
  write_file(fn, text);
  MyFrame f({fn}, {}, {}, {});
  f.show();
  // Checking the button starts a load by itself; following begins when that load has ended, so the
  // test waits before it looks for the follower.
  f.loader->but_follow->setChecked(true);
  ASSERT_TRUE(wait_idle(f));
  ASSERT_TRUE(f.loader->follower) << f.signal_table->var_info->text().toStdString();
  EXPECT_TRUE(f.loader->but_follow->isChecked());
  EXPECT_TRUE(f.loader->follow_timer->isActive());
  EXPECT_EQ(f.loader->series.bounds->second, 1700000040)
      << f.signal_table->var_info->text().toStdString();
  f.signal_table->show_signal("IORSH_DI_001");
  // Brings the end of the data into view. That is the condition for the view to move along with
  // the recording.
  f.plot->fit_view();
  // Appended: a change of a shown signal and a new signal; the view that showed the end moves.
  std::ofstream(fn, std::ios::app) << R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 1700000050}
{"type": "value_integer", "k": "IORSH_DO_009", "v": 1, "t": 1700000060}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, )";
  const double upper = f.plot->w->xAxis->range().upper;
  // Called directly, so the test need not wait for the timer. The axis end is read beforehand, as
  // this call may move it.
  f.loader->on_follow_timer();
  EXPECT_EQ(f.loader->series.bounds->second, 1700000060);
  // The last complete record is at 60 where it was at 40, so the end of the view moves by the same
  // 20 s.
  EXPECT_NEAR(f.plot->w->xAxis->range().upper, upper + 20, 1e-6);
  EXPECT_NE(row_of(f, "IORSH_DO_009"), -1);
  EXPECT_TRUE(f.plot->plots.count("IORSH_DI_001") && f.plot->plots.at("IORSH_DI_001").item);
  // What was followed is what a load of the file's complete lines gives (the cut line waits).
  std::string complete = testutil::read_file(fn);
  // Cuts after the last line break, which drops the half-written record and leaves the complete
  // lines.
  complete.erase(complete.rfind('\n') + 1);
  write_file(dir / "complete.jsons", complete);
  auto whole = tracelens::load_data({dir / "complete.jsons"}, 1700000000, std::nullopt, nullptr, nullptr);
  // The strictest check on following: series extended piece by piece must equal those of one load
  // over the same lines, including the points that hold each last value up to the new end.
  EXPECT_EQ(f.loader->series.xdata, whole.xdata);
  EXPECT_EQ(f.loader->series.data, whole.data);

  // The file replaced by a shorter one: following ends, the data stays.
  write_file(fn, R"({"type": "header", "t": 1700000100.0}
)");
  f.loader->on_follow_timer();
  EXPECT_FALSE(f.loader->follower);
  EXPECT_FALSE(f.loader->but_follow->isChecked());
  EXPECT_NE(f.signal_table->var_info->text().indexOf("following ended"), -1)
      << f.signal_table->var_info->text().toStdString();
  // The new file holds a header and no values, so a bound still at 60 shows that the old series
  // were kept.
  EXPECT_EQ(f.loader->series.bounds->second, 1700000060);
  // Following again, then a plain load: the plain load ends following.
  write_file(fn, complete);
  f.loader->but_follow->setChecked(true);
  ASSERT_TRUE(wait_idle(f));
  EXPECT_TRUE(f.loader->follower);
  ASSERT_TRUE(load_and_wait(f));
  EXPECT_FALSE(f.loader->follower);
  EXPECT_FALSE(f.loader->but_follow->isChecked());
}

TEST(Follow, ACompressedRecordingIsNotFollowed) {
  TempDir dir;
  write_file(dir / "signals_1.jsons.xz", "");
  MyFrame f({dir / "signals_1.jsons.xz"}, {}, {}, {});
  f.show();
  f.loader->but_follow->setChecked(true);
  // No waiting is needed: the refusal happens while the button is being checked, so the button is
  // up again and no load has begun by the time the call returns.
  EXPECT_FALSE(f.loader->but_follow->isChecked());
  EXPECT_FALSE(f.loader->future);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("cannot be followed"), -1)
      << f.signal_table->var_info->text().toStdString();
}

TEST(Follow, AFailedFirstLoadLeavesTheButtonUpAndSaysWhereAsALoadDoes) {
  TempDir dir;
  const std::string fn = dir / "signals_1.jsons";
  // The time is a string where a number belongs, so the line can be read as a record but its field
  // 't' is refused.
  const std::string bad = R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": "soon"})";
  std::string text = RECORDING;
  text.erase(text.find("{\"type\": \"footer\""));
  write_file(fn, text + bad + "\n");
  MyFrame f({fn}, {}, {}, {});
  f.show();
  // The plain load's message is the one to read.
  ASSERT_TRUE(load_and_wait(f));
  const QString by_load = f.loader->load_error;
  ASSERT_TRUE(by_load.startsWith(QString::fromStdString(fn + ": line 9: field 't'")))
      << by_load.toStdString();
  f.loader->but_follow->setChecked(true);
  ASSERT_TRUE(wait_idle(f));
  EXPECT_FALSE(f.loader->follower);
  EXPECT_FALSE(f.loader->but_follow->isChecked());
  EXPECT_EQ(f.loader->load_error, by_load);
  // The information line holds HTML, so the message has to be escaped in the same way before it is
  // searched for.
  EXPECT_NE(f.signal_table->var_info->text().indexOf("load failed: " + by_load.toHtmlEscaped()), -1)
      << f.signal_table->var_info->text().toStdString();

  // A bad line appended while following: the same words, the line counted in the whole file.
  write_file(fn, text);
  f.loader->but_follow->setChecked(true);
  ASSERT_TRUE(wait_idle(f));
  ASSERT_TRUE(f.loader->follower);
  std::ofstream(fn, std::ios::app) << bad << "\n";
  f.loader->on_follow_timer();
  EXPECT_FALSE(f.loader->but_follow->isChecked());
  EXPECT_NE(f.signal_table->var_info->text().indexOf("following ended: " + by_load.toHtmlEscaped()),
            -1)
      << f.signal_table->var_info->text().toStdString();
}

TEST(Readout, ACursorThatIsNotPlacedTakesNoPart) {
  testutil::ScopedTz tz("UTC");
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  f.signal_table->show_signal("IORSH_AI_03");
  f.signal_table->table->setCurrentCell(row_of(f, "IORSH_AI_03"), 1);  // coeff 0.5, offset 10
  // The ranges fix how pixels map to times and values, and key_at uses that mapping to put the
  // mouse at a given point.
  f.plot->w->xAxis->setRange(1700000000, 1700000100);
  f.plot->w->yAxis->setRange(0, 200);
  f.plot->w->replot();
  auto key_at = [&](Qt::Key k, const char* text, double t, double v) {
    f.plot->mouse_pos =
        QPointF(f.plot->w->xAxis->coordToPixel(t), f.plot->w->yAxis->coordToPixel(v));
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier, text);
    f.on_key(&e);
  };
  auto readout = [&] { return f.plot->cursor_info->text().toStdString(); };
  // "1" once: the newer time cursor alone, with its time and nothing measured from elsewhere.
  key_at(Qt::Key_1, "1", 1700000020, 100);
  EXPECT_FALSE(f.plot->linev1->shown());
  EXPECT_TRUE(f.plot->linev2->shown());
  // Compares the first 17 characters, up to the minutes, since a time taken from a pixel position
  // need not be a whole second.
  EXPECT_EQ(readout().substr(0, 17), "2023-11-14 22:13:") << readout();
  EXPECT_EQ(readout().find('\n'), std::string::npos) << readout();
  // A cursor value near zero printed as a date would read 1970, the sign that a cursor not placed
  // had entered the readout.
  EXPECT_EQ(readout().find("1970"), std::string::npos) << readout();
  // "2" once: one value, raw and recalculated.
  key_at(Qt::Key_2, "2", 1700000020, 100);
  ASSERT_NE(readout().find('\n'), std::string::npos) << readout();
  std::string values = readout().substr(readout().find('\n') + 1);
  // The " - " joins two values and a rate needs a difference, so neither may appear while a single
  // value cursor is placed.
  EXPECT_EQ(values.find(" - "), std::string::npos) << values;
  EXPECT_EQ(values.find("rate"), std::string::npos) << values;
  // "1" again: both time cursors, the interval between them; the rate still needs two values.
  key_at(Qt::Key_1, "1", 1700000030, 100);
  EXPECT_NE(readout().find(" - 2023-11-14 22:13:"), std::string::npos) << readout();
  EXPECT_NE(readout().find("f="), std::string::npos) << readout();
  EXPECT_EQ(readout().find("rate"), std::string::npos) << readout();

  // After "0", "n" places the newer cursor on the change alone.
  key_at(Qt::Key_0, "0", 1700000030, 100);
  EXPECT_TRUE(f.plot->cursor_info->text().isEmpty());
  f.signal_table->table->setCurrentCell(row_of(f, "IORSH_DI_001"), 1);
  f.plot->w->xAxis->setRange(1700000010, 1700000016);
  key_at(Qt::Key_N, "n", 1700000012, 100);
  // Can be compared whole, unlike the mouse positions above, because "n" puts the cursor on the
  // recorded time of the change, 20, and not under the mouse at 12.
  EXPECT_EQ(readout(), "2023-11-14 22:13:40.000");
  EXPECT_FALSE(f.plot->linev1->shown());
}

TEST(Plot, GoToATimeTheRecordingsDoNotCoverSaysSo) {
  testutil::ScopedTz tz("UTC");
  Loaded l;
  MyFrame& f = *l.frame;
  QString answer = "2023-11-14 22:13:20";
  // Returns answer by reference to the local variable, so each case below sets the text and
  // presses the same key again.
  f.plot->ask_text = [&](const QString&, const QString&, const QString&) -> std::optional<QString> {
    return answer;
  };
  QKeyEvent g(QEvent::KeyPress, Qt::Key_G, Qt::NoModifier, "g");
  f.on_key(&g);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("no recordings are loaded"), -1)
      << f.signal_table->var_info->text().toStdString();
  ASSERT_TRUE(load_and_wait(f));
  // The data runs from 22:13:30 to 22:14:00 (the footer's time is no data).
  for (const char* outside : {"2023-11-14 22:13:20", "2023-11-15 08:00", "22:14:00.5"}) {
    SCOPED_TRACE(outside);
    // Each case starts from the same view with its centre at 15, so a jump that should not have
    // happened shows as a moved centre.
    f.plot->w->xAxis->setRange(1700000010, 1700000020);
    answer = outside;
    f.on_key(&g);
    EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000015);
    QString said = f.signal_table->var_info->text();
    EXPECT_NE(said.indexOf("the recordings do not cover"), -1) << said.toStdString();
    EXPECT_NE(said.indexOf("start at 2023-11-14 22:13:30.000 and end at 2023-11-14 22:14:00.000"),
              -1)
        << said.toStdString();
  }
  answer = "22:13:50";
  f.on_key(&g);
  // The answer had no date, yet the view goes to 22:13:50 on the recording's own day, which is
  // 1700000030.
  EXPECT_EQ(f.plot->w->xAxis->range().center(), 1700000030);
}

TEST(Plot, EveryTickFitsTheViewToWhatIsShownUntilTheUserZooms) {
  Loaded l;
  MyFrame& f = *l.frame;
  ASSERT_TRUE(load_and_wait(f));
  // Reads the axis at each call, so every check sees the view as the latest action left it.
  auto y = [&] { return f.plot->w->yAxis->range(); };
  f.on_checkbox("IORSH_DI_001", 2);  // the first lane, 0 to 400
  f.on_checkbox("IORSH_DO_002", 2);  // the second, 500 to 900
  EXPECT_LE(y().lower, 0);
  EXPECT_GE(y().upper, 900);
  f.on_checkbox("IORSH_AI_03", 2);
  EXPECT_TRUE(y().contains(100));
  // An untick fits too: the second lane's room goes.
  f.on_checkbox("IORSH_DO_002", 0);
  // What remains shown reaches up to 400, from lane 0, so with its margin the view ends below 500,
  // where lane 1 begins.
  EXPECT_LT(y().upper, 500);

  // The wheel over the plot zooms: the view is the user's now, and a tick leaves it.
  QCustomPlot* w = f.plot->w;
  const QPointF at = w->axisRect()->rect().center();
  // One notch of the wheel, 120 in Qt's units, over the middle of the axes. It is sent as an
  // event, so the plot handles it as it would a user's zoom; setting the range directly would not
  // go that way.
  QWheelEvent wheel(at, w->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &wheel);
  const QCPRange zoomed_x = w->xAxis->range(), zoomed_y = y();
  // The recording spans 30 s, so a smaller range proves that the wheel zoomed in and that the
  // check below has something to preserve.
  ASSERT_LT(zoomed_x.size(), 30);
  f.on_checkbox("MEMSH_M_F10", 2);  // a lane above the view
  EXPECT_EQ(w->xAxis->range(), zoomed_x);
  EXPECT_EQ(y(), zoomed_y);
  // Autozoom gives the view back to the ticks.
  f.on_but_autozoom();
  f.on_checkbox("MEMSH_M_F10", 0);
  // The untick frees lane 1 again. That the upper end drops below 500 shows that ticks fit the
  // view once more.
  EXPECT_LT(y().upper, 500);
}

TEST(Plot, TheTicksOfADayLoadedFromTheHealthWindowAreAllInView) {
  Loaded l;
  MyFrame& f = *l.frame;
  // As a day click does: the day's recordings loaded, then command and feedback ticked.
  f.load_day({l.dir / "signals_1.jsons"}, "IORSH_DO_002", "IORSH_DI_001", 1700000000,
             1700086400, 1699999940, 1700086410);
  ASSERT_TRUE(wait_idle(f));
  ASSERT_EQ(f.plot->_shown.size(), 2u);
  // The command stays at 1 in the first lane (400), the feedback runs through the second.
  const QCPRange y = f.plot->w->yAxis->range();
  // Ticked first, the command takes lane 0 and stays at 1, so its trace is a flat line at 400. The
  // feedback in lane 1 spans 500 to 900. A view fitted to one of the two would miss 400 or 900.
  EXPECT_LE(y.lower, 400);
  EXPECT_GE(y.upper, 900);
}
