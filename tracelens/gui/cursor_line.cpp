/*
 * Keeps one cursor position and mirrors it in a line item on the plot. setValue and dragTo clamp
 * the position to the bounds, place() copies it to the item if there is one, and the signal
 * follows. The position outlives the item, so add() after remove() or forget() draws the line
 * where it was.
 */
#include "gui/cursor_line.h"

#include <algorithm>
#include <cmath>

namespace tracelens {

CursorLine::CursorLine(QCustomPlot* plot, int angle, double lo, double hi, QObject* parent)
    : QObject(parent), plot_(plot), angle_(angle), lo_(lo), hi_(hi) {}

void CursorLine::setValue(double v) {
  // The bounds may come in either order, while std::clamp needs the lower one first.
  pos_ = std::clamp(v, std::min(lo_, hi_), std::max(lo_, hi_));
  place();
  emit sigPositionChanged();
}

void CursorLine::setBounds(double lo, double hi) {
  lo_ = lo;
  hi_ = hi;
  if (pos_) {
    double c = std::clamp(*pos_, std::min(lo_, hi_), std::max(lo_, hi_));
    // Listeners are notified only when the new bounds really push the line.
    if (c != *pos_) setValue(c);
  }
}

void CursorLine::add() {
  if (item_) return;
  // The plot takes ownership of the item on construction, so remove() goes through the plot.
  item_ = new QCPItemStraightLine(plot_);
  if (plot_->layer("cursors")) item_->setLayer("cursors");
  // Dashed and dark: they must not be taken for a trace of the 59 trace colours.
  item_->setPen(QPen(angle_ == 90 ? QColor(0, 0, 0) : QColor(90, 90, 90), 1, Qt::DashLine));
  item_->setSelectable(false);
  place();
}

void CursorLine::remove() {
  if (!item_) return;
  plot_->removeItem(item_);
  item_ = nullptr;
}

void CursorLine::place() {
  if (!item_) return;
  double v = value();
  if (angle_ == 90) {
    // Two points with the same coordinate v fix the direction; the line runs on beyond both.
    item_->point1->setCoords(v, 0);
    item_->point2->setCoords(v, 1);
  } else {
    item_->point1->setCoords(0, v);
    item_->point2->setCoords(1, v);
  }
}

double CursorLine::distance(const QPointF& pos) const {
  if (!item_) return 1e9;
  if (angle_ == 90) return std::abs(plot_->xAxis->coordToPixel(value()) - pos.x());
  return std::abs(plot_->yAxis->coordToPixel(value()) - pos.y());
}

void CursorLine::dragTo(const QPointF& pos) {
  setValue(angle_ == 90 ? plot_->xAxis->pixelToCoord(pos.x()) : plot_->yAxis->pixelToCoord(pos.y()));
}

}  // namespace tracelens
