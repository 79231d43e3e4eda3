/*
 * Builds a tab widget that measures the loaded signals in three ways: statistics between the two
 * time cursors, delays from a command's edges to the feedback's answers, and dosings found with
 * the plant structure. The update methods empty and refill their tables from the shared series.
 * Rows of responses and dosings carry in Qt::UserRole + 1 the index of their result in computed or
 * dosings_found, because sorting moves rows away from that order. A click follows the index back
 * to the result and sets the plot's cursors on it. The cursors' own signal then returns, queued,
 * and clears selections that they no longer describe.
 */
#include "gui/measure_panels.h"

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/dosing_marks.h"
#include "core/plot_logic.h"
#include "core/table_filter.h"
#include "gui/overlay_window.h"
#include "gui/plot_view.h"
#include "gui/qt_text.h"
#include "gui/signal_table.h"

namespace tracelens {

namespace {

// Seven significant digits, with an exponent where 'g' calls for one: 1234.56789 gives "1234.568",
// 12345678 gives "1.234568e+07".
QString number(double v) { return QString::number(v, 'g', 7); }

// The symbolic name of a signal; a recalculated series is named after its raw signal.
QString symbolic(const NameMap& names, const std::string& var) {
  // The suffix is stripped only from a name longer than itself, so the raw name looked up is not
  // empty: "w1_recalc" falls back to "w1".
  static const std::string RECALC = "_recalc";
  auto s = names.find(var);
  if (s == names.end() && var.size() > RECALC.size() &&
      var.compare(var.size() - RECALC.size(), RECALC.size(), RECALC) == 0) {
    // A raw signal whose symbolic name is empty passes on to the last return and gives an empty
    // text, not a bare " (recalculated)".
    s = names.find(var.substr(0, var.size() - RECALC.size()));
    if (s != names.end() && !s->second.empty()) return qs(s->second) + " (recalculated)";
  }
  return s == names.end() ? QString() : qs(s->second);
}

// A cell that sorts by a number of its own rather than by its text.
class SortItem : public QTableWidgetItem {
 public:
  // The key lies in Qt::UserRole, apart from the text shown, so a "-" can sort as infinity and a
  // time by its seconds. An index stored beside it must use another role.
  SortItem(const QString& text, double key) : QTableWidgetItem(text) {
    setData(Qt::UserRole, key);
    setFlags(flags() & ~Qt::ItemIsEditable);
  }
  // QTableWidget sorts through this operator. A cell without a key would count as 0, so a column
  // should hold SortItems throughout or none.
  bool operator<(const QTableWidgetItem& o) const override {
    return data(Qt::UserRole).toDouble() < o.data(Qt::UserRole).toDouble();
  }
};

// For columns that sort by their text. The table that receives the item through setItem owns it
// from then on.
QTableWidgetItem* cell(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

// Sizes each column to its widest text with a small margin (the style's own leaves room for
// decorations these cells do not have), so that a dozen columns fit a window of the default
// size; where they still do not, the given columns (the names) at most as wide as said, their
// full text in the tooltip.
void fit_columns(QTableWidget* t, const std::map<int, int>& most) {
  // Needs a header item for each column, as make_table provides; cells that were not set are
  // passed over.
  const QFontMetrics cells(t->font()), header(t->horizontalHeader()->font());
  constexpr int MARGIN = 12;
  std::vector<int> widths(t->columnCount());
  int total = 0;
  for (int c = 0; c < t->columnCount(); ++c) {
    int w = header.horizontalAdvance(t->horizontalHeaderItem(c)->text());
    for (int r = 0; r < t->rowCount(); ++r)
      if (auto* item = t->item(r, c)) w = std::max(w, cells.horizontalAdvance(item->text()));
    widths[c] = w + MARGIN;
    // Hidden columns take no room, so they must be hidden before this is called, or the total
    // comes out too large and names are cut without need.
    if (!t->isColumnHidden(c)) total += widths[c];
  }
  for (int c = 0; c < t->columnCount(); ++c) {
    int w = widths[c];
    // The cap applies only when the columns together overflow the viewport: with a cap of 130, a
    // name column of 200 shrinks to 130 and one of 90 stays at 90.
    if (auto m = most.find(c); m != most.end() && total > t->viewport()->width())
      w = std::min(w, m->second);
    t->setColumnWidth(c, w);
  }
}

// Starts without rows and without a parent; the layout it is added to gives it one.
QTableWidget* make_table(const QStringList& headers) {
  auto* t = new QTableWidget(0, headers.size());
  t->setHorizontalHeaderLabels(headers);
  t->verticalHeader()->hide();
  t->verticalHeader()->setDefaultSectionSize(18);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  // The last column takes up spare width; the statistics table turns this off again because its
  // columns are sized one by one.
  t->horizontalHeader()->setStretchLastSection(true);
  return t;
}

}  // namespace

SignalChooser::SignalChooser(const QString& label, const LoadedSeries& series,
                             const NameMap& ior_to_base, QWidget* parent)
    : QWidget(parent), series_(series), ior_to_base_(ior_to_base) {
  // The label and filter above the list, so that choosers fit a narrow column.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(2);
  grid->addWidget(new QLabel(label), 0, 0);
  filter = new QLineEdit();
  filter->setPlaceholderText("filter: name or symbolic name");
  grid->addWidget(filter, 0, 1);
  box = new QComboBox();
  // The box's width follows the 24 characters set below and not its longest entry; otherwise one
  // long signal name would push against the narrow column of the responses page.
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(24);
  box->setPlaceholderText("choose a signal");
  grid->addWidget(box, 1, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  // The list stays empty until the first refill; after that, each edit of the filter rebuilds it.
  connect(filter, &QLineEdit::textChanged, this, [this] { refill(); });
}

// Rebuilds the list from the load's signals and the filter while keeping the choice by name, since
// its index may shift. Listeners hear of it once at the end, and only if the chosen signal is a
// different one.
void SignalChooser::refill() {
  auto keep = chosen();
  // Clearing the box and setting its index would emit currentIndexChanged on the way, and the
  // responses would be computed for choices that last only an instant.
  QSignalBlocker quiet(box);
  box->clear();
  auto flt = parse_filter(filter->text().toStdString());
  for (const auto& var : series_.vars_) {
    if (!filter_matches(var, flt, ior_to_base_)) continue;
    QString text = qs(var);
    QString name = symbolic(ior_to_base_, var);
    if (!name.isEmpty()) text += "   " + name;
    // The bare signal name goes along as data, because the text may have the symbolic name
    // appended and could not be looked up in the series.
    box->addItem(text, qs(var));
  }
  // -1 when nothing was chosen, or when the chosen signal is filtered out or gone from the load.
  int i = keep ? box->findData(qs(*keep)) : -1;
  // Nothing is chosen until the user chooses; typing a filter that matches is choosing its first
  // match, so that the choice is never an empty box over a list that has the signal.
  if (i < 0 && !filter->text().isEmpty() && box->count() > 0) i = 0;
  box->setCurrentIndex(i);
  // Signals emitted while blocked are lost, so the block must end before the emit below.
  quiet.unblock();
  // Compared by name: a signal that moved from index 5 to 0 is the same choice and stays silent,
  // while another signal that landed on the old index is announced.
  if (chosen() != keep) emit box->currentIndexChanged(box->currentIndex());
}

// Index -1 is the state of no choice; callers must expect nullopt after a refill too, when the
// filter or a new load removed the signal.
std::optional<std::string> SignalChooser::chosen() const {
  if (box->currentIndex() < 0) return std::nullopt;
  return box->currentData().toString().toStdString();
}

void SignalChooser::choose(const std::string& var) {
  // The signal may be hidden by the filter or not listed yet. Clearing a filter that has text
  // refills the box by its signal; the explicit refill also covers a filter that was already
  // empty.
  if (box->findData(qs(var)) < 0) {
    filter->clear();
    refill();
  }
  // A signal the load does not have yields -1 here, which leaves nothing chosen.
  box->setCurrentIndex(box->findData(qs(var)));
}

// Lays out the three pages, then connects their controls. Nothing is computed here: the tables
// fill when on_new_data, a control or a change of tab calls the update methods.
MeasurePanels::MeasurePanels(const LoadedSeries& series, const NameMap& ior_to_base, PlotView* plot,
                             SignalTable* table)
    : series_(series), ior_to_base_(ior_to_base), plot_(plot), table_(table) {
  // Statistics.
  auto* page = new QWidget();
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(2, 2, 2, 2);
  stats_hint = new QLabel();
  stats_hint->setWordWrap(true);
  v->addWidget(stats_hint);
  stats = make_table({"name", "symbolic name", "at t1", "at t2", "min", "max", "mean", "changes",
                      "rising", "falling", "ON time", "duty"});
  stats->horizontalHeader()->setStretchLastSection(false);  // every column as wide as it needs
  stats->setToolTip("statistics between the time cursors; Ctrl+C copies the table");
  // Lets eventFilter see the table's key presses, so that Ctrl+C copies the whole table; the other
  // two tables do the same.
  stats->installEventFilter(this);
  v->addWidget(stats, 1);
  addTab(page, "statistics");

  // Responses.
  // Responses: the choices in a column on the left, the edges beside them.
  page = new QWidget();
  auto* h = new QHBoxLayout(page);
  h->setContentsMargins(2, 2, 2, 2);
  auto* controls = new QWidget();
  // Keeps the choosers from taking the width that the table of edges beside them needs.
  controls->setMaximumWidth(340);
  v = new QVBoxLayout(controls);
  v->setContentsMargins(0, 0, 0, 0);
  command = new SignalChooser("command", series_, ior_to_base_);
  feedback = new SignalChooser("feedback", series_, ior_to_base_);
  v->addWidget(command);
  v->addWidget(feedback);
  auto* opts = new QGridLayout();
  edge = new QComboBox();
  edge->addItem("rising edges", "rising");
  edge->addItem("falling edges", "falling");
  answer = new QComboBox();
  answer->addItem("answer: changes", "change");
  answer->addItem("answer: becomes non-0", "rising");
  answer->addItem("answer: becomes 0", "falling");
  // The empty data is a marker: update_responses then passes no answer at all, where the other
  // entries are parsed into one.
  answer->addItem("answer like command", QString());
  answer->setToolTip("how the feedback answers: by leaving the value it had at the command's edge "
                     "(either polarity), or by becoming non-0 or 0");
  timeout = new QDoubleSpinBox();
  // Up to one day in seconds. The minimum 0 doubles as "no time-out": the box shows the special
  // text there, and update_responses passes no limit.
  timeout->setRange(0, 86400);
  timeout->setDecimals(1);
  timeout->setSuffix(" s");
  timeout->setSpecialValueText("no time-out");
  opts->addWidget(edge, 0, 0);
  opts->addWidget(answer, 0, 1);
  opts->addWidget(new QLabel("time-out"), 1, 0);
  opts->addWidget(timeout, 1, 1);
  v->addLayout(opts);
  v->addStretch(1);
  h->addWidget(controls);
  // The summary above the edges, where it has the width of the table.
  auto* listing = new QVBoxLayout();
  summary = new QLabel();
  summary->setWordWrap(true);
  summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  listing->addWidget(summary);
  responses = make_table({"command edge", "delay (s)", ""});
  responses->setSortingEnabled(true);
  // Also sets the header's sort column, which is applied again whenever update_responses turns
  // sorting back on.
  responses->sortItems(0, Qt::AscendingOrder);  // in time order until the user sorts otherwise
  responses->setToolTip("click a row to see that edge on the plot; Ctrl+C copies the table");
  responses->installEventFilter(this);
  listing->addWidget(responses, 1);
  h->addLayout(listing, 1);
  addTab(page, "responses");

  // Dosings.
  page = new QWidget();
  v = new QVBoxLayout(page);
  v->setContentsMargins(2, 2, 2, 2);
  dosings_hint = new QLabel();
  dosings_hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->addWidget(dosings_hint);
  dosing_table = make_table({"feeder", "opened", "duration (s)", "coarse (s)", "dosed", "in flight",
                             "flow (/s)", "interrupted", "stands out"});
  dosing_table->setSortingEnabled(true);
  // Column 1 is the time of opening; sorting by column 0 would group the rows by feeder name.
  dosing_table->sortItems(1, Qt::AscendingOrder);
  dosing_table->setToolTip("click a row to see that dosing on the plot; Ctrl+C copies the table");
  dosing_table->installEventFilter(this);
  v->addWidget(dosing_table, 1);
  addTab(page, "dosings");
  connect(dosing_table, &QTableWidget::cellClicked, this,
          [this](int row, int) { on_dosing_clicked(row); });

  // A refill that changes the choice reaches this as well, through the signal it emits by hand.
  for (auto* c : {command, feedback})
    connect(c->box, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { update_responses(); });
  connect(edge, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { update_responses(); });
  connect(answer, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this] { update_responses(); });
  connect(timeout, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          [this] { update_responses(); });
  connect(responses, &QTableWidget::cellClicked, this, [this](int row, int) { on_response_clicked(row); });
  // update_stats does nothing while the panels are hidden, so a change of tab brings the figures
  // up to date with the cursors.
  connect(this, &QTabWidget::currentChanged, this, [this] { update_stats(); });
  auto* open = new QPushButton("cycle overlay...");
  open->setToolTip("every ticked signal once per cycle of a trigger, laid over each other");
  setCornerWidget(open);
  connect(open, &QPushButton::clicked, this, [this] { open_overlay(); });
  // Queued: a row or a cycle sets both cursors one after the other, and only then do they
  // describe it.
  connect(plot_, &PlotView::cursors_changed, this, &MeasurePanels::drop_stale_selections,
          Qt::QueuedConnection);
}

// Compares the cursors with the times that the selected rows and cycles stand for and clears what
// does not fit. It relies on the click handlers setting the cursors to exactly these times; change
// one side and a clicked row loses its selection at once.
void MeasurePanels::drop_stale_selections() {
  const CursorLine *a = plot_->linev1, *b = plot_->linev2;
  const bool both = a->shown() && b->shown();
  // The cursors may have been dragged past each other, so they are compared as earlier and later,
  // not as first and second.
  const double lo = std::min(a->value(), b->value()), hi = std::max(a->value(), b->value());
  // Within a millisecond counts as the same time.
  auto near = [](double x, double y) { return std::abs(x - y) < 1e-3; };
  // A response stands for its edge and its answer; a cycle for its trigger edge.
  for (QTableWidgetItem* item : responses->selectedItems()) {
    // The index is kept in column 0, whichever cell is selected. A missing cell gets an index past
    // the end, which makes r null and the selection stale.
    auto* at = responses->item(item->row(), 0);
    size_t i = at ? static_cast<size_t>(at->data(Qt::UserRole + 1).toInt()) : computed.size();
    const Response* r = i < computed.size() ? &computed[i] : nullptr;
    // An edge at 100 answered after 2.5 s needs the cursors at 100 and 102.5; one without an
    // answer needs both at 100.
    if (!both || !r || !near(lo, r->t) || !near(hi, r->delay ? r->t + *r->delay : r->t)) {
      // One row that does not fit clears the whole selection, so there is nothing left to check.
      responses->clearSelection();
      break;
    }
  }
  for (QTableWidgetItem* item : dosing_table->selectedItems()) {
    auto* at = dosing_table->item(item->row(), 0);
    size_t i = at ? static_cast<size_t>(at->data(Qt::UserRole + 1).toInt()) : dosings_found.size();
    const dosings::Dosing* d = i < dosings_found.size() ? &dosings_found[i] : nullptr;
    // The later cursor belongs at the end of the duration, not at the settled time to which the
    // view extends.
    if (!both || !d || !near(lo, d->t) || !near(hi, d->t + d->duration)) {
      dosing_table->clearSelection();
      break;
    }
  }
  if (!overlay) return;
  // One cursor on the trigger edge is enough; the other may stand anywhere.
  auto describes_cycle = [&](double t) { return both && (near(lo, t) || near(hi, t)); };
  for (QListWidgetItem* item : overlay->outliers->selectedItems())
    if (!describes_cycle(item->data(Qt::UserRole).toDouble())) item->setSelected(false);
  bool replot = false;
  for (int i = 0; i < overlay->plot->plottableCount(); ++i) {
    QCPAbstractPlottable* p = overlay->plot->plottable(i);
    // Plottables without this property are not cycles and keep their selection.
    QVariant t = p->property("cycle_t");
    if (p->selected() && t.isValid() && !describes_cycle(t.toDouble())) {
      p->setSelection(QCPDataSelection());
      replot = true;
    }
  }
  if (replot) overlay->plot->replot(QCustomPlot::rpQueuedReplot);
}

void MeasurePanels::open_overlay() {
  // Created at the first opening and used again afterwards, so found_events is handed over here
  // just once.
  if (!overlay) {
    overlay = new OverlayWindow(series_, ior_to_base_, plot_, window());
    overlay->found_events = found_events;
  }
  overlay->show();
  overlay->raise();
  // Must follow show(), since refresh_overlay passes over a window that is not visible.
  refresh_overlay();
}

void MeasurePanels::refresh_overlay() {
  // A hidden window is spared the work; open_overlay refreshes it when it is shown again.
  if (!overlay || !overlay->isVisible()) return;
  overlay->on_new_data();
}

// Fills one row for each shown signal the load has, taking the figures between the cursors, and
// then hides the columns that stayed empty.
void MeasurePanels::update_stats() {
  if (!isVisible()) return;  // computed when the panel is shown
  stats->setRowCount(0);
  bool placed = plot_->linev1->shown() && plot_->linev2->shown();
  if (!placed) {
    stats_hint->setText("Place both time cursors (key 1 over the plot, twice) to see the shown "
                        "signals' statistics between them.");
    return;
  }
  // Ordered, so that "at t1" is the earlier time whichever cursor stands there.
  double t1 = std::min(plot_->linev1->value(), plot_->linev2->value());
  double t2 = std::max(plot_->linev1->value(), plot_->linev2->value());
  stats_hint->setText(qs(local_time_text(t1) + " - " + local_time_text(t2)));
  for (const auto& var : plot_->_shown) {
    auto x = series_.xdata.find(var);
    // A signal can be shown on the plot while the load has no points for it; it gets no row. Those
    // found here are read from data with at(), so both maps must hold the same names.
    if (x == series_.xdata.end()) continue;
    // From the load's index: a drag asks for this at every move of the mouse.
    auto st = signal_stats({x->second, series_.data.at(var)}, series_.stats_index_of(var), t1, t2);
    int row = stats->rowCount();
    stats->insertRow(row);
    for (int col : {0, 1}) {
      auto* name = cell(col == 0 ? qs(var) : symbolic(ior_to_base_, var));
      name->setToolTip(name->text());  // the full name where the column cuts it
      stats->setItem(row, col, name);
    }
    if (!st) continue;  // no value between the cursors: every figure stays empty
    // Values are taken where the cursors stand; a signal that starts later has none at t1.
    auto at1 = value_at({x->second, series_.data.at(var)}, t1);
    if (at1) stats->setItem(row, 2, cell(number(*at1)));
    if (st->at_to) stats->setItem(row, 3, cell(number(*st->at_to)));
    // Digital signals fill columns 7 to 11 and the others 4 to 6. These numbers follow the order
    // of the headers given to make_table.
    if (is_digital(var)) {
      stats->setItem(row, 7, cell(QString::number(st->changes)));
      stats->setItem(row, 8, cell(QString::number(st->rising)));
      stats->setItem(row, 9, cell(QString::number(st->falling)));
      stats->setItem(row, 10, cell(qs(interval_text(st->on))));
      // A share of time as a percentage: 0.2534 shows as "25.3 %".
      if (st->duty) stats->setItem(row, 11, cell(QString::number(*st->duty * 100, 'f', 1) + " %"));
    } else {
      stats->setItem(row, 4, cell(number(st->min)));
      stats->setItem(row, 5, cell(number(st->max)));
      stats->setItem(row, 6, cell(number(st->mean)));
    }
  }
  // Figures that no shown signal has (min and max of digital ones, edges of analog ones) give
  // their room to the others.
  for (int c = 1; c < stats->columnCount(); ++c) {
    // The name column is never hidden. The others are decided anew at each update, so a column
    // comes back once a signal has a figure for it.
    bool any = false;
    for (int r = 0; r < stats->rowCount() && !any; ++r)
      any = stats->item(r, c) && !stats->item(r, c)->text().isEmpty();
    stats->setColumnHidden(c, !any);
  }
  // Comes after the hiding because fit_columns counts visible columns only.
  fit_columns(stats, {{0, 130}, {1, 130}});
}

// The choosers come first because update_responses reads their choice. It is called here even
// though a refill may already have triggered it: when the same signals stay chosen no signal is
// emitted, yet their points may be new.
void MeasurePanels::on_new_data() {
  command->refill();
  feedback->refill();
  update_stats();
  update_responses();
  update_dosings();
}

void MeasurePanels::update_responses() {
  // With sorting on, setting a cell in the sorted column moves its row at once, and the next
  // setItem would write into another row.
  responses->setSortingEnabled(false);
  responses->setRowCount(0);
  // Emptied together with the rows, whose stored indexes point into it.
  computed.clear();
  auto c = command->chosen();
  auto f = feedback->chosen();
  if (!c || !f || !series_.bounds || !series_.bounds->first) {
    summary->setText(series_.vars_.empty() ? "Load recordings, then choose a command and its "
                                             "feedback."
                                           : "Choose a command and its feedback.");
    return;
  }
  auto cx = series_.xdata.find(*c), fx = series_.xdata.find(*f);
  if (cx == series_.xdata.end() || fx == series_.xdata.end()) {
    summary->setText("The load has no such signal.");
    return;
  }
  Edge e = parse_edge(edge->currentData().toString().toStdString());
  // Left unset for "answer like command", the entry with empty data.
  std::optional<Answer> a;
  if (!answer->currentData().toString().isEmpty())
    a = parse_answer(answer->currentData().toString().toStdString());
  std::optional<double> to;
  if (timeout->value() > 0) to = timeout->value();
  double from = *series_.bounds->first, till = *series_.bounds->second;
  // Narrows the search from the whole load to this span: with 10 to 20, an edge at exactly 10
  // counts and one at exactly 20 does not.
  if (edges_within) {
    // Edges at times in (from, till]: just before each end, so that the first instant is in
    // and the end is out.
    from = std::nextafter(edges_within->first, -INFINITY);
    till = std::nextafter(edges_within->second, -INFINITY);
  }
  // Qualified because the member table of the same name hides the function here.
  computed = tracelens::responses({cx->second, series_.data.at(*c)},
                                  {fx->second, series_.data.at(*f)}, e, from, till, to, a);
  auto s = summarize(computed);
  // Edges without an answer sort as an infinite delay, after all the measured ones in ascending
  // order.
  const double inf = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < computed.size(); ++i) {
    const auto& r = computed[i];
    int row = responses->rowCount();
    responses->insertRow(row);
    auto* at = new SortItem(qs(local_time_text(r.t)), r.t);
    // Row and index agree only until sorting is turned on again; from then on this is the link
    // back to the result.
    at->setData(Qt::UserRole + 1, static_cast<int>(i));
    responses->setItem(row, 0, at);
    QString mark;
    QColor colour;
    // A missing answer takes precedence, as there is no delay to judge; the others are held
    // against the median of this same run.
    if (!r.delay) {
      mark = "no answer";
      colour = QColor(255, 200, 200);
    } else if (s.median && is_outlier(*r.delay, *s.median)) {
      mark = "late";
      colour = QColor(255, 230, 170);
    }
    responses->setItem(row, 1, new SortItem(r.delay ? QString::number(*r.delay, 'f', 3) : "-",
                                            r.delay ? *r.delay : inf));
    responses->setItem(row, 2, cell(mark));
    if (colour.isValid())
      for (int col = 0; col < 3; ++col) responses->item(row, col)->setBackground(colour);
  }
  // Sorts the finished rows by the column the header shows, so the user's order survives an
  // update.
  responses->setSortingEnabled(true);
  responses->resizeColumnsToContents();
  auto secs = [](const std::optional<double>& v) {
    return v ? QString::number(*v, 'f', 3) + " s" : QString("-");
  };
  QString within = edges_within ? qs("from " + local_time_text(edges_within->first) + " to " +
                                     local_time_text(edges_within->second) + ": ")
                                : QString();
  if (computed.empty()) {
    summary->setText(within + "The command has no such edge in the load.");
  } else {
    // The two counts fill %1 and %2 and the four texts the rest, since each arg call takes the
    // lowest places left; reordering the calls would swap the figures.
    summary->setText(
        within + QString("%1 edges, %2 without answer; delay min %3, median %4, max %5, mean %6")
                     .arg(s.edges)
                     .arg(s.missing)
                     .arg(secs(s.min), secs(s.median), secs(s.max), secs(s.mean)));
  }
}

// Shows both signals around the edge and sets the cursors on the edge and its answer, which makes
// the statistics cover the delay.
void MeasurePanels::on_response_clicked(int row) {
  auto* item = responses->item(row, 0);
  if (!item) return;
  size_t i = static_cast<size_t>(item->data(Qt::UserRole + 1).toInt());
  // Guards against a row whose index has no result behind it.
  if (i >= computed.size()) return;
  const Response& r = computed[i];
  // Without an answer both cursors land on the edge.
  double tf = r.delay ? r.t + *r.delay : r.t;
  // Both signals on the plot, the edge in the middle with room for its answer.
  for (const auto& var : {command->chosen(), feedback->chosen()})
    if (var) table_->show_signal(*var);
  // At least 10 s in view, otherwise four times the delay: an answer after 2 s gives 10 s, one
  // after 6 s gives 24 s, with the answer halfway between the middle and the right end.
  double span = std::max(10.0, 4 * (tf - r.t));
  plot_->fit_view(QCPRange(r.t - span / 2, r.t + span / 2));
  for (auto* l : {plot_->linev1, plot_->linev2}) l->add();
  plot_->linev1->setValue(r.t);
  plot_->linev2->setValue(tf);
  plot_->w->replot(QCustomPlot::rpQueuedReplot);
}

// Reads the feeders from the plant structure, measures their dosings over the load and lists them,
// with those that stand out coloured. Whatever prevents this ends in a hint above an empty table.
void MeasurePanels::update_dosings() {
  dosing_table->setSortingEnabled(false);
  dosing_table->setRowCount(0);
  dosings_found.clear();
  // Cleared along with the dosings, which refer to their feeder by its index in this vector.
  feeders.clear();
  if (!series_.bounds || !series_.bounds->second) {
    dosings_hint->setText("Load recordings to see their dosings.");
    return;
  }
  try {
    // An unset callback takes the same path as one that fails, so both end in the hint below.
    if (!plant_structure) throw std::runtime_error("no plant structure is known");
    feeders = dosings::feeders(plant_structure());
  } catch (const std::exception& e) {
    feeders.clear();
    // Only the first line of the message is shown, to keep the hint short.
    dosings_hint->setText(
        qs("The plant structure could not be read: " + std::string(e.what())).section('\n', 0, 0));
    return;
  } catch (...) {
    feeders.clear();
    dosings_hint->setText("The plant structure could not be read.");
    return;
  }
  if (feeders.empty()) {
    dosings_hint->setText("The plant structure has no silo that doses onto a scale.");
    return;
  }
  dosings_found = dosings::measure({series_.xdata, series_.data}, feeders, std::nullopt,
                                   std::nullopt, *series_.bounds->second);
  // Runs parallel to dosings_found: marks[i] belongs to dosing i.
  auto marks = mark_dosings(dosings_found, feeders);
  const double inf = std::numeric_limits<double>::infinity();
  // A figure that could not be determined shows "-" and sorts after the known ones.
  auto figure = [&](const std::optional<double>& v, int decimals) {
    return new SortItem(v ? QString::number(*v, 'f', decimals) : "-", v ? *v : inf);
  };
  int flagged = 0;
  for (size_t i = 0; i < dosings_found.size(); ++i) {
    const auto& d = dosings_found[i];
    const auto& f = feeders[d.feeder];
    int row = dosing_table->rowCount();
    dosing_table->insertRow(row);
    auto* name = cell(qs(f.name));
    // Stored on column 0, where the click handler and drop_stale_selections look for it.
    name->setData(Qt::UserRole + 1, static_cast<int>(i));
    dosing_table->setItem(row, 0, name);
    dosing_table->setItem(row, 1, new SortItem(qs(local_time_text(d.t)), d.t));
    dosing_table->setItem(row, 2, figure(d.duration, 1));
    dosing_table->setItem(row, 3, figure(d.coarse, 1));
    dosing_table->setItem(row, 4, figure(d.dosed, 1));
    dosing_table->setItem(row, 5, figure(d.in_flight, 1));
    dosing_table->setItem(row, 6, figure(d.flow, 2));
    // The keys 1 and 0 bring the interrupted dosings together when this column is sorted.
    dosing_table->setItem(row, 7, new SortItem(d.interrupted ? "yes" : "", d.interrupted ? 1 : 0));
    // A column of its own, so that sorting brings the odd ones together.
    QStringList why, mark;
    if (marks[i].in_flight) {
      why << "in flight far from this feeder's median";
      mark << "in flight";
    }
    if (marks[i].slow) {
      why << "flow below half this feeder's median";
      mark << "flow";
    }
    dosing_table->setItem(row, 8, cell(mark.join(", ")));
    if (why.isEmpty()) continue;
    ++flagged;
    // Reaches into all the columns without a check, so each of them must have been given an item
    // above; a new column needs one too.
    for (int col = 0; col < dosing_table->columnCount(); ++col) {
      dosing_table->item(row, col)->setBackground(QColor(255, 200, 200));
      dosing_table->item(row, col)->setToolTip(why.join("; "));
    }
  }
  dosing_table->setSortingEnabled(true);
  fit_columns(dosing_table, {{0, 160}});
  dosings_hint->setText(dosings_found.empty() ? QString("The load holds no dosing.")
                                              : QString("%1 dosings of %2 feeders, %3 standing out")
                                                    .arg(dosings_found.size())
                                                    .arg(feeders.size())
                                                    .arg(flagged));
}

// Shows the feeder's opening signal and its weight around the dosing, with the cursors on its
// start and the end of its duration.
void MeasurePanels::on_dosing_clicked(int row) {
  auto* item = dosing_table->item(row, 0);
  if (!item) return;
  size_t i = static_cast<size_t>(item->data(Qt::UserRole + 1).toInt());
  if (i >= dosings_found.size()) return;
  const dosings::Dosing& d = dosings_found[i];
  const dosings::Feeder& f = feeders[d.feeder];
  // The weight as calibrated where the load has the calibration, else the counts.
  std::string weight = f.weight + "_recalc";
  if (!series_.xdata.count(weight)) weight = f.weight;
  for (const auto& var : {f.sig_open, weight})
    if (series_.xdata.count(var)) table_->show_signal(var);
  // Two seconds of margin on both sides, and the view runs on to the settled time so that material
  // still in flight can be seen landing.
  plot_->fit_view(QCPRange(d.t - 2, d.t_settled + 2));
  for (auto* l : {plot_->linev1, plot_->linev2}) l->add();
  plot_->linev1->setValue(d.t);
  plot_->linev2->setValue(d.t + d.duration);
  plot_->w->replot(QCustomPlot::rpQueuedReplot);
}

// Tab-separated lines, headers first, in the order the rows are sorted at the moment. Takes all
// rows whatever is selected, and hidden columns too; a missing cell becomes an empty field so that
// the columns stay aligned.
QString MeasurePanels::table_text(const QTableWidget* t) {
  QString out;
  for (int c = 0; c < t->columnCount(); ++c)
    out += (c ? "\t" : "") + t->horizontalHeaderItem(c)->text();
  out += "\n";
  for (int r = 0; r < t->rowCount(); ++r) {
    for (int c = 0; c < t->columnCount(); ++c) {
      auto* item = t->item(r, c);
      out += (c ? "\t" : "") + (item ? item->text() : QString());
    }
    out += "\n";
  }
  return out;
}

bool MeasurePanels::eventFilter(QObject* obj, QEvent* ev) {
  // The type is checked before the cast, as other events are not key events. matches() follows the
  // platform's own shortcut for copying.
  if (ev->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(ev)->matches(QKeySequence::Copy)) {
    if (auto* t = qobject_cast<QTableWidget*>(obj)) {
      QApplication::clipboard()->setText(table_text(t));
      // Ends the event here, so the table's own key handling does not see it.
      return true;
    }
  }
  return QTabWidget::eventFilter(obj, ev);
}

}  // namespace tracelens
