// The plot: which signals are shown and in what colour and digital lane, their traces at every
// level of detail over the local time axis, the four cursors and the readout under the plot,
// the keys over it (0, 1, 2, n, p, g, Ctrl+C), panning, zooming and autozoom. It reads the
// loaded series and the calibration; it never changes them.
#pragma once

#include <qcustomplot.h>

#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/loaded_series.h"
#include "analysis/naming.h"
#include "gui/cursor_line.h"
#include "gui/lod.h"
#include "gui/time_axis.h"

namespace tracelens {

// A trace: its points at every level of detail, colour, and the graph while shown.
struct Trace {
  std::shared_ptr<LodTrace> points;
  QString color;
  QPointer<QCPAbstractPlottable> item;
};

class PlotView : public QWidget {
  Q_OBJECT
 public:
  PlotView(const LoadedSeries& series, const CoeffMap& coeffs, const OffsMap& offs,
           QWidget* parent = nullptr);

  // The plot emptied, cursors and readout included; the colour pool full again and no current
  // signal. Which signals are shown, their colours and lanes stay for the rebuilt table.
  void reset();
  // No signal shown, none with a colour or a lane ("reset").
  void forget_signals();
  // The series are about to be replaced: nothing drawn from them may stay.
  void drop_traces();
  // The time cursors kept within the loaded series' bounds.
  void bound_time_cursors();
  // The series grew in place: every shown trace drawn anew from them.
  void redraw_shown();
  // After the series grew from `old_end`: a view `before` that showed the old end moves along
  // with the data, any other view stays where it was.
  void follow_end(const QCPRange& before, std::optional<double> old_end);

  void plot_var(const std::string& var);
  void on_checkbox(const std::string& var, int state);
  // A click on a signal's colour cell: a shown signal gets another colour from the pool.
  void change_colour(const std::string& var);
  // A colour chosen elsewhere (a layout's): the signal's, and out of the pool.
  void give_colour(const std::string& var, const std::string& colour);
  // The signal of the table's current row: the readout's calibration, the changes n and p visit.
  void set_current(const std::string& var);

  void on_key(QKeyEvent* e);
  // "n" and "p": the current signal's next or previous change after or before the view's
  // middle; "g": a local date-time asked for. False for every other key.
  bool on_nav_key(QKeyEvent* e);
  void on_mouse_move(QMouseEvent* e);
  void on_cursor();
  void on_but_autozoom();
  // Fits the value axis to every shown trace's finite values, and the time axis to `keys`
  // when given, else to the shown traces. A view given by `keys` counts as chosen: ticks leave
  // it as it is.
  void fit_view(std::optional<QCPRange> keys = std::nullopt);
  // A load's view: its whole time span, the values of what is shown. Ticks fit the view again.
  void fit_loaded();
  // The user chose the view (zoomed, panned, went to a time, looked at an edge or a cycle):
  // a tick leaves it alone. Until then, and again after autozoom, a load or "reset", every
  // tick and untick fits the view to what is shown.
  bool view_chosen() const { return view_chosen_; }
  // Marks at the last good time of each damaged recording of the load: a dashed line with a
  // short label, so that the end of a recording's data is not taken for a signal that stopped
  // changing. Marks of an earlier load go.
  void mark_damage();
  // The time span of the loaded series; none before a load that found data.
  std::optional<QCPRange> loaded_span() const;
  // The cursor readout to the clipboard as text (Ctrl+C over the plot).
  void copy_readout();
  // Gives every shown trace the level of detail that fits the view, for a time axis of `px`
  // pixels (a picture's) or else of the plot's own width. Each trace is reduced on the pool
  // until its graph is drawn or settled.
  void choose_detail(std::optional<int> px = std::nullopt);
  void settle_detail();
  // Lays the plot out for a picture of the given size, with the same rules as the window (the
  // time axis' labels, their room, the traces' detail), or for the window again.
  void lay_out(std::optional<QSize> picture = std::nullopt);

  // A load is pending: the series are about to be replaced, so a tick is only remembered.
  std::function<bool()> loading;
  // Asks for a line of text; none when cancelled. A dialog unless replaced (tests).
  std::function<std::optional<QString>(const QString& title, const QString& label,
                                       const QString& text)>
      ask_text;

  std::set<std::string> _shown;
  std::map<std::string, int> _shown_digitals;
  std::map<std::string, std::string> colors;
  std::vector<std::string> color_pool;
  std::map<std::string, Trace> plots;
  std::optional<std::string> cur_var;
  QPointF mouse_pos;

  QCustomPlot* w = nullptr;
  QLabel* cursor_info = nullptr;
  CursorLine* linev1 = nullptr;
  CursorLine* linev2 = nullptr;
  CursorLine* lineh1 = nullptr;
  CursorLine* lineh2 = nullptr;

 signals:
  // A signal got a colour (drawn the first time, changed, or laid over from a layout).
  void colour_given(const std::string& var, const std::string& colour);
  // The cursors or the shown signals changed: what is measured between the cursors is stale.
  void changed();
  // A cursor was placed, moved or removed, by a key, a drag or a tool.
  void cursors_changed();
  // A text for the window's information line.
  void info(const QString& text);

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override;

 private:
  // The time axis' labels laid out for the axis' present width.
  void fit_time_axis();
  void build_trace(const std::string& var);
  void show_trace(const std::string& var);
  void hide_trace(const std::string& var);
  std::string pick_color();
  // Keys 1 and 2: `newer` to `at`, `older` to where `newer` stood.
  void place_pair(CursorLine* older, CursorLine* newer, double at);
  bool shown_extent(QCPRange* keys, QCPRange* values) const;
  // A range of an axis changed: by the user unless a fit made it.
  void note_view_change();

  const LoadedSeries& series_;
  const CoeffMap& coeffs_;
  const OffsMap& offs_;
  CursorLine* dragging_ = nullptr;
  std::vector<QPointer<QCPAbstractItem>> damage_marks_;
  bool view_chosen_ = false;
  bool fitting_ = false;
  QSharedPointer<TimeAxisItem> ticker_;
  QMargins base_margins_;  // the axis' own, before any room for labels
};

}  // namespace tracelens
