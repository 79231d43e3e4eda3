// The main window: construction, the signal table with its filter, the information line and
// "reset". Series are put in place directly, as a completed load would leave them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>

#include "gui/my_frame.h"

using tracelens::MyFrame;

namespace {

// Returns a frame built without files whose series are filled by hand, so no load runs. Every
// signal gets the same four points. The table is still empty on return: a test calls fill_table()
// before it reads rows or ticks anything.
std::unique_ptr<MyFrame> frame_with(std::vector<std::string> vars,
                                    tracelens::NameMap names = {},
                                    tracelens::CoeffMap coeffs = {},
                                    tracelens::OffsMap offs = {}) {
  auto f = std::make_unique<MyFrame>(std::vector<std::string>{}, names, coeffs, offs);
  for (const auto& v : vars) {
    // Time 20 occurs twice, with value 0 and then 1, so the signal steps straight up at 20 instead
    // of sloping from 20 to 30. Both vectors need the same length, as points are paired by index.
    f->loader->series.xdata[v] = {10, 20, 20, 30};
    f->loader->series.data[v] = {0, 0, 1, 1};
    f->loader->series.vars_.insert(v);
  }
  // Matches the first and last time given to each signal above.
  f->loader->series.bounds = std::make_pair(std::optional<double>(10), std::optional<double>(30));
  return f;
}

// Reads the name column from top to bottom, so comparing the result checks the row order as well
// as which signals are listed.
std::vector<std::string> rows(MyFrame& f) {
  std::vector<std::string> out;
  for (int r = 0; r < f.signal_table->table->rowCount(); ++r)
    out.push_back(f.signal_table->table->item(r, 1)->text().toStdString());
  return out;
}

std::vector<std::string> with_filter(MyFrame& f, const char* text) {
  f.signal_table->filter->setText(text);  // every change rebuilds the table
  return rows(f);
}

}  // namespace

TEST(MyFrame, TitleSizeHeaderAndFileList) {
  std::vector<std::string> fns;
  // Gives signals_100 to signals_139, so the file added next shares its base name with the last of
  // these 40.
  for (int i = 0; i < 40; ++i) fns.push_back("data/signals_" + std::to_string(100 + i) + ".jsons");
  fns.push_back("other/signals_139.jsons");  // same base name as one above; sorts last
  MyFrame f(fns, {}, {}, {});
  f.show();
  QApplication::processEvents();
  EXPECT_EQ(f.windowTitle(), "tracelens v7.0");
  EXPECT_EQ(f.size(), QSize(900, 700));
  ASSERT_EQ(f.signal_table->table->columnCount(), 3);
  EXPECT_EQ(f.signal_table->table->horizontalHeaderItem(0)->text(), "");
  EXPECT_EQ(f.signal_table->table->horizontalHeaderItem(1)->text(), "name");
  EXPECT_EQ(f.signal_table->table->horizontalHeaderItem(2)->text(), "symbolic name");
  // 41 entries, all selected: the two files with the same base name are not merged in the list.
  EXPECT_EQ(f.loader->filelist->count(), 41);
  EXPECT_EQ(f.loader->filelist->selectedItems().size(), 41);
  QScrollBar* sb = f.loader->filelist->verticalScrollBar();
  EXPECT_EQ(sb->value(), sb->maximum());
  // The map is keyed by base name, so it holds one path for signals_139.jsons, that of the later
  // file.
  EXPECT_EQ(f.loader->fn_to_ffn.at("signals_139.jsons"), "other/signals_139.jsons");
  EXPECT_EQ(f.loader->but->text(), "load");
}

TEST(MyFrame, FilterTableOfCases) {
  auto f = frame_with({"IORSH_AI_01", "IORSH_AI_00_recalc", "IORSH_AI_00", "IORSH_DI_001",
                       "IORSH_DO_002", "MEMSH_M_F10", "a,b", "x|y"},
                      {{"IORSH_DO_002", "Mixer1.sig_Aim"}, {"MEMSH_M_F10", "flag"}});
  f->fill_table();
  // Name order, unlike the order passed to frame_with: a name comes before its own "_recalc" form,
  // and that before the next number.
  const std::vector<std::string> all = {"IORSH_AI_00", "IORSH_AI_00_recalc", "IORSH_AI_01",
                                        "IORSH_DI_001", "IORSH_DO_002", "MEMSH_M_F10", "a,b",
                                        "x|y"};
  // A filter is split at "|" and ",", empty parts are dropped, and a row stays if any part occurs
  // in its name or symbolic name, in either case. "AI" therefore keeps IORSH_DO_002 through
  // "sig_Aim". Only the outer blanks are trimmed: "di | do" looks for "di " and " do" and finds
  // nothing, while " DI_001 " matches.
  struct Case {
    const char* filter;
    std::vector<std::string> want;
  } cases[] = {
      {"", all},
      {"   ", all},
      {"|", all},
      {",,", all},
      {"AI", {"IORSH_AI_00", "IORSH_AI_00_recalc", "IORSH_AI_01", "IORSH_DO_002"}},
      {"di|do", {"IORSH_DI_001", "IORSH_DO_002"}},
      {"di,do", {"IORSH_DI_001", "IORSH_DO_002"}},
      {"di | do", {}},
      {" DI_001 ", {"IORSH_DI_001"}},
      {"a|b,c", {"IORSH_AI_00", "IORSH_AI_00_recalc", "IORSH_AI_01", "IORSH_DO_002", "MEMSH_M_F10", "a,b"}},
      {"fla", {"MEMSH_M_F10"}},
      {"_recalc", {"IORSH_AI_00_recalc"}},
      {"nothing", {}},
  };
  // One frame serves all cases in turn, so a row hidden by one filter has to come back with the
  // next that matches it.
  for (const auto& c : cases) EXPECT_EQ(with_filter(*f, c.filter), c.want) << "filter '" << c.filter << "'";
}

