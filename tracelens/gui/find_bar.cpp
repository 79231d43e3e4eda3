/*
 * Evaluates a typed condition over the loaded series and shows the matching events as bands on the
 * plot and as rows in a list. Each change of the text, of min or of join, and each new load, goes
 * through evaluate(), which replaces the events, forgets the current one and refreshes bands, list
 * and status. Stepping by key and clicking a row both end in frame(), which moves the view and the
 * two cursors to one event. The bands read the bar's own event vector, so it is refilled in place
 * and the bands are deleted with the bar.
 */
#include "gui/find_bar.h"

#include <fmt/format.h>

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QToolButton>
#include <algorithm>

#include "analysis/time_text.h"
#include "core/find_events.h"
#include "gui/plot_view.h"
#include "gui/qt_text.h"

namespace tracelens {

namespace {

QDoubleSpinBox* seconds_box(const QString& tip) {
  auto* b = new QDoubleSpinBox();
  b->setRange(0, 86400);
  b->setDecimals(1);
  b->setSuffix(" s");
  b->setToolTip(tip);
  // The value changes when the entry is finished, not at each digit: typing 120 must not evaluate
  // the condition for 1 and 12 on the way.
  b->setKeyboardTracking(false);
  return b;
}

QTableWidgetItem* cell(const QString& text, double key) {
  auto* item = new QTableWidgetItem(text);
  item->setData(Qt::UserRole, key);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

}  // namespace

// Keeps a reference to the events, not a copy: after the owner refills the vector a replot is
// enough to show the new ones. The vector must outlive this object.
EventBands::EventBands(QCustomPlot* plot, const std::vector<find::Event>& events)
    : QCPLayerable(plot, "grid"), events_(events) {  // under the traces
  setAntialiased(false);
}

// Limits the painting to the inside of the axes, so that bands do not run over the labels.
QRect EventBands::clipRect() const { return mParentPlot->axisRect()->rect(); }

void EventBands::applyDefaultAntialiasingHint(QCPPainter* painter) const {
  applyAntialiasingHint(painter, mAntialiased, QCP::aeOther);
}

// Walks the events in view and merges those that touch on screen, so the number of fills is
// bounded by the width in pixels, not by the number of events. Merging also keeps the
// half-transparent colour even, as overlapping fills would come out darker.
void EventBands::draw(QCPPainter* painter) {
  if (events_.empty()) return;
  QCPAxis* x = mParentPlot->xAxis;
  const QRect r = clipRect();
  const QCPRange shown = x->range();
  const QColor colour(255, 160, 0, 60);
  // The first event that ends in view; the events are in time order and do not overlap.
  auto it = std::lower_bound(events_.begin(), events_.end(), shown.lower,
                             [](const find::Event& e, double t) { return e.end <= t; });
  std::optional<std::pair<double, double>> run;  // pixels, the events painted as one
  auto paint = [&] {
    painter->fillRect(QRectF(run->first, r.top(), run->second - run->first, r.height()), colour);
  };
  for (; it != events_.end() && it->start < shown.upper; ++it) {
    // Ends far outside are cut to one view width beyond the edge, which keeps the pixel values
    // moderate and the cut out of sight. With 100 to 200 shown, an event from -5000 to 1000000 is
    // drawn from 0 to 300.
    double a = x->coordToPixel(std::max(it->start, shown.lower - shown.size()));
    double b = x->coordToPixel(std::min(it->end, shown.upper + shown.size()));
    if (a > b) std::swap(a, b);
    // At least one pixel wide, or a short event would vanish when zoomed out.
    b = std::max(b, a + 1);
    // A gap of up to one pixel is closed: after a run of 10 to 14, a band of 14.6 to 15.6 extends
    // it to 15.6, while one starting at 17 begins a new run.
    if (run && a <= run->second + 1) {
      run->second = std::max(run->second, b);
      continue;
    }
    if (run) paint();
    run = {a, b};
  }
  // The loop paints a run only when the next one begins, so the last is still pending here.
  if (run) paint();
}

// Keeps a reference to the series, which must outlive the bar. The bar starts hidden, and its
// event filters on the condition and the plot lead to eventFilter().
FindBar::FindBar(const LoadedSeries& series, PlotView* plot, QWidget* parent)
    : QWidget(parent), series_(series), plot_(plot) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new QLabel("find"));
  condition = new QLineEdit();
  condition->setPlaceholderText("WaterBin1.sig_open & WaterBin1.sig_is_closed");
  condition->setToolTip(
      "a condition over signals: raw or symbolic names (Node.field, Node.field.i), comparisons "
      "with numbers (< <= > >= == !=), ! & | and parentheses; a name in double quotes may hold "
      "any character. Tab completes a name, Escape closes the bar; e and Shift+E over the plot "
      "step through the events");
  condition->setClearButtonEnabled(true);
  row->addWidget(condition, 1);
  but_archive = new QToolButton();
  but_archive->setText("in the archive...");
  but_archive->setToolTip(
      "the same condition over every listed recording, month folders and "
      "archives included: the events by day; a click loads its day");
  row->addWidget(but_archive);
  row->addWidget(new QLabel("min"));
  min = seconds_box("events shorter than this are left out (after the join)");
  row->addWidget(min);
  row->addWidget(new QLabel("join"));
  join = seconds_box("events closer together than this are joined into one");
  row->addWidget(join);
  status = new QLabel();
  status->setMinimumWidth(120);
  status->setMaximumWidth(320);  // a long error must leave the condition its room
  row->addWidget(status);
  auto* close = new QToolButton();
  close->setText("x");
  close->setToolTip("close the find bar (Escape)");
  row->addWidget(close);

