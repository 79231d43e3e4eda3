// The signal table: the filter, one row per loaded signal that passes it (a check box, the
// colour cell beside it, the raw and the symbolic name), the current row, and the information
// line under the table. It shows the ticks and colours the plot holds, and tells what the user
// does to a row: a signal to show or hide, a click on its colour cell, another current signal.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QWidget>
#include <map>
#include <set>
#include <string>

#include "analysis/naming.h"

namespace tracelens {

class SignalTable;

// A table check box that knows its signal and passes every change of its state on at once.
class MyCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  MyCheckBox(const std::string& var, SignalTable* parent);
  std::string var;
  SignalTable* parent_table;

 protected:
  // Only the box itself toggles: a click beside it falls through to the colour cell below.
  bool hitButton(const QPoint& pos) const override;
};

QTableWidgetItem* make_table_item(const QString& text);

class SignalTable : public QWidget {
  Q_OBJECT
 public:
  SignalTable(const NameMap& ior_to_base, const CoeffMap& coeffs, const OffsMap& offs,
              QWidget* parent = nullptr);

  // Rebuilds the rows from `vars`, those that pass the filter, in name order. The rows of
  // `shown` signals come ticked, which is passed on like a tick by the user; `colors` paint
  // the colour cells.
  void fill(const std::set<std::string>& vars, const std::set<std::string>& shown,
            const std::map<std::string, std::string>& colors);
  // Paints a signal's colour cell, when it has a row.
  void paint(const std::string& var, const std::string& colour);
  // Ticks a signal's row; when the filter hides its row, the tick is passed on all the same.
  void show_signal(const std::string& var);
  // Puts a text into the filter field, passed on as one change.
  void set_filter(const QString& text);
  // The information line: the current signal, or what the window has to say.
  void say(const QString& text, Qt::TextFormat format = Qt::PlainText);
  // A notice that stays on the information line above whatever else is said (the damaged
  // recordings of the load, until the next one); empty: none.
  void set_notice(const QString& html);

  void on_current_cell_changed(int row, int column, int row_prev, int column_prev);
  void on_cell_clicked(int row, int column);

  QLineEdit* filter = nullptr;
  QTableWidget* table = nullptr;
  QLabel* var_info = nullptr;
  std::map<std::string, QTableWidgetItem*> color_items;

 signals:
  // The filter's text changed: the rows are to be rebuilt.
  void filter_changed(const QString& text);
  // A signal to show (state other than 0) or to hide.
  void toggled(const std::string& var, int state);
  void colour_clicked(const std::string& var);
  void current_changed(const std::string& var);

 private:
  void show_info();

  const NameMap& ior_to_base_;
  const CoeffMap& coeffs_;
  const OffsMap& offs_;
  QString notice_, said_;
  Qt::TextFormat said_format_ = Qt::PlainText;
};

}  // namespace tracelens
