/*
 * Each row is bound to its signal by the raw name, held by the row's check box and in column 1,
 * and handlers read it back from there rather than keep a row index. An edit of the filter only
 * emits filter_changed; rows change when fill() runs, which reads the filter field itself. Ticks
 * made by code travel the same path as ticks by the user: the box's state change becomes toggled.
 * Texts for the information line are stored first and then rendered together by show_info().
 */
#include "gui/signal_table.h"

#include <fmt/printf.h>

#include <QHeaderView>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "core/table_filter.h"
#include "gui/qt_text.h"
#include "koralib/core/text.h"

namespace tracelens {

// The connection exists before anyone can tick the box, so the setChecked(true) in fill() is
// passed on too. Setting a state the box already has emits nothing.
MyCheckBox::MyCheckBox(const std::string& v, SignalTable* parent) : var(v), parent_table(parent) {
  setToolTip("tick to draw the signal; click beside the box for another colour");
  connect(this, &QCheckBox::stateChanged, this,
          [this](int state) { emit parent_table->toggled(var, state); });
}

bool MyCheckBox::hitButton(const QPoint& pos) const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  // A few pixels of slack around the box, so it is not fiddly to hit either.
  QRect box =
      style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this).adjusted(-2, -2, 2, 2);
  return box.contains(pos);
}

// The caller owns the item until setItem() hands it to the table. The tooltip gives the whole text
// where the column cuts it off.
QTableWidgetItem* make_table_item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setToolTip(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
#ifdef _WIN32
  QFont f = item->font();
  f.setPointSize(7);
  item->setFont(f);
#endif
  return item;
}

// The three maps are kept by reference: they must outlive the table, and later changes to them
// show at the next lookup.
SignalTable::SignalTable(const NameMap& ior_to_base, const CoeffMap& coeffs, const OffsMap& offs,
                         QWidget* parent)
    : QWidget(parent), ior_to_base_(ior_to_base), coeffs_(coeffs), offs_(offs) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  filter = new QLineEdit();
  filter->setPlaceholderText("filter: di|do or di,do");
  connect(filter, &QLineEdit::textChanged, this, &SignalTable::filter_changed);
  column->addWidget(filter);

  table = new QTableWidget();
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(1);
  table->setColumnCount(3);
  table->setHorizontalHeaderLabels({"", "name", "symbolic name"});
  table->horizontalHeader()->setMinimumSectionSize(5);
  // Wide enough that the colour beside the check box is easy to click.
  table->setColumnWidth(0, 44);
  table->horizontalHeader()->setStretchLastSection(true);
  table->setMinimumWidth(320);
  connect(table, &QTableWidget::currentCellChanged, this, &SignalTable::on_current_cell_changed);
  connect(table, &QTableWidget::cellClicked, this, &SignalTable::on_cell_clicked);
  column->addWidget(table, 1);

  var_info = new QLabel();
  var_info->setWordWrap(true);
  column->addWidget(var_info);
}

void SignalTable::fill(const std::set<std::string>& vars, const std::set<std::string>& shown,
                       const std::map<std::string, std::string>& colors) {
  auto flt = parse_filter(filter->text().toStdString());
  // These are borrowed pointers to items that setRowCount(0) deletes, so they go first.
  color_items.clear();
  // Rebuilding moves Qt's current cell on its own; only the user's choice of a row may change
  // the current signal and with it the calibration of the readout.
  QSignalBlocker quiet(table);
  table->setCurrentCell(-1, -1);
  table->setRowCount(0);
  for (const auto& var : vars) {
    if (!filter_matches(var, flt, ior_to_base_)) continue;
    int row = table->rowCount();
    table->insertRow(row);
    auto* cb = new MyCheckBox(var, this);
    // The blocker silences the table, not its boxes: toggled goes out here, in the middle of the
    // rebuild.
    if (shown.count(var)) cb->setChecked(true);
    table->setCellWidget(row, 0, cb);
    auto* color_item = new QTableWidgetItem();
    color_item->setFlags(color_item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEditable));
    // Looked up after the tick, since a handler may have just added the colour to this very map;
    // paint() would miss it, the row not being in color_items yet.
    auto c = colors.find(var);
    if (c != colors.end()) color_item->setBackground(QColor(qs(c->second)));
    table->setItem(row, 0, color_item);
    color_items[var] = color_item;
    table->setItem(row, 1, make_table_item(qs(var)));
    auto s = ior_to_base_.find(var);
    table->setItem(row, 2, make_table_item(s == ior_to_base_.end() ? QString() : qs(s->second)));
  }
  table->resizeColumnToContents(1);
}

void SignalTable::paint(const std::string& var, const std::string& colour) {
  auto it = color_items.find(var);
  if (it != color_items.end()) it->second->setBackground(QColor(qs(colour)));
}

// A row already ticked emits nothing. Without a row, toggled is emitted directly.
void SignalTable::show_signal(const std::string& var) {
  for (int row = 0; row < table->rowCount(); ++row) {
    auto* cb = qobject_cast<MyCheckBox*>(table->cellWidget(row, 0));
    if (cb && cb->var == var) {
      cb->setChecked(true);  // passed on by the box
      return;
    }
  }
  emit toggled(var, Qt::Checked);
}

void SignalTable::set_filter(const QString& text) {
  {
    // With the field's own signal blocked, the single emit below goes out even when the text is
    // the same as before.
    QSignalBlocker quiet(filter);
    filter->setText(text);
  }
  emit filter_changed(text);
}

void SignalTable::say(const QString& text, Qt::TextFormat format) {
  said_ = text;
  said_format_ = format;
  show_info();
}

void SignalTable::set_notice(const QString& html) {
  notice_ = html;
  show_info();
}

void SignalTable::show_info() {
  if (notice_.isEmpty()) {
    var_info->setTextFormat(said_format_);
    var_info->setText(said_);
    return;
  }
  // Notice and text share one rich-text label, so plain text is escaped first and its line breaks
  // replaced after; the other way round the tags would be escaped too. "a<b", newline, "c" becomes
  // "a&lt;b<br>c".
  QString said = said_format_ == Qt::RichText ? said_ : said_.toHtmlEscaped().replace('\n', "<br>");
  var_info->setTextFormat(Qt::RichText);
  var_info->setText(said.isEmpty() ? notice_ : notice_ + "<br>" + said);
}

// Row -1, no current cell, leaves the last text standing. A signal "x" in none of the maps reads
// "x()" and "coeff 1, offset 0", the calibration that changes nothing.
void SignalTable::on_current_cell_changed(int row, int, int, int) {
  QTableWidgetItem* item = row >= 0 ? table->item(row, 1) : nullptr;
  if (!item) return;
  std::string var = item->text().toStdString();
  auto s = ior_to_base_.find(var);
  auto c = coeffs_.find(var);
  auto o = offs_.find(var);
  say(qs(fmt::sprintf("%s(%s)\ncoeff %s, offset %s", var, s == ior_to_base_.end() ? "" : s->second,
                      c == coeffs_.end() ? std::string("1") : koralib::float_repr(c->second),
                      o == offs_.end() ? std::string("0") : std::to_string(o->second))));
  emit current_changed(var);
}

void SignalTable::on_cell_clicked(int row, int column) {
  QTableWidgetItem* item = table->item(row, 1);
  if (!item || column != 0) return;
  emit colour_clicked(item->text().toStdString());
}

}  // namespace tracelens