  names_ = new QStringListModel(this);
  completer = new QCompleter(names_, this);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  completer->setFilterMode(Qt::MatchContains);
  completer->setCompletionMode(QCompleter::PopupCompletion);
  // Attached with setWidget and not with QLineEdit::setCompleter, which would put the chosen name
  // in place of the whole condition; complete() replaces only the name at the cursor.
  completer->setWidget(condition);
  completer->popup()->setMinimumWidth(260);
  connect(completer, qOverload<const QString&>(&QCompleter::activated), this, &FindBar::complete);

  list = new QTableWidget(0, 3);
  list->setHorizontalHeaderLabels({"start", "duration (s)", ""});
  list->verticalHeader()->hide();
  list->verticalHeader()->setDefaultSectionSize(18);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->horizontalHeader()->setStretchLastSection(true);
  // The widths from the first rows: all the rows of thousands of events would cost more than
  // finding them.
  list->horizontalHeader()->setResizeContentsPrecision(50);
  list->setToolTip("click an event to see it on the plot");
  connect(list, &QTableWidget::cellClicked, this, [this](int r, int) {
    if (auto* item = list->item(r, 0))
      frame(static_cast<size_t>(item->data(Qt::UserRole + 1).toInt()));
  });

  // Completion on Tab: a popup that opened at every key would take the typing away.
  connect(condition, &QLineEdit::textChanged, this, [this] { evaluate(); });
  for (auto* b : {min, join})
    connect(b, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { evaluate(); });
  connect(close, &QToolButton::clicked, this, &FindBar::close_bar);
  connect(but_archive, &QToolButton::clicked, this,
          [this] { emit archive_search(condition->text(), min->value(), join->value()); });
  condition->installEventFilter(this);
  // The plot's keys are watched too, so that e steps through the events while the plot has the
  // focus.
  plot_->w->installEventFilter(this);
  hide();
}

// The bands read the events: they go with them, whichever of the bar and the plot goes first.
FindBar::~FindBar() { delete bands_; }

void FindBar::open() {
  show();
  condition->setFocus();
  condition->selectAll();
}

void FindBar::close_bar() {
  hide();
  completer->popup()->hide();
  {
    // Clearing would emit textChanged and evaluate once more; the single call below then empties
    // events, bands and list together.
    QSignalBlocker quiet(condition);
    condition->clear();
  }
  evaluate();
  plot_->w->setFocus();
}

// Run after a load: the names offered and the events found both depend on the series, so the
// condition already typed is evaluated again.
void FindBar::on_new_data() {
  // Emptied first, so that a failing plant_structure leaves no structure at all instead of the one
  // from the previous load.
  structure_ = koralib::Map();
  try {
    if (plant_structure) structure_ = plant_structure();
  } catch (...) {
    // Without the structure only raw names are found; the error names what is unknown.
  }
  QStringList names;
  for (const auto& n : completion_names(series_, structure_)) names << qs(n);
  names_->setStringList(names);
  evaluate();
}

