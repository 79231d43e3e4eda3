// The plot's cursors, their readout, and the keys and the mouse over the plot.
#include <fmt/format.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "core/plot_logic.h"
#include "gui/plot_view.h"
#include "gui/qt_text.h"

namespace tracelens {

void PlotView::set_current(const std::string& var) {
  cur_var = var;
  // The readout's calibration is the current signal's.
  on_cursor();
}

void PlotView::copy_readout() {
  QString text = cursor_info->text();
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void PlotView::on_mouse_move(QMouseEvent* e) { mouse_pos = e->localPos(); }

void PlotView::on_key(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) {
    copy_readout();
    return;
  }
  double x = w->xAxis->pixelToCoord(mouse_pos.x());
  double y = w->yAxis->pixelToCoord(mouse_pos.y());
  switch (e->key()) {
    case Qt::Key_0:
      for (auto* l : {linev1, linev2, lineh1, lineh2}) l->remove();
      on_cursor();
      break;
    case Qt::Key_1:
      place_pair(linev1, linev2, x);
      break;
    case Qt::Key_2:
      place_pair(lineh1, lineh2, y);
      break;
    default:
      if (!on_nav_key(e)) return;
  }
  w->replot(QCustomPlot::rpQueuedReplot);
}

void PlotView::place_pair(CursorLine* older, CursorLine* newer, double at) {
  // The older cursor takes the newer one's place; where the newer one stood nowhere (never
  // placed, or removed with 0), the older one has no place either.
  if (newer->shown()) {
    older->add();
    older->setValue(newer->value());
  } else {
    older->remove();
  }
  newer->add();
  newer->setValue(at);
}

bool PlotView::on_nav_key(QKeyEvent* e) {
  const QCPRange view = w->xAxis->range();
  std::optional<double> to;
  if (e->key() == Qt::Key_N || e->key() == Qt::Key_P) {
    auto x = cur_var ? series_.xdata.find(*cur_var) : series_.xdata.end();
    if (x == series_.xdata.end()) {
      cursor_info->setText(
          "n and p move to the current signal's changes: click a signal in the table");
      return true;
    }
    bool forward = e->key() == Qt::Key_N;
    to = next_change(x->second, series_.data.at(*cur_var), view.center(), forward);
    if (!to) {
      cursor_info->setText(qs(fmt::format("{} does not change {} the middle of the view", *cur_var,
                                          forward ? "after" : "before")));
      return true;
    }
  } else if (e->key() == Qt::Key_G) {
    QString label =
        "Go to the local date-time (YYYY-MM-DD HH:MM:SS, or HH:MM:SS on the shown day):";
    QString text = qs(local_time_text(view.center()));
    while (true) {
      auto answer = ask_text("tracelens: go to", label, text);
      if (!answer) return true;
      to = parse_local_time(answer->toStdString(), view.center());
      if (to) break;
      text = *answer;
      label = "\"" + *answer + "\" is no local date-time; write YYYY-MM-DD HH:MM:SS or HH:MM:SS:";
    }
    // An empty plot there would tell nothing: the view stays and the information line says why.
    auto span = loaded_span();
    if (!span) {
      emit info("nothing to go to: no recordings are loaded");
      return true;
    }
    if (!span->contains(*to)) {
      emit info(qs(fmt::format("the recordings do not cover {}: they start at {} and end at {}",
                               local_time_text(*to), local_time_text(span->lower),
                               local_time_text(span->upper))));
      return true;
    }
  } else {
    return false;
  }
  w->xAxis->setRange(*to - view.size() / 2, *to + view.size() / 2);
  if (e->key() != Qt::Key_G) {
    // The newer cursor marks the change, so that the readout measures up to it.
    if (!linev2->shown()) linev2->add();
    linev2->setValue(*to);
    on_cursor();
  }
  return true;
}

void PlotView::on_cursor() {
  // Only the cursors on the plot take part.
  auto at = [](const CursorLine* l) {
    return l->shown() ? std::optional<double>(l->value()) : std::nullopt;
  };
  CursorReadout r{at(linev1), at(linev2), at(lineh1), at(lineh2)};
  if (cur_var) {
    auto c = coeffs_.find(*cur_var);
    auto o = offs_.find(*cur_var);
    if (c != coeffs_.end()) r.coeff = c->second;
    if (o != offs_.end()) r.offs = static_cast<double>(o->second);
  }
  cursor_info->setText(qs(cursor_text(r)));
  emit cursors_changed();
  emit changed();
}

bool PlotView::eventFilter(QObject* obj, QEvent* ev) {
  if (obj != w) return QWidget::eventFilter(obj, ev);
  switch (ev->type()) {
    case QEvent::Enter:
      // The cursor keys act where the mouse is: the plot takes the keys while it is under it.
      w->setFocus(Qt::MouseFocusReason);
      break;
    case QEvent::KeyPress:
      on_key(static_cast<QKeyEvent*>(ev));
      break;
    case QEvent::Wheel:
      w->axisRect()->setRangeZoom(static_cast<QWheelEvent*>(ev)->modifiers() & Qt::ControlModifier
                                      ? Qt::Vertical
                                      : Qt::Horizontal);
      break;
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(ev);
      on_mouse_move(me);
      if (dragging_) {
        dragging_->dragTo(me->localPos());
        w->replot(QCustomPlot::rpQueuedReplot);
        return true;
      }
      break;
    }
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(ev);
      if (me->button() != Qt::LeftButton) break;
      CursorLine* best = nullptr;
      double best_d = 5;
      for (auto* l : {linev1, linev2, lineh1, lineh2}) {
        double d = l->distance(me->localPos());
        if (d <= best_d) {
          best = l;
          best_d = d;
        }
      }
      if (best) {
        dragging_ = best;
        return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease:
      if (dragging_) {
        dragging_ = nullptr;
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace tracelens
