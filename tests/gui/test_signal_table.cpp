// The signal table on its own: what it tells the window about the user's doings to a row, and
// how it shows the ticks and colours it is given. The window's tests cover it wired to the plot.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/signal_table.h"

using tracelens::SignalTable;

namespace {

// Every signal of the table, as text in the order they came.
struct Heard {
  explicit Heard(SignalTable& t) {
    QObject::connect(&t, &SignalTable::toggled, [this](const std::string& v, int state) {
      said.push_back("toggled " + v + " " + std::to_string(state));
    });
    QObject::connect(&t, &SignalTable::colour_clicked,
                     [this](const std::string& v) { said.push_back("colour " + v); });
    QObject::connect(&t, &SignalTable::current_changed,
                     [this](const std::string& v) { said.push_back("current " + v); });
    QObject::connect(&t, &SignalTable::filter_changed,
                     [this](const QString& s) { said.push_back("filter " + s.toStdString()); });
  }
  std::vector<std::string> take() { return std::exchange(said, {}); }
  std::vector<std::string> said;
};

using Said = std::vector<std::string>;

}  // namespace

TEST(SignalTable, PassesOnWhatTheUserDoesToARow) {
  const tracelens::NameMap names{{"IORSH_AI_00", "AggregateScale1.sig"}};
  const tracelens::CoeffMap coeffs{{"IORSH_AI_00", 0.5}};
  const tracelens::OffsMap offs{{"IORSH_AI_00", 10}};
  SignalTable t(names, coeffs, offs);
  Heard heard(t);
  const std::set<std::string> vars{"IORSH_AI_00", "IORSH_DI_001"};
  // A shown signal's row comes ticked, and the tick is passed on like the user's.
  t.fill(vars, {"IORSH_DI_001"}, {{"IORSH_DI_001", "#FF0000"}});
  EXPECT_EQ(heard.take(), Said{"toggled IORSH_DI_001 2"});
  EXPECT_EQ(t.table->item(1, 0)->background().color(), QColor("#FF0000"));
  EXPECT_EQ(t.table->item(0, 0)->background().style(), Qt::NoBrush);

  struct Case {
    const char* what;
    std::function<void()> act;
    Said want;
  } cases[] = {
      {"the colour cell", [&] { t.on_cell_clicked(0, 0); }, {"colour IORSH_AI_00"}},
      {"a name cell", [&] { t.on_cell_clicked(0, 1); }, {}},
      {"no row", [&] { t.on_cell_clicked(5, 0); }, {}},
      {"another row", [&] { t.table->setCurrentCell(0, 1); }, {"current IORSH_AI_00"}},
      {"untick",
       [&] { qobject_cast<QCheckBox*>(t.table->cellWidget(1, 0))->setChecked(false); },
       {"toggled IORSH_DI_001 0"}},
      {"show a row's signal", [&] { t.show_signal("IORSH_AI_00"); }, {"toggled IORSH_AI_00 2"}},
      {"a filter given", [&] { t.set_filter("di"); }, {"filter di"}},
      {"a filter typed", [&] { t.filter->setText("di|ai"); }, {"filter di|ai"}},
  };
  for (auto& c : cases) {
    c.act();
    EXPECT_EQ(heard.take(), c.want) << c.what;
  }
  EXPECT_EQ(t.var_info->text(), "IORSH_AI_00(AggregateScale1.sig)\ncoeff 0.5, offset 10");

  // A signal whose row the filter hides is shown all the same; a colour for it paints nothing.
  t.set_filter("di");
  t.fill(vars, {}, {});
  heard.take();
  ASSERT_EQ(t.table->rowCount(), 1);
  t.show_signal("IORSH_AI_00");
  EXPECT_EQ(heard.take(), Said{"toggled IORSH_AI_00 2"});
  t.paint("IORSH_AI_00", "#00FF00");
  t.paint("IORSH_DI_001", "#0000FF");
  EXPECT_EQ(t.table->item(0, 0)->background().color(), QColor("#0000FF"));
  // The information line stays until the user chooses a row: refilling moves no current row.
  EXPECT_EQ(t.var_info->text(), "IORSH_AI_00(AggregateScale1.sig)\ncoeff 0.5, offset 10");
}