// Runs on the GUI thread at each keystroke, so a half-typed condition is a normal case: its error
// goes to the status and the list and bands follow whatever events the outcome holds.
void FindBar::evaluate() {
  find::Options o;
  o.min = min->value();
  o.join = join->value();
  FindOutcome r = find_in_load(condition->text().toStdString(), series_, structure_, o);
  // Assigned into the same member, because the bands refer to this vector.
  events = std::move(r.events);
  named = std::move(r.series);
  // The index belonged to the old events and could now point at another one or past the end.
  current.reset();
  QPalette p = condition->palette();
  // The text turns red only when the outcome has a column; the message in the status appears for
  // any error.
  p.setColor(QPalette::Text, r.column ? QColor(180, 0, 0) : palette().color(QPalette::Text));
  condition->setPalette(p);
  if (!r.error.empty()) {
    status->setText(qs(r.error));
    status->setToolTip(qs(r.error));
    status->setStyleSheet("color: #b40000");
  } else {
    status->setStyleSheet({});
    status->setText(condition->text().trimmed().isEmpty() ? QString() : qs(events_summary(events)));
    status->setToolTip(status->text());
  }
  draw_bands();
  fill_list();
  // The summary is announced only for a condition that is present and valid, but events_changed
  // goes out in every case, so that listeners also learn that the events are gone.
  if (r.error.empty() && !condition->text().trimmed().isEmpty())
    emit info(qs(events_summary(events)));
  emit events_changed();
}

void FindBar::draw_bands() {
  // Created once, at the first evaluation. Later changes need only the replot, which is queued so
  // that several requests in a row cost one drawing.
  if (!bands_) bands_ = new EventBands(plot_->w, events);
  plot_->w->replot(QCustomPlot::rpQueuedReplot);
}

void FindBar::fill_list() {
  // Going through zero rows deletes the old items before the new ones are made.
  list->setRowCount(0);
  list->setRowCount(static_cast<int>(events.size()));
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    int row = static_cast<int>(i);
    auto* start = cell(qs(local_time_text(e.start)), e.start);
    // The event's index travels with its row; the click handler and frame() read it from here and
    // do not rely on the row number.
    start->setData(Qt::UserRole + 1, static_cast<int>(i));
    list->setItem(row, 0, start);
    list->setItem(row, 1, cell(QString::number(e.end - e.start, 'f', 1), e.end - e.start));
    QStringList notes;
    if (e.open) notes << "still holds at the end";
    if (e.cut) notes << "cut";
    list->setItem(row, 2, cell(notes.join(", "), 0));
  }
  list->resizeColumnsToContents();
}

// Hands step_event both the current event, empty until one has been framed since the last
// evaluation, and the centre of the view.
void FindBar::step(bool forward) {
  if (events.empty()) {
    emit info(condition->text().trimmed().isEmpty() ? "e and Shift+E step through the events "
                                                      "found: Ctrl+F to find"
                                                    : "no event to step to");
    return;
  }
  auto next = step_event(events, current, plot_->w->xAxis->range().center(), forward);
  if (!next) {
    // With a current event its number is told, index 4 of 5 events giving "event 5 of 5". Without
    // one, the last is named when going forward and the first when going back.
    emit info(
        qs(fmt::format("no {} event; event {} of {}", forward ? "later" : "earlier",
                       current ? *current + 1 : (forward ? events.size() : 1), events.size())));
    return;
  }
  frame(*next);
}

// Makes event i the current one and brings view, cursors, list and info text in line with it. An
// index past the end is ignored.
void FindBar::frame(size_t i) {
  if (i >= events.size()) return;
  current = i;
  const auto& e = events[i];
  auto [lo, hi] = event_frame(e);
  plot_->fit_view(QCPRange(lo, hi));
  for (auto* l : {plot_->linev1, plot_->linev2}) l->add();
  // Both cursors are set before on_cursor() is called, so that it sees the start and end of the
  // same event.
  plot_->linev1->setValue(e.start);
  plot_->linev2->setValue(e.end);
  plot_->on_cursor();
  for (int r = 0; r < list->rowCount(); ++r)
    if (list->item(r, 0)->data(Qt::UserRole + 1).toInt() == static_cast<int>(i)) {
      QSignalBlocker quiet(list);
      list->selectRow(r);
      list->scrollToItem(list->item(r, 0));
    }
  emit info(qs(fmt::format("event {} of {}: {}, {:.1f} s{}", i + 1, events.size(),
                           local_time_text(e.start), e.end - e.start,
                           e.open ? ", still holding at the end" : "")));
  plot_->w->replot(QCustomPlot::rpQueuedReplot);
}

