/*
 * Cuts the ticked signals into cycles around the edges of a trigger, lays those cycles over each
 * other with their median, and marks the ones that stray from it. Changes of the inputs end in
 * recompute, which drops the earlier result and builds the graphs, the outlier list and the info
 * line anew from the boxes, the loaded series and the main plot. When the seconds before and after
 * come from the data, window_from_data has to run ahead of recompute, which reads them from the
 * boxes. The snapshot drawn_ lets follow_plot ignore changes that do not concern the overlay, and
 * show_in_main carries a clicked cycle back to the main plot.
 */
#include "gui/overlay_window.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/find_events.h"
#include "core/plot_logic.h"
#include "gui/measure_panels.h"
#include "gui/plot_view.h"
#include "gui/qt_text.h"

namespace tracelens {

namespace {

// The median is taken at these points across the whole window, so a longer window is sampled more
// coarsely: 10 s before and 120 s after give roughly 0.2 s per point.
constexpr size_t GRID_POINTS = 600;
const QColor WARNING(230, 60, 0);

// The range has to be set before the value: a new QDoubleSpinBox ends at 99.99 and would clamp a
// start value of 120. The callers' maximum of 86400 is one day.
QDoubleSpinBox* seconds_box(double value, double max, const QString& tip) {
  auto* b = new QDoubleSpinBox();
  b->setRange(0, max);
  b->setDecimals(1);
  b->setSuffix(" s");
  b->setValue(value);
  b->setToolTip(tip);
  return b;
}

}  // namespace

// Builds the widgets and connects them last, so the start values set here trigger no recompute.
// Nothing is cut yet; that waits for recompute or on_new_data. The series and the name map are
// kept by reference and the main plot by pointer, so all three must outlive the window.
OverlayWindow::OverlayWindow(const LoadedSeries& series, const NameMap& ior_to_base,
                             PlotView* main_plot, QWidget* parent)
    : QWidget(parent, Qt::Window), series_(series), ior_to_base_(ior_to_base), plot_(main_plot) {
  setWindowTitle("tracelens: cycle overlay");
  auto* v = new QVBoxLayout(this);
  trigger = new SignalChooser("trigger", series_, ior_to_base);
  v->addWidget(trigger);
  auto* row = new QHBoxLayout();
  edge = new QComboBox();
  // The code reads the second argument, not the visible text. "found" is no edge kind: on_found is
  // asked before parse_edge gets to see the value.
  edge->addItem("rising edges", "rising");
  edge->addItem("falling edges", "falling");
  edge->addItem("starts of the found events", "found");
  before = seconds_box(10, 86400, "seconds shown before each edge");
  after = seconds_box(120, 86400, "seconds shown after each edge");
  // In percent of each signal's range, so that one setting fits a valve's 0 and 1 and a scale's
  // kilograms alike.
  distance = new QDoubleSpinBox();
  distance->setRange(0, 100);
  distance->setDecimals(1);
  distance->setSuffix(" % of range");
  distance->setValue(10);
  distance->setToolTip(
      "a cycle leaves the band when it is further than this share of the signal's range from the "
      "median...");
  min_time = seconds_box(2, 86400, "...for longer than this");
  row->addWidget(edge);
  row->addWidget(new QLabel("before"));
  row->addWidget(before);
  row->addWidget(new QLabel("after"));
  row->addWidget(after);
  row->addWidget(new QLabel("band"));
  row->addWidget(distance);
  row->addWidget(new QLabel("for"));
  row->addWidget(min_time);
  row->addStretch(1);
  v->addLayout(row);

  auto* split = new QSplitter(Qt::Horizontal);
  plot = new QCustomPlot();
  plot->xAxis->setLabel("seconds from the trigger");
  plot->xAxis->grid()->setVisible(true);
  plot->yAxis->grid()->setVisible(true);
  plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom | QCP::iSelectPlottables);
  plot->setNotAntialiasedElements(QCP::aePlottables);
  split->addWidget(plot);
  auto* side = new QWidget();
  auto* sv = new QVBoxLayout(side);
  sv->setContentsMargins(0, 0, 0, 0);
  sv->addWidget(new QLabel("signals that may flag a cycle"));
  flaggers = new QListWidget();
  flaggers->setToolTip(
      "untick a signal whose own rhythm is no fault (a scale's refill): its cycles are still "
      "drawn, but never flagged");
  flaggers->setMaximumHeight(110);
  sv->addWidget(flaggers);
  sv->addWidget(new QLabel("cycles outside the band"));
  outliers = new QListWidget();
  outliers->setToolTip("click to see the cycle's start in the main window");
  // Many signals of one cycle wrap onto further lines rather than hide behind a scroll bar.
  outliers->setWordWrap(true);
  outliers->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sv->addWidget(outliers, 1);
  split->addWidget(side);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  split->setSizes({620, 280});
  v->addWidget(split, 1);
  info = new QLabel();
  info->setWordWrap(true);
  v->addWidget(info);

