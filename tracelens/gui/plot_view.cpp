#include "gui/plot_view.h"

#include "analysis/damage_notice.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <random>

#include "core/plot_logic.h"
#include "gui/qt_text.h"
#include "gui/time_axis.h"
#include "koralib/utils/logging.h"

namespace tracelens {

namespace {

std::mt19937& rng() {
  static std::mt19937 g(std::random_device{}());
  return g;
}

}  // namespace

PlotView::PlotView(const LoadedSeries& series, const CoeffMap& coeffs, const OffsMap& offs,
                   QWidget* parent)
    : QWidget(parent), series_(series), coeffs_(coeffs), offs_(offs) {
  ask_text = [this](const QString& title, const QString& label,
                    const QString& text) -> std::optional<QString> {
    bool ok = false;
    QString answer = QInputDialog::getText(this, title, label, QLineEdit::Normal, text, &ok);
    if (!ok) return std::nullopt;
    return answer;
  };
  w = new QCustomPlot();
  ticker_ = QSharedPointer<TimeAxisItem>::create();
  w->xAxis->setTicker(ticker_);
  base_margins_ = w->axisRect()->minimumMargins();
  // A change of the view that no fit made is the user's choice: ticks then leave it alone.
  connect(w->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
          [this] { note_view_change(); });
  connect(w->yAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
          [this] { note_view_change(); });
  connect(w, &QCustomPlot::beforeReplot, this, [this] {
    fit_time_axis();
    choose_detail();
  });
  // A graph left undrawn still reads its series: none may outlive the replot.
  connect(w, &QCustomPlot::afterReplot, this, [this] { settle_detail(); });
  w->xAxis->grid()->setVisible(true);
  w->yAxis->grid()->setVisible(true);
  w->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  // The wheel zooms the time axis; with Ctrl held, the value axis.
  w->axisRect()->setRangeZoom(Qt::Horizontal);
  w->setFocusPolicy(Qt::StrongFocus);
  w->setMouseTracking(true);
  w->addLayer("cursors", w->layer("main"), QCustomPlot::limAbove);
  // Step traces are horizontal and vertical lines: antialiasing only costs time there.
  w->setNotAntialiasedElements(QCP::aePlottables | QCP::aeItems);
  w->installEventFilter(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(w, 1);

  cursor_info = new QLabel();
  cursor_info->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long readout must not widen the window.
  cursor_info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  cursor_info->setWordWrap(true);
  column->addWidget(cursor_info);

  linev1 = new CursorLine(w, 90, 1, 2, this);
  linev2 = new CursorLine(w, 90, 1, 2, this);
  lineh1 = new CursorLine(w, 0, -8192, 8192, this);
  lineh2 = new CursorLine(w, 0, -8192, 8192, this);
  for (auto* l : {linev1, linev2, lineh1, lineh2})
    connect(l, &CursorLine::sigPositionChanged, this, [this] { on_cursor(); });
}

void PlotView::reset() {
  color_pool = color_pool_colors();
  cur_var.reset();
  mouse_pos = QPointF(0, 0);
  plots.clear();
  w->clearPlottables();
  for (auto* l : {linev1, linev2, lineh1, lineh2}) l->remove();
  // The damage marks belong to the loaded series, not to what is drawn from them: they stay
  // until the next load replaces them.
  for (int i = w->itemCount() - 1; i >= 0; --i) {
    QCPAbstractItem* item = w->item(i);
    if (std::find(damage_marks_.begin(), damage_marks_.end(), item) == damage_marks_.end())
      w->removeItem(item);
  }
  // Nothing is drawn: the next tick fits the view again.
  view_chosen_ = false;
  // The readout describes cursors: they are gone.
  cursor_info->clear();
  w->replot(QCustomPlot::rpQueuedReplot);
}

void PlotView::forget_signals() {
  _shown.clear();
  _shown_digitals.clear();
  colors.clear();
}

void PlotView::mark_damage() {
  for (auto& item : damage_marks_)
    if (item) w->removeItem(item);
  damage_marks_.clear();
  const QColor red(0xc0, 0, 0);
  for (const auto& d : series_.damages) {
    if (!d.last_t) continue;  // damaged before its first record: nothing of it is drawn
    auto* line = new QCPItemStraightLine(w);
    line->point1->setTypeX(QCPItemPosition::ptPlotCoords);
    line->point1->setTypeY(QCPItemPosition::ptAxisRectRatio);
    line->point2->setTypeX(QCPItemPosition::ptPlotCoords);
    line->point2->setTypeY(QCPItemPosition::ptAxisRectRatio);
    line->point1->setCoords(*d.last_t, 0);
    line->point2->setCoords(*d.last_t, 1);
    line->setPen(QPen(red, 1.5, Qt::DashLine));
    line->setSelectable(false);
    auto* label = new QCPItemText(w);
    label->position->setTypeX(QCPItemPosition::ptPlotCoords);
    label->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
    // Along the line, left of it, from the top down: it never runs out of the plot sideways.
    label->position->setCoords(*d.last_t, 0.01);
    label->setPositionAlignment(Qt::AlignRight | Qt::AlignBottom);
    label->setRotation(-90);
    label->setPadding(QMargins(2, 1, 4, 1));
    label->setText(qs(damage_mark_label(d)));
    label->setColor(red);
    label->setBrush(QBrush(QColor(255, 255, 255, 210)));
    label->setSelectable(false);
    damage_marks_.push_back(line);
    damage_marks_.push_back(label);
  }
  w->replot(QCustomPlot::rpQueuedReplot);
}

void PlotView::drop_traces() {
  plots.clear();
  w->clearPlottables();
}

void PlotView::bound_time_cursors() {
  const auto& b = series_.bounds;
  if (!b || !b->first || !b->second) return;
  linev1->setBounds(*b->first, *b->second);
  linev2->setBounds(*b->first, *b->second);
}

void PlotView::redraw_shown() {
  bound_time_cursors();
  for (const auto& var : _shown) {
    hide_trace(var);
    plots.erase(var);
    build_trace(var);
    show_trace(var);
  }
}

void PlotView::follow_end(const QCPRange& before, std::optional<double> old_end) {
  const auto& b = series_.bounds;
  if (!b || !b->second) return;
  const double end = *b->second;
  const bool chosen = view_chosen_;
  const QScopedValueRollback<bool> keep(view_chosen_, chosen);
  if (old_end && before.upper >= *old_end - before.size() * 0.01)
    w->xAxis->setRange(before.lower + (end - *old_end), before.upper + (end - *old_end));
  else
    w->xAxis->setRange(before);
}

std::string PlotView::pick_color() {
  if (color_pool.empty()) {
    // Every colour is taken since the last refill: reuse one at random rather than fail.
    const auto& all = color_pool_colors();
    return all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(rng())];
  }
  size_t i = std::uniform_int_distribution<size_t>(0, color_pool.size() - 1)(rng());
  std::string c = color_pool[i];
  color_pool.erase(color_pool.begin() + static_cast<long>(i));
  return c;
}

void PlotView::build_trace(const std::string& var) {
  // A shown signal that the series lack is drawn as an empty trace.
  static const std::vector<double> none;
  auto x = series_.xdata.find(var);
  auto y = series_.data.find(var);
  const auto& xs = x == series_.xdata.end() ? none : x->second;
  const auto& ys = y == series_.data.end() ? none : y->second;
  double scale = 1, shift = 0;
  auto lane = _shown_digitals.find(var);
  if (is_digital(var) && lane != _shown_digitals.end()) {
    scale = 400;
    shift = lane->second * 500.0;
  }
  Trace t;
  t.color = qs(colors[var]);
  t.points = std::make_shared<LodTrace>(xs, ys, scale, shift);
  plots[var] = std::move(t);
}

void PlotView::fit_time_axis() {
  // Before anything is loaded the axis' range is a few seconds of 1970: no time to label.
  const bool labelled = loaded_span().has_value();
  if (w->xAxis->tickLabels() != labelled) w->xAxis->setTickLabels(labelled);
  // Labels are long: the ticker spaces them by the room they need at this width, and the axis
  // leaves room beside its ends for the label of a tick there.
  const QMargins& base = base_margins_;
  auto fit = ticker_->fit(QFontMetrics(w->xAxis->tickLabelFont()), w->axisRect()->width());
  if (w->xAxis->tickLabelRotation() != fit.rotation) w->xAxis->setTickLabelRotation(fit.rotation);
  QMargins m(std::max(base.left(), fit.room.left()), base.top(),
             std::max(base.right(), fit.room.right()), base.bottom());
  if (w->axisRect()->minimumMargins() != m) w->axisRect()->setMinimumMargins(m);
}

void PlotView::lay_out(std::optional<QSize> picture) {
  w->setViewport(picture ? QRect(QPoint(0, 0), *picture) : w->rect());
  // The axis' width follows from the labels' room, and their layout from its width: twice
  // settles both.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto phase : {QCPLayoutElement::upPreparation, QCPLayoutElement::upMargins,
                       QCPLayoutElement::upLayout})
      w->plotLayout()->update(phase);
    fit_time_axis();
  }
  choose_detail();
  settle_detail();
}

