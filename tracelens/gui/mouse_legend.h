// Values at the mouse: over the plot, a thin vertical line follows the mouse and a box beside it
// lists every shown signal with its colour, raw and symbolic name and its value at the mouse's
// time. The key "v" over the plot and the "values" button show and hide it.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QObject>
#include <QPointF>
#include <QToolButton>
#include <optional>

#include "analysis/naming.h"
#include "core/loaded_series.h"
#include "core/mouse_values.h"

namespace tracelens {

class PlotView;

class MouseLegend : public QObject {
  Q_OBJECT
 public:
  MouseLegend(const LoadedSeries& series, const NameMap& ior_to_base, PlotView* plot);

  bool enabled() const { return button->isChecked(); }
  void set_enabled(bool on) { button->setChecked(on); }
  // The line and the box at the time under a position of the plot widget; hidden when the
  // position lies outside the plot's axes or the legend is off.
  void show_at(const QPointF& pos);
  // What the box shows anew for where the mouse last was (the shown signals, the series or the
  // view changed).
  void refresh();
  // The time the box describes; none while it is hidden.
  std::optional<double> time() const { return time_; }
  // The rows the box shows, in its order.
  const std::vector<MouseValue>& rows() const { return rows_; }

  QToolButton* button = nullptr;  // checkable; goes wherever the window puts it
  QFrame* line = nullptr;
  QLabel* box = nullptr;

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override;

 private:
  void hide_all();
  const LoadedSeries& series_;
  const NameMap& ior_to_base_;
  PlotView* plot_;
  // The plot widget itself: its events still come while the PlotView around it is destroyed.
  QObject* w_;
  std::optional<QPointF> mouse_;
  std::optional<double> time_;
  std::vector<MouseValue> rows_;
};

}  // namespace tracelens
