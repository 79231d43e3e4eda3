// The find bar above the plot (Ctrl+F): a condition over signals with completion of raw and
// symbolic names, checked as it is typed, and `min` and `join` beside it. The events of the
// load are shaded across the plot, listed in a table the window puts among the measuring
// panels, and stepped through with e and Shift+E over the plot.
#pragma once

#include <qcustomplot.h>

#include <QCompleter>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStringListModel>
#include <QTableWidget>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/find.h"
#include "core/loaded_series.h"

namespace tracelens {

class PlotView;

// The events shaded across the plot as one layerable: only the visible ones are painted, those
// that share a pixel column as one, and a short one at least a pixel wide. Thousands of events
// cost one pass at each replot, not an item each.
class EventBands : public QCPLayerable {
 public:
  EventBands(QCustomPlot* plot, const std::vector<find::Event>& events);
  QRect clipRect() const override;

 protected:
  void applyDefaultAntialiasingHint(QCPPainter* painter) const override;
  void draw(QCPPainter* painter) override;

 private:
  const std::vector<find::Event>& events_;
};

class FindBar : public QWidget {
  Q_OBJECT
 public:
  FindBar(const LoadedSeries& series, PlotView* plot, QWidget* parent = nullptr);
  ~FindBar() override;

  // Shown with the condition's text selected for typing.
  void open();
  // Hidden, the bands and the list emptied.
  void close_bar();
  // New series: the names to complete anew and the condition evaluated over them.
  void on_new_data();
  // The condition evaluated again (typed, min or join changed, a new load).
  void evaluate();
  // The bands drawn again (the plot was emptied).
  void draw_bands();
  // The next or previous event framed on the plot; "event i of n" on the information line.
  void step(bool forward);
  // The event framed with a margin, the time cursors on its start and end.
  void frame(size_t i);
  // The event of the load that overlaps [start, end) most framed (one found in the archive);
  // when none does, the interval itself.
  void frame_at(double start, double end);

  // The plant structure the symbolic names resolve through (the window's).
  std::function<koralib::Map()> plant_structure;

  QLineEdit* condition = nullptr;
  QDoubleSpinBox* min = nullptr;
  QDoubleSpinBox* join = nullptr;
  QLabel* status = nullptr;
  QToolButton* but_archive = nullptr;
  QCompleter* completer = nullptr;
  // The events list: the window puts it among the measuring panels.
  QTableWidget* list = nullptr;

  std::vector<find::Event> events;
  std::optional<size_t> current;
  std::vector<std::string> named;  // the loaded series the condition names

 signals:
  // A text for the window's information line.
  void info(const QString& text);
  // The events changed (the cycle overlay may trigger on their starts).
  void events_changed();
  // "in the archive" pressed: the condition to search every listed recording for.
  void archive_search(const QString& condition, double min, double join);

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override;

 private:
  void complete(const QString& name);
  void update_completion_prefix();
  void fill_list();

  const LoadedSeries& series_;
  PlotView* plot_;
  koralib::Map structure_;
  QStringListModel* names_ = nullptr;
  QPointer<EventBands> bands_;
};

}  // namespace tracelens
