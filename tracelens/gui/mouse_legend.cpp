#include "gui/mouse_legend.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <cmath>

#include "analysis/time_text.h"
#include "core/mouse_values.h"
#include "gui/plot_view.h"
#include "gui/qt_text.h"

namespace tracelens {

MouseLegend::MouseLegend(const LoadedSeries& series, const NameMap& ior_to_base, PlotView* plot)
    : QObject(plot), series_(series), ior_to_base_(ior_to_base), plot_(plot) {
  button = new QToolButton();
  button->setText("values");
  button->setCheckable(true);
  button->setToolTip("every shown signal's value at the mouse, beside a line that follows it (v)");
  QCustomPlot* w = plot_->w;
  w_ = w;
  // Widgets over the plot, not plot items: following the mouse then costs no replot, and
  // clearing the plot leaves them alone.
  line = new QFrame(w);
  line->setFrameShape(QFrame::NoFrame);
  line->setAutoFillBackground(true);
  QPalette pal = line->palette();
  pal.setColor(QPalette::Window, QColor(60, 60, 60));
  line->setPalette(pal);
  box = new QLabel(w);
  box->setTextFormat(Qt::RichText);
  box->setMargin(4);
  box->setStyleSheet("QLabel { background: rgba(255, 255, 255, 225); border: 1px solid #808080; }");
  for (QWidget* over : {static_cast<QWidget*>(line), static_cast<QWidget*>(box)})
    over->setAttribute(Qt::WA_TransparentForMouseEvents);
  hide_all();
  w->installEventFilter(this);
  connect(button, &QToolButton::toggled, this, [this] { refresh(); });
  connect(plot_, &PlotView::changed, this, [this] { refresh(); });
  connect(w->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
          [this] { refresh(); });
  // A resized plot maps the mouse's pixel to another time: the values follow the drawing.
  connect(w, &QCustomPlot::afterReplot, this, [this] { refresh(); });
}

void MouseLegend::hide_all() {
  line->hide();
  box->hide();
  time_.reset();
  rows_.clear();
}

void MouseLegend::refresh() {
  if (mouse_)
    show_at(*mouse_);
  else
    hide_all();
}

void MouseLegend::show_at(const QPointF& pos) {
  mouse_ = pos;
  QCustomPlot* w = plot_->w;
  const QRect r = w->axisRect()->rect();
  if (!enabled() || !r.contains(pos.toPoint())) return hide_all();
  const double t = w->xAxis->pixelToCoord(pos.x());
  time_ = t;
  QString html = "<b>" + qs(local_time_text(t)).toHtmlEscaped() + "</b><table cellspacing=0>";
  rows_ = values_at(series_, ior_to_base_, plot_->_shown, t);
  for (const auto& m : rows_) {
    auto c = plot_->colors.find(m.var);
    const QString colour = c == plot_->colors.end() ? "#000000" : qs(c->second);
    html += "<tr><td><span style='color:" + colour + "'>&#9632;</span>&nbsp;</td><td>" +
            qs(m.var).toHtmlEscaped() + "&nbsp;</td><td>" + qs(m.symbolic).toHtmlEscaped() +
            "&nbsp;</td><td align=right>" + (m.value ? qs(m.text) : "<i>" + qs(m.text) + "</i>") +
            "</td></tr>";
  }
  html += "</table>";
  box->setText(html);
  box->adjustSize();
  const int x = static_cast<int>(std::lround(pos.x()));
  line->setGeometry(x, r.top(), 1, r.height());
  // Beside the line, on the side where the box fits, else where it covers the least.
  int bx = x + 10;
  if (bx + box->width() > r.right() && x - r.left() > r.right() - x)
    bx = std::max(r.left(), x - 10 - box->width());
  // Wider than the room on either side: over the axis margin rather than cut off at the edge.
  bx = std::max(0, std::min(bx, w->width() - box->width()));
  box->move(bx, r.top() + 4);
  line->show();
  box->show();
  line->raise();
  box->raise();
}

bool MouseLegend::eventFilter(QObject* obj, QEvent* ev) {
  if (obj != w_) return false;
  switch (ev->type()) {
    case QEvent::MouseMove:
      show_at(static_cast<QMouseEvent*>(ev)->localPos());
      break;
    case QEvent::Leave:
      mouse_.reset();
      hide_all();
      break;
    case QEvent::KeyPress: {
      auto* k = static_cast<QKeyEvent*>(ev);
      if (k->key() == Qt::Key_V && !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        // Where the mouse is: the key is pressed over the plot.
        mouse_ = plot_->mouse_pos;
        button->toggle();
        return true;
      }
      break;
    }
    default:
      break;
  }
  return false;
}

}  // namespace tracelens