// Picks the event that overlaps the given span most, the earlier one on a tie. For 100 to 160, an
// event of 90 to 110 overlaps by 10 and one of 120 to 170 by 40, so the second is framed.
void FindBar::frame_at(double start, double end) {
  std::optional<size_t> best;
  double most = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    double overlap = std::min(end, events[i].end) - std::max(start, events[i].start);
    // An equal start is accepted while nothing else is found, since an event of zero length has no
    // overlap to win by.
    if (overlap > most || (!best && events[i].start == start)) best = i, most = overlap;
  }
  if (best) return frame(*best);
  // No event matches, so only the view moves to the span; the current event and the cursors stay
  // as they were.
  auto [lo, hi] = event_frame(find::Event{start, end});
  plot_->fit_view(QCPRange(lo, hi));
  plot_->w->replot(QCustomPlot::rpQueuedReplot);
}

// Offers the names that contain the part of the name between its start and the cursor; what
// follows the cursor is not used for the match.
void FindBar::update_completion_prefix() {
  const std::string text = condition->text().toStdString();
  auto [b, e] = name_at(text, static_cast<size_t>(condition->cursorPosition()));
  QString prefix = qs(text.substr(b, static_cast<size_t>(condition->cursorPosition()) - b));
  // A popup that hides hands the focus back to where it was before; the typing goes on here.
  auto hide_popup = [this] {
    if (!completer->popup()->isVisible()) return;
    completer->popup()->hide();
    condition->setFocus();
  };
  // An empty prefix would match every name, so nothing is offered.
  if (prefix.isEmpty()) return hide_popup();
  completer->setCompletionPrefix(prefix);
  if (completer->completionCount() == 0) return hide_popup();
  completer->complete();
}

// Replaces the whole name around the cursor, also the part behind it, and leaves the rest of the
// condition alone. Setting the text evaluates it again through textChanged.
void FindBar::complete(const QString& name) {
  const std::string text = condition->text().toStdString();
  auto [b, e] = name_at(text, static_cast<size_t>(condition->cursorPosition()));
  std::string n = name.toStdString();
  // Letters, digits, underscore and dot can stand bare; a name with any other character, such as
  // "a-b", is put in double quotes.
  bool plain =
      !n.empty() &&
      n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.") ==
          std::string::npos;
  // The user has already typed the opening quote, so adding another pair would double it.
  bool quoted = b > 0 && text[b - 1] == '"';
  std::string put = plain || quoted ? n : "\"" + n + "\"";
  std::string out = text.substr(0, b) + put + text.substr(e);
  condition->setText(qs(out));
  // setText moves the cursor to the end; it is put back right behind the inserted name so that
  // typing goes on there.
  condition->setCursorPosition(static_cast<int>(b + put.size()));
}

// Returning true swallows the key. Tab would otherwise move the focus out of the condition.
bool FindBar::eventFilter(QObject* obj, QEvent* ev) {
  if (ev->type() != QEvent::KeyPress) return QWidget::eventFilter(obj, ev);
  auto* k = static_cast<QKeyEvent*>(ev);
  // While the popup is open, Escape is not taken here, so it does not close the bar as well.
  if (obj == condition && k->key() == Qt::Key_Escape && !completer->popup()->isVisible()) {
    close_bar();
    return true;
  }
  if (obj == condition && k->key() == Qt::Key_Tab) {
    update_completion_prefix();
    return true;
  }
  // Shift only reverses the direction; with Ctrl or Alt the key is passed on for other shortcuts.
  if (obj == plot_->w && k->key() == Qt::Key_E &&
      !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    step(!(k->modifiers() & Qt::ShiftModifier));
    return true;
  }
  return QWidget::eventFilter(obj, ev);
}

}  // namespace tracelens
