// A damaged recording in a load: the window shows everything up to the damage, says in red
// which file is damaged where, and marks the end of its data on the plot.
#include <gtest/gtest.h>

#include <QApplication>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "gui/my_frame.h"
#include "gui_testutil.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
using tracelens::MyFrame;

namespace {

std::string rec(int t, int v) {
  return "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": " + std::to_string(v) +
         ", \"t\": " + std::to_string(t) + "}\n";
}

int marks(MyFrame& f) {
  int n = 0;
  for (int i = 0; i < f.plot->w->itemCount(); ++i)
    if (auto* t = qobject_cast<QCPItemText*>(f.plot->w->item(i)))
      n += t->text().endsWith("ends: damaged") ? 1 : 0;
  return n;
}

}  // namespace

TEST(Damage, TheLoadShowsUpToTheDamageSaysSoAndMarksIt) {
  testutil::ScopedTz tz("UTC");
  TempDir d;
  write_file(d / "1.jsons", rec(1700000000, 0) + rec(1700000010, 1));
  write_file(d / "2.jsons", rec(1700000100, 0) + rec(1700000110, 1) + "{\"type\": \"valu");
  write_file(d / "3.jsons", rec(1700000200, 0) + rec(1700000210, 1));
  MyFrame f({d / "1.jsons", d / "2.jsons", d / "3.jsons"}, {}, {}, {});
  ASSERT_TRUE(guitest::load_and_wait(f));
  // Every record before the damage, and the file after it.
  const auto& x = f.loader->series.xdata.at("IORSH_DI_001");
  EXPECT_EQ(x.front(), 1700000000);
  EXPECT_EQ(x.back(), 1700000210);
  ASSERT_EQ(f.loader->series.damages.size(), 1u);
  const QString info = f.signal_table->var_info->text();
  EXPECT_NE(info.indexOf("2.jsons: damaged at byte 144 after 22:15:10.000; the data after it is "
                         "not shown"),
            -1)
      << info.toStdString();
  EXPECT_NE(info.indexOf("#c00000"), -1);
  f.on_checkbox("IORSH_DI_001", 2);
  EXPECT_EQ(marks(f), 1);
  // The notice stays while a signal is described beside it.
  f.signal_table->on_current_cell_changed(0, 1, -1, -1);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("2.jsons: damaged"), -1);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("IORSH_DI_001"), -1);

  // A load without damage takes the notice and the mark away.
  write_file(d / "2.jsons", rec(1700000100, 0));
  ASSERT_TRUE(guitest::load_and_wait(f));
  EXPECT_TRUE(f.loader->series.damages.empty());
  EXPECT_EQ(f.signal_table->var_info->text().indexOf("damaged"), -1);
  EXPECT_EQ(marks(f), 0);
}

TEST(Damage, TheMarkStaysThroughResetAndAnOpenedLayoutUntilTheNextLoad) {
  TempDir d;
  write_file(d / "1.jsons", rec(1700000000, 0) + rec(1700000010, 1) + "{\"type\": \"valu");
  write_file(d / "2.jsons", rec(1700000100, 0) + rec(1700000110, 1));
  MyFrame f({d / "1.jsons", d / "2.jsons"}, {}, {}, {});
  ASSERT_TRUE(guitest::load_and_wait(f));
  EXPECT_EQ(marks(f), 1);
  f.on_checkbox("IORSH_DI_001", 2);
  // The marks belong to the load: "reset" and a layout take the traces, not the marks.
  f.on_but_reset();
  EXPECT_EQ(marks(f), 1);
  f.on_checkbox("IORSH_DI_001", 2);
  EXPECT_EQ(marks(f), 1);
  tracelens::ViewLayout layout;
  layout.traces.push_back({"IORSH_DI_001", "#0000FF", 0});
  f.layouts->apply_layout(layout);
  EXPECT_EQ(marks(f), 1);
  EXPECT_EQ(f.plot->w->plottableCount(), 1);
  // The cursors still go with "reset".
  f.plot->linev1->add();
  f.on_but_reset();
  EXPECT_FALSE(f.plot->linev1->shown());
  EXPECT_EQ(f.plot->w->itemCount(), 2);  // the mark's line and its label
  // A failed load keeps the data and its marks.
  std::filesystem::remove(d / "2.jsons");
  ASSERT_TRUE(guitest::load_and_wait(f));
  EXPECT_FALSE(f.loader->load_error.isEmpty());
  EXPECT_EQ(marks(f), 1);
}