  // Another trigger, or its other edge, has a rhythm of its own: the window follows it.
  for (auto* box : {trigger->box, edge})
    connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
      // This also replaces seconds the user typed, provided the new trigger has at least two
      // edges; otherwise the boxes keep what they hold.
      window_from_data();
      recompute();
    });
  for (auto* b : {before, after})
    connect(b, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] {
      window_from_data_ = false;  // the user's own, kept over loads
      window_note_.clear();
      recompute();
    });
  for (auto* b : {distance, min_time})
    connect(b, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { recompute(); });
  // Ticking, unticking or recolouring a signal in the main window shows here too.
  connect(plot_, &PlotView::changed, this, &OverlayWindow::follow_plot);
  connect(plot_, &PlotView::colour_given, this, [this] { follow_plot(); });
  connect(flaggers, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    // The name is copied out first, because recompute refills the list and thereby deletes this
    // item. The choice lives in not_flagging, from which the ticks are restored.
    auto var = item->data(Qt::UserRole).toString().toStdString();
    if (item->checkState() == Qt::Checked)
      not_flagging.erase(var);
    else
      not_flagging.insert(var);
    recompute();
  });
  connect(outliers, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { show_in_main(item->data(Qt::UserRole).toDouble()); });
  connect(plot, &QCustomPlot::plottableClick, this, [this](QCPAbstractPlottable* p, int, QMouseEvent*) {
    // Only the cycles' graphs carry this property, so a click on anything else is ignored.
    QVariant t = p->property("cycle_t");
    if (t.isValid()) show_in_main(t.toDouble());
  });
  resize(900, 600);
}

// A missing colour becomes an empty string and a missing lane -1, so gaining or losing either also
// counts as a difference when follow_plot compares.
std::vector<OverlayWindow::Drawn> OverlayWindow::shown_on_plot() const {
  std::vector<Drawn> out;
  for (const auto& var : plot_->_shown) {
    auto c = plot_->colors.find(var);
    auto lane = plot_->_shown_digitals.find(var);
    out.push_back({var, c == plot_->colors.end() ? std::string() : c->second,
                   lane == plot_->_shown_digitals.end() ? -1 : lane->second});
  }
  return out;
}

bool OverlayWindow::on_found() const { return edge->currentData().toString() == "found"; }

// A hidden window skips the work. Seconds the user typed stay; only a window that came from the
// data is fitted to the new events.
void OverlayWindow::on_found_changed() {
  if (on_found() && isVisible()) {
    if (window_from_data_) window_from_data();
    recompute();
  }
}

// The default window and the end of a shown cycle both rest on this list. It is empty without
// events, a chosen trigger, bounds or the signal in the load.
std::vector<double> OverlayWindow::trigger_edges() const {
  if (on_found()) {
    std::vector<double> out;
    if (found_events)
      for (const auto& e : *found_events) out.push_back(e.start);
    return out;
  }
  auto trig = trigger->chosen();
  // Only the first bound is checked: the second is taken to be set whenever the first is.
  if (!trig || !series_.bounds || !series_.bounds->first) return {};
  auto tx = series_.xdata.find(*trig);
  if (tx == series_.xdata.end()) return {};
  return edges({tx->second, series_.data.at(*trig)},
               parse_edge(edge->currentData().toString().toStdString()), *series_.bounds->first,
               *series_.bounds->second);
}