void PlotView::choose_detail(std::optional<int> px_) {
  QCPRange r = w->xAxis->range();
  int px = px_.value_or(w->axisRect()->width());
  // A new view of a week's traces reads tens of millions of points' worth of summaries, mostly
  // waiting on memory: the traces are reduced on the pool's threads, each graph waiting for
  // its own when it is drawn.
  for (auto& [var, t] : plots)
    if (auto* g = dynamic_cast<LodGraph*>(t.item.data())) g->reduce(t.points, r.lower, r.upper, px);
}

void PlotView::settle_detail() {
  for (auto& [var, t] : plots)
    if (auto* g = dynamic_cast<LodGraph*>(t.item.data())) g->settle();
}

void PlotView::show_trace(const std::string& var) {
  Trace& t = plots[var];
  if (t.item) return;
  QCPAbstractPlottable* g = nullptr;
  if (t.points->sorted()) {
    auto* graph = new LodGraph(w->xAxis, w->yAxis);
    const QCPRange r = w->xAxis->range();
    graph->setData(t.points->for_view(r.lower, r.upper, w->axisRect()->width()));
    g = graph;
  } else {
    auto* curve = new QCPCurve(w->xAxis, w->yAxis);
    curve->setData(t.points->raw_x(), t.points->raw_y());
    g = curve;
  }
  // The level of detail leaves at most four points a pixel column: sampling them again for the
  // pixels only costs time.
  if (auto* graph = qobject_cast<QCPGraph*>(g)) graph->setAdaptiveSampling(false);
  g->setPen(QPen(QColor(t.color), 1));
  g->setName(qs(var));
  t.item = g;
  w->replot(QCustomPlot::rpQueuedReplot);
}