TEST(MyFrame, InformationLine) {
  auto f = frame_with({"IORSH_AI_03", "IORSH_DI_001"}, {{"IORSH_AI_03", "Mixer1.sig_consistency"}},
                      {{"IORSH_AI_03", 0.25}}, {{"IORSH_AI_03", 10}});
  f->fill_table();
  f->signal_table->table->setCurrentCell(0, 1);
  EXPECT_EQ(f->signal_table->var_info->text(),
            "IORSH_AI_03(Mixer1.sig_consistency)\ncoeff 0.25, offset 10");
  EXPECT_EQ(f->plot->cur_var, "IORSH_AI_03");
  f->signal_table->table->setCurrentCell(1, 1);
  // A signal without entries in the maps shows empty parentheses, coefficient 1 and offset 0.
  EXPECT_EQ(f->signal_table->var_info->text(), "IORSH_DI_001()\ncoeff 1, offset 0");
  // Emptying the table leaves the line and the current signal as they were.
  f->signal_table->filter->setText("nothing");
  EXPECT_EQ(f->signal_table->var_info->text(), "IORSH_DI_001()\ncoeff 1, offset 0");
  EXPECT_EQ(f->plot->cur_var, "IORSH_DI_001");
}

TEST(MyFrame, FilterHidesRowsNotTraces) {
  auto f = frame_with({"IORSH_AI_00", "IORSH_DI_001"});
  f->fill_table();
  // The 2 is Qt::Checked. The handler is called directly, so the tick found further down must come
  // from the kept state when the rows are rebuilt, not from this row's box.
  f->on_checkbox("IORSH_AI_00", 2);
  ASSERT_EQ(f->plot->w->plottableCount(), 1);
  std::string color = f->plot->colors.at("IORSH_AI_00");
  f->signal_table->filter->setText("DI");
  EXPECT_EQ(rows(*f), std::vector<std::string>{"IORSH_DI_001"});
  EXPECT_EQ(f->plot->w->plottableCount(), 1);  // still drawn
  f->signal_table->filter->setText("");
  auto* cb = qobject_cast<QCheckBox*>(f->signal_table->table->cellWidget(0, 0));
  ASSERT_TRUE(cb);
  EXPECT_TRUE(cb->isChecked());
  // Rebuilding the row with its box ticked must not add a second trace.
  EXPECT_EQ(f->plot->w->plottableCount(), 1);  // shown once
  EXPECT_EQ(f->plot->colors.at("IORSH_AI_00"), color);
  EXPECT_EQ(f->signal_table->table->item(0, 0)->background().color(),
            QColor(QString::fromStdString(color)));
}

TEST(MyFrame, ResetUnticksUncoloursAndEmptiesThePlot) {
  auto f = frame_with({"IORSH_AI_00", "IORSH_DI_001"});
  f->fill_table();
  f->on_checkbox("IORSH_AI_00", 2);
  f->on_checkbox("IORSH_DI_001", 2);
  f->plot->linev1->add();
  f->plot->lineh1->add();
  // Each shown signal takes one colour from the pool of 59, so two leave 57; the reset has to
  // return both.
  ASSERT_EQ(f->plot->color_pool.size(), 57u);
  f->on_but_reset();
  EXPECT_EQ(rows(*f), (std::vector<std::string>{"IORSH_AI_00", "IORSH_DI_001"}));
  for (int r = 0; r < 2; ++r) {
    EXPECT_FALSE(qobject_cast<QCheckBox*>(f->signal_table->table->cellWidget(r, 0))->isChecked());
    EXPECT_EQ(f->signal_table->table->item(r, 0)->background().style(), Qt::NoBrush);
  }
  EXPECT_TRUE(f->plot->_shown.empty());
  EXPECT_TRUE(f->plot->colors.empty());
  EXPECT_TRUE(f->plot->_shown_digitals.empty());
  EXPECT_EQ(f->plot->w->plottableCount(), 0);
  EXPECT_EQ(f->plot->w->itemCount(), 0);
  EXPECT_FALSE(f->plot->linev1->shown());
  EXPECT_EQ(f->plot->color_pool.size(), 59u);
  EXPECT_EQ(f->loader->series.data.size(), 2u);  // the loaded series stay
}

// Unlike on_but_reset(), which empties them, reset_gui() followed by a refill keeps the shown
// mark, the lane and the colour of a signal that has no data now.
TEST(MyFrame, ShownSignalMissingFromTheLoadKeepsItsState) {
  auto f = frame_with({"IORSH_DI_001"});
  f->fill_table();
  f->on_checkbox("IORSH_DI_001", 2);
  int lane = f->plot->_shown_digitals.at("IORSH_DI_001");
  // A later load without the signal: no row, no trace, state kept.
  f->reset_gui();
  // The names and both point maps are replaced together, since a listed name needs its points in
  // each.
  f->loader->series.vars_ = {"IORSH_AI_00"};
  f->loader->series.xdata = {{"IORSH_AI_00", {1, 2}}};
  f->loader->series.data = {{"IORSH_AI_00", {1, 1}}};
  f->fill_table();
  EXPECT_EQ(rows(*f), std::vector<std::string>{"IORSH_AI_00"});
  EXPECT_EQ(f->plot->w->plottableCount(), 0);
  EXPECT_TRUE(f->plot->_shown.count("IORSH_DI_001"));
  EXPECT_EQ(f->plot->_shown_digitals.at("IORSH_DI_001"), lane);
  EXPECT_TRUE(f->plot->colors.count("IORSH_DI_001"));
}