// Only fills the boxes and the note; the caller has to recompute afterwards.
void OverlayWindow::window_from_data() {
  window_note_.clear();
  auto w = default_window(trigger_edges());
  if (!w) return;  // fewer than two edges: no rhythm to go by
  {
    // Without the blockers, setValue would run the handler for typed seconds, which clears
    // window_from_data_ and recomputes with only one of the two boxes updated.
    QSignalBlocker quiet_before(before), quiet_after(after);
    before->setValue(w->before);
    after->setValue(w->after);
  }
  window_from_data_ = true;
  // The numbers are read back from the boxes, so the note shows them as rounded to one decimal and
  // limited to the range.
  window_note_ = QString(
                     "Window from the trigger's rhythm: %1 s before and %2 s after each edge "
                     "(the next edge comes later in 9 cycles of 10).")
                     .arg(before->value(), 0, 'f', 1)
                     .arg(after->value(), 0, 'f', 1);
}

// The trigger list is refilled first, since the window is worked out from the signal chosen in it.
void OverlayWindow::on_new_data() {
  trigger->refill();
  if (window_from_data_) window_from_data();
  recompute();
}

// The main plot emits changed for cursor moves too; comparing with drawn_ keeps those from cutting
// all the cycles again.
void OverlayWindow::follow_plot() {
  if (isVisible() && shown_on_plot() != drawn_) recompute();
}

// A recalculated signal without a name of its own borrows that of its source: if "a" is named
// "Valve", "a_recalc" is shown as "a_recalc (Valve)". An empty name counts as none.
QString OverlayWindow::named(const std::string& var) const {
  static const std::string RECALC = "_recalc";
  auto s = ior_to_base_.find(var);
  if (s == ior_to_base_.end() && var.ends_with(RECALC))
    s = ior_to_base_.find(var.substr(0, var.size() - RECALC.size()));
  return s == ior_to_base_.end() || s->second.empty() ? qs(var)
                                                      : qs(var) + " (" + qs(s->second) + ")";
}

void OverlayWindow::fill_flaggers() {
  // Blocked so that refilling cannot raise itemChanged and lead back into recompute, which calls
  // this.
  QSignalBlocker quiet(flaggers);
  flaggers->clear();
  for (const auto& d : drawn_) {
    auto* item = new QListWidgetItem(named(d.var));
    item->setData(Qt::UserRole, qs(d.var));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(not_flagging.count(d.var) ? Qt::Unchecked : Qt::Checked);
    flaggers->addItem(item);
  }
}