void PlotView::hide_trace(const std::string& var) {
  auto it = plots.find(var);
  if (it == plots.end() || !it->second.item) return;
  w->removePlottable(it->second.item);
  it->second.item = nullptr;
  w->replot(QCustomPlot::rpQueuedReplot);
}

void PlotView::plot_var(const std::string& var) {
  if (loading && loading()) {
    // The series are about to be replaced: remember the tick (and give the colour, so the
    // row shows it) and draw from the new series when the load completes.
    if (!colors.count(var)) {
      colors[var] = pick_color();
      emit colour_given(var, colors[var]);
    }
    _shown.insert(var);
    return;
  }
  if (!plots.count(var)) {
    if (!series_.data.count(var)) return;
    if (!colors.count(var)) {
      colors[var] = pick_color();
      emit colour_given(var, colors[var]);
    }
    if (is_digital(var) && !_shown_digitals.count(var)) {
      std::set<int> held;
      for (const auto& [k, l] : _shown_digitals)
        if (k != var) held.insert(l);
      auto lane = find_lowest_unused_number(held);
      if (!lane) {
        koralib::log::warning("no free lane for %s: all 1000 lanes are held", var);
        return;
      }
      _shown_digitals[var] = *lane;
    }
    build_trace(var);
  }
  show_trace(var);
  _shown.insert(var);
  // A trace, say a digital one in a higher lane, would otherwise sit outside the view.
  if (!view_chosen_) fit_view();
}