TEST(Damage, FollowShowsARecordingCutShortAsALoadDoesAndGoesOnOnceTheLineIsComplete) {
  testutil::ScopedTz tz("UTC");
  TempDir d;
  const std::string fn = d / "1.jsons";
  // The last line as the recorder left it, or is still writing it.
  write_file(fn, rec(1700000000, 0) + rec(1700000010, 1) +
                     "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": 0, ");
  MyFrame f({fn}, {}, {}, {});
  f.show();
  f.loader->but_follow->setChecked(true);
  ASSERT_TRUE(guitest::wait_idle(f));
  EXPECT_TRUE(f.loader->load_error.isEmpty()) << f.loader->load_error.toStdString();
  EXPECT_EQ(f.loader->progressbar->value(), 100);
  // The data up to the damage, the notice and the mark, as a load shows them; still following.
  EXPECT_EQ(f.loader->series.xdata.at("IORSH_DI_001").front(), 1700000000);
  ASSERT_EQ(f.loader->series.damages.size(), 1u);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("1.jsons: damaged"), -1)
      << f.signal_table->var_info->text().toStdString();
  f.on_checkbox("IORSH_DI_001", 2);
  EXPECT_EQ(marks(f), 1);
  EXPECT_TRUE(f.loader->follower);
  EXPECT_TRUE(f.loader->but_follow->isChecked());

  // The recorder completes the line and goes on: so does following, and the damage is gone.
  std::ofstream(fn, std::ios::app) << "\"t\": 1700000020}\n" << rec(1700000030, 1);
  f.loader->on_follow_timer();
  EXPECT_TRUE(f.loader->series.damages.empty());
  EXPECT_EQ(f.signal_table->var_info->text().indexOf("damaged"), -1)
      << f.signal_table->var_info->text().toStdString();
  EXPECT_EQ(marks(f), 0);
  const auto& x = f.loader->series.xdata.at("IORSH_DI_001");
  const auto& y = f.loader->series.data.at("IORSH_DI_001");
  EXPECT_EQ(x.back(), 1700000030);
  for (double v : y) EXPECT_FALSE(std::isnan(v));
  EXPECT_TRUE(f.loader->but_follow->isChecked());
}

TEST(Damage, FollowAfterALoadOfADamagedRecordingShowsWhatTheLoadShowed) {
  testutil::ScopedTz tz("UTC");
  TempDir d;
  const std::string fn = d / "1.jsons";
  write_file(fn, rec(1700000000, 0) + rec(1700000010, 1) +
                     "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": \"open\", "
                     "\"t\": 1700000020}\n" +
                     rec(1700000030, 0));
  MyFrame f({fn}, {}, {}, {});
  f.show();
  ASSERT_TRUE(guitest::load_and_wait(f));
  const auto loaded_x = f.loader->series.xdata.at("IORSH_DI_001");
  ASSERT_EQ(f.loader->series.damages.size(), 1u);
  f.loader->but_follow->setChecked(true);
  ASSERT_TRUE(guitest::wait_idle(f));
  // Not a failed load: the same data, notice and mark.
  EXPECT_TRUE(f.loader->load_error.isEmpty()) << f.loader->load_error.toStdString();
  EXPECT_EQ(f.loader->progressbar->value(), 100);
  EXPECT_EQ(f.loader->series.xdata.at("IORSH_DI_001"), loaded_x);
  ASSERT_EQ(f.loader->series.damages.size(), 1u);
  EXPECT_NE(f.signal_table->var_info->text().indexOf("1.jsons: damaged"), -1);
  f.on_checkbox("IORSH_DI_001", 2);
  EXPECT_EQ(marks(f), 1);
  // A complete record is damaged: nothing the recorder appends after it would be read, and
  // the information line says why following ended.
  EXPECT_FALSE(f.loader->follower);
  EXPECT_FALSE(f.loader->but_follow->isChecked());
  EXPECT_NE(f.signal_table->var_info->text().indexOf("following ended"), -1)
      << f.signal_table->var_info->text().toStdString();
}