void OverlayWindow::recompute() {
  // The snapshot and the flaggers' list are renewed before any early return, so they match the
  // main plot even when no cycle can be drawn.
  drawn_ = shown_on_plot();
  fill_flaggers();
  plot->clearPlottables();
  outliers->clear();
  cut.clear();
  outlying.clear();
  auto trig = trigger->chosen();
  // Every way out goes through here. The graphs are already cleared by then, so an early return
  // leaves an empty plot with the reason below it.
  auto done = [this](const QString& msg) {
    info->setText(msg);
    plot->replot();
  };
  // The found events' starts: the rising edges of a series that holds 1 through each event.
  if (on_found()) {
    found_trigger_ = starts_as_trigger(found_events ? *found_events : std::vector<find::Event>{});
    if (found_trigger_.first.empty())
      return done("Nothing is found: Ctrl+F in the main window finds when a condition held.");
  }
  if (!trig && !on_found()) return done("Choose the trigger, for example the mixer's start; every ticked signal is "
                         "drawn once per cycle.");
  if (before->value() + after->value() <= 0) return done("The window has no length: give seconds before or after the edge.");
  if (!series_.bounds || !series_.bounds->first) return done("The load has no such signal.");
  // With found events the end iterator is a mere placeholder and is never dereferenced; trig may
  // be empty in that case.
  auto tx = on_found() ? series_.xdata.end() : series_.xdata.find(*trig);
  if (!on_found() && tx == series_.xdata.end()) return done("The load has no such signal.");
  Edge e = on_found() ? Edge::rising : parse_edge(edge->currentData().toString().toStdString());
  StepSeries ts = on_found() ? StepSeries{found_trigger_.first, found_trigger_.second}
                             : StepSeries{tx->second, series_.data.at(*trig)};
  size_t n_edges = edges(ts, e, *series_.bounds->first, *series_.bounds->second).size();
  if (n_edges == 0) return done("The trigger has no such edge in the load.");
  if (plot_->_shown.empty()) return done("Tick the signals to lay over each other.");

  auto grid = cycle_grid(before->value(), after->value(), GRID_POINTS);
  // All signals are cut by the same trigger series, so one cycle has the same start in each and
  // their names gather under one key, in order of time.
  std::map<double, QStringList> flagged;  // cycle start -> signals outside the band
  for (const auto& var : plot_->_shown) {
    auto sx = series_.xdata.find(var);
    if (sx == series_.xdata.end()) continue;
    auto cs = cycles(ts, {sx->second, series_.data.at(var)}, e, before->value(), after->value(),
                     *series_.bounds->first, *series_.bounds->second);
    auto med = median_cycle(cs, grid);
    // The range comes from the cut cycles, not the whole load. Values from 20 to 70 at 10 % give a
    // band of 5; a constant signal, or one without finite values, gets a band of 0.
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& c : cs)
      for (double y : c.y)
        if (std::isfinite(y)) lo = std::min(lo, y), hi = std::max(hi, y);
    const double band = hi > lo ? distance->value() / 100 * (hi - lo) : 0;
    std::vector<bool> out;
    const bool may_flag = !not_flagging.count(var);
    // Digital signals keep their lanes, so they do not lie on top of the analog ones.
    double scale = 1, shift = 0;
    auto lane = plot_->_shown_digitals.find(var);
    if (is_digital(var) && lane != plot_->_shown_digitals.end()) {
      // A 0 or 1 in lane 2 is drawn at 1000 or 1400, which leaves 100 free below the next lane.
      // Only the drawing is scaled; the band is judged on the raw values.
      scale = 400;
      shift = lane->second * 500.0;
    }
    QColor colour(qs(plot_->colors.count(var) ? plot_->colors.at(var) : "#000000"));
    QColor faint = colour;
    faint.setAlpha(60);
    for (const auto& c : cs) {
      bool off = may_flag && leaves_band(c, med, grid, band, min_time->value());
      // Noted before empty cycles are skipped, so that outlying[var] and cut[var] keep matching
      // indices.
      out.push_back(off);
      if (off) flagged[c.t] << qs(var);
      if (c.x.empty()) continue;
      auto* g = new QCPGraph(plot->xAxis, plot->yAxis);
      QVector<double> ys;
      ys.reserve(static_cast<int>(c.y.size()));
      for (double y : c.y) ys << y * scale + shift;
      g->setData(QVector<double>(c.x.begin(), c.x.end()), ys, true);
      g->setPen(off ? QPen(WARNING, 1.5) : QPen(faint, 1));
      g->setProperty("cycle_t", c.t);
      if (off) g->setLayer("main");
    }
    // The median on top, bold, as steps on the grid.
    auto* m = new QCPGraph(plot->xAxis, plot->yAxis);
    QVector<double> mx, my;
    for (size_t i = 0; i < grid.size(); ++i) {
      // Points without a median are left out, and the step line holds the last value across the
      // gap.
      if (!med[i]) continue;
      mx << grid[i];
      my << *med[i] * scale + shift;
    }
    m->setData(mx, my, true);
    m->setLineStyle(QCPGraph::lsStepLeft);
    m->setPen(QPen(colour.darker(130), 3));
    m->setSelectable(QCP::stNone);
    cut[var] = std::move(cs);
    outlying[var] = std::move(out);
  }
  // The list is narrow: the date only where the cycles span more than one day, the whole
  // time and names in the tooltip.
  bool one_day = flagged.empty() || local_time_text(flagged.begin()->first).substr(0, 10) ==
                                        local_time_text(flagged.rbegin()->first).substr(0, 10);
  for (const auto& [t, vars] : flagged) {
    // From "YYYY-MM-DD HH:MM:SS", position 11 leaves the time alone and position 5 drops just the
    // year.
    QString when = qs(local_time_text(t)).mid(one_day ? 11 : 5);
    auto* item = new QListWidgetItem(when + "  " + vars.join(", "));
    item->setToolTip(qs(local_time_text(t)) + "\n" + vars.join("\n"));
    item->setData(Qt::UserRole, t);
    item->setForeground(WARNING);
    outliers->addItem(item);
  }
  plot->rescaleAxes();
  // Set after rescaleAxes, which fits both axes to the data; this way the time axis shows the full
  // window even where the cycles do not fill it.
  plot->xAxis->setRange(-before->value(), after->value());
  // Which signal flags how many cycles, and how many of them it flags alone: a signal with a
  // rhythm of its own flags cycles that are no fault, which the user then leaves out.
  std::map<std::string, std::pair<int, int>> by_signal;
  // With one cycle flagged by A alone and another by A and B, A gets (2, 1) and B gets (1, 0): "A
  // flags 2, 1 of them alone; B flags 1, none alone".
  for (const auto& [t, vars] : flagged)
    for (const auto& v : vars) {
      auto& n = by_signal[v.toStdString()];
      ++n.first;
      if (vars.size() == 1) ++n.second;
    }
  QStringList who;
  for (const auto& [var, n] : by_signal)
    who << QString("%1 flags %2%3")
               .arg(named(var))
               .arg(n.first)
               .arg(n.second == n.first ? QString(n.first == 1 ? "" : ", all alone")
                    : n.second == 0     ? QString(", none alone")
                                        : QString(", %1 of them alone").arg(n.second));
  QStringList quiet;
  // Signals that are unticked but absent from the load have no entry in cut and go unmentioned.
  for (const auto& d : drawn_)
    if (not_flagging.count(d.var) && cut.count(d.var)) quiet << named(d.var);
  done(QString("%1 cycles of %2 %3; %4 outside the band (drawn in orange)%5.%6 Click a cycle or "
               "a listed one to see it in the main window.")
           .arg(n_edges)
           .arg(cut.size())
           .arg(cut.size() == 1 ? "signal" : "signals")
           .arg(flagged.size())
           .arg(who.isEmpty() ? QString() : ": " + who.join("; "))
           .arg(quiet.isEmpty() ? QString() : " Never flagging: " + quiet.join(", ") + ".") +
       (window_note_.isEmpty() ? QString() : " " + window_note_));
}

void OverlayWindow::show_in_main(double t) {
  // At least one second is shown on either side, so the edge stays off the border of the view when
  // before or after is 0.
  plot_->w->xAxis->setRange(t - std::max(before->value(), 1.0), t + std::max(after->value(), 1.0));
  // Both time cursors describe the cycle, so the readout measures it and nothing hours away.
  for (auto* l : {plot_->linev1, plot_->linev2}) l->add();
  plot_->linev1->setValue(t);
  // The cycle ends after its window, or at the next edge where that comes first.
  const auto es = trigger_edges();
  // upper_bound needs ascending edges and finds the first one strictly later than t. With t at
  // 100, 120 s after and the next edge at 160, the cycle ends at 160 rather than 220.
  auto next = std::upper_bound(es.begin(), es.end(), t);
  double end = t + after->value();
  if (next != es.end()) end = std::min(end, *next);
  // With 0 s after, the end would fall on the first cursor, so the second marks the start of the
  // window instead.
  plot_->linev2->setValue(after->value() > 0 ? end : t - before->value());
  plot_->w->replot(QCustomPlot::rpQueuedReplot);
  QWidget* main = plot_->window();
  main->activateWindow();
  main->raise();
}

}  // namespace tracelens