void PlotView::on_checkbox(const std::string& var, int state) {
  if (state != 0) {
    plot_var(var);
    emit changed();
    return;
  }
  if (_shown.count(var)) {
    hide_trace(var);
    _shown.erase(var);
  }
  _shown_digitals.erase(var);
  if (is_digital(var)) plots.erase(var);
  if (!view_chosen_) fit_view();
  emit changed();
}

void PlotView::change_colour(const std::string& var) {
  if (!colors.count(var) || !_shown.count(var)) return;
  std::string old = colors[var];
  std::string neu = pick_color();
  koralib::log::debug("color change for %s %s -> %s", var, old, neu);
  color_pool.push_back(old);
  colors[var] = neu;
  emit colour_given(var, neu);
  if (!plots.count(var)) return;  // not drawn while a load runs: drawn in the new colour later
  hide_trace(var);
  build_trace(var);
  show_trace(var);
}

void PlotView::give_colour(const std::string& var, const std::string& colour) {
  colors[var] = colour;
  auto pooled = std::find(color_pool.begin(), color_pool.end(), colour);
  if (pooled != color_pool.end()) color_pool.erase(pooled);
  emit colour_given(var, colour);
}

void PlotView::on_but_autozoom() {
  fit_view();
  view_chosen_ = false;
}

void PlotView::fit_loaded() {
  fit_view(loaded_span());
  view_chosen_ = false;
}

void PlotView::note_view_change() {
  if (!fitting_) view_chosen_ = true;
}

std::optional<QCPRange> PlotView::loaded_span() const {
  const auto& b = series_.bounds;
  if (b && b->first && b->second) return QCPRange(*b->first, *b->second);
  return std::nullopt;
}

bool PlotView::shown_extent(QCPRange* keys, QCPRange* values) const {
  bool any = false;
  for (const auto& [var, t] : plots) {
    if (!t.item) continue;
    QCPRange k, v;
    if (!t.points->finite_ranges(&k, &v)) continue;
    if (!any) {
      *keys = k;
      *values = v;
      any = true;
    } else {
      keys->expand(k);
      values->expand(v);
    }
  }
  return any;
}

void PlotView::fit_view(std::optional<QCPRange> keys) {
  QCPRange k, v;
  bool any = shown_extent(&k, &v);
  if (keys) k = *keys;
  if (!any && !keys) return;
  const QScopedValueRollback<bool> fitting(fitting_, true);
  // A flat trace or a single instant still gets a view around it.
  auto padded = [](QCPRange r) {
    if (r.size() > 0) return r;
    double d = std::max(0.5, std::abs(r.lower) * 0.05);
    return QCPRange(r.lower - d, r.upper + d);
  };
  w->xAxis->setRange(padded(k));
  if (any) {
    v = padded(v);
    double m = v.size() * 0.02;  // keep the extremes off the frame
    w->yAxis->setRange(v.lower - m, v.upper + m);
  }
  // A view asked for by its times (an edge, a cycle) is a chosen one; the whole of what is
  // shown is not.
  view_chosen_ = keys.has_value();
  w->replot(QCustomPlot::rpQueuedReplot);
}

}  // namespace tracelens
