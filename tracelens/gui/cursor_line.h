// A movable infinite line for the plot: vertical (angle 90) by time or horizontal (angle 0) by
// value, kept within its bounds, drawn above every trace, dragged with the mouse. It keeps its
// position while it is not shown, so the plot can be cleared and the line added again.
#pragma once

#include <qcustomplot.h>

#include <QObject>
#include <QPointer>
#include <optional>

namespace tracelens {

class CursorLine : public QObject {
  Q_OBJECT
 public:
  CursorLine(QCustomPlot* plot, int angle, double lo, double hi, QObject* parent = nullptr);

  int angle() const { return angle_; }
  // No position of its own until placed; reads 0 then.
  double value() const { return pos_.value_or(0.0); }
  bool has_value() const { return pos_.has_value(); }
  void setValue(double v);  // clamped to the bounds; notifies
  void setBounds(double lo, double hi);
  double lo() const { return lo_; }
  double hi() const { return hi_; }

  bool shown() const { return item_ != nullptr; }
  void add();     // shown once, however often added
  void remove();  // harmless when not shown
  // The plot was cleared under us: forget the item without touching it.
  void forget() { item_ = nullptr; }

  // Pixel distance from a widget position to the line, or a large number when not shown.
  double distance(const QPointF& pos) const;
  // Moves to the data coordinate under a widget position.
  void dragTo(const QPointF& pos);

 signals:
  void sigPositionChanged();

 private:
  void place();
  QCustomPlot* plot_;
  int angle_;
  double lo_, hi_;
  std::optional<double> pos_;
  QPointer<QCPItemStraightLine> item_;
};

}  // namespace tracelens
