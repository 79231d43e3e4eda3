// The cycle overlay: every ticked signal cut out around each edge of a trigger signal and laid
// over the others on a time axis of seconds from the edge, with the median cycle drawn bold and
// the cycles that leave the band of the others drawn in a warning colour and listed, with the
// signals that flagged them; the user chooses which signals may flag a cycle. It reads
// the loaded series and the plot's shown signals, colours and lanes; a listed cycle is shown on
// the plot.
#pragma once

#include <qcustomplot.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QWidget>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analysis/cycles.h"
#include "analysis/find.h"
#include "core/loaded_series.h"
#include "analysis/naming.h"

namespace tracelens {

class PlotView;
class SignalChooser;

class OverlayWindow : public QWidget {
  Q_OBJECT
 public:
  // A window of its own over `parent`, the main window.
  OverlayWindow(const LoadedSeries& series, const NameMap& ior_to_base, PlotView* main_plot,
                QWidget* parent);

  // Cuts the cycles again from the loaded series and redraws.
  void recompute();
  // New series (a load): the trigger's list anew, the window from the data unless the user
  // chose one, the cycles cut again.
  void on_new_data();
  // The main plot's signals, colours or lanes may have changed: redrawn when they did.
  void follow_plot();
  // Sets before and after from the trigger's edges (default_window) and says so.
  void window_from_data();
  // Shows a cycle on the main window's plot: the view around it, the time cursors on its
  // trigger edge and its end.
  void show_in_main(double t);

  // The find bar's events changed: redrawn when their starts are the trigger.
  void on_found_changed();
  // The find bar's events (the window's); their starts may be the trigger.
  const std::vector<find::Event>* found_events = nullptr;

  SignalChooser* trigger = nullptr;
  QComboBox* edge = nullptr;
  QDoubleSpinBox* before = nullptr;
  QDoubleSpinBox* after = nullptr;
  QDoubleSpinBox* distance = nullptr;
  QDoubleSpinBox* min_time = nullptr;
  QCustomPlot* plot = nullptr;
  // The shown signals, each ticked while it may flag a cycle that leaves its band.
  QListWidget* flaggers = nullptr;
  QListWidget* outliers = nullptr;
  QLabel* info = nullptr;
  // The signals the user took out of the flagging (a new signal may flag until then).
  std::set<std::string> not_flagging;
  // Per shown signal, the cycles as cut, and which of them leave the band.
  std::map<std::string, std::vector<Cycle>> cut;
  std::map<std::string, std::vector<bool>> outlying;

 private:
  // Which signals were drawn, in what colour and lane: the overlay follows the main plot.
  struct Drawn {
    std::string var, colour;
    int lane;
    bool operator==(const Drawn&) const = default;
  };
  std::vector<Drawn> shown_on_plot() const;
  // The trigger's edges of the chosen kind in the load; none without a trigger.
  std::vector<double> trigger_edges() const;
  // The starts of the found events are the trigger rather than a signal's edges.
  bool on_found() const;
  // The found events as a trigger series rising at each start.
  std::pair<std::vector<double>, std::vector<double>> found_trigger_;

  // The flaggers' list anew for the signals drawn.
  void fill_flaggers();
  QString named(const std::string& var) const;

  const LoadedSeries& series_;
  const NameMap& ior_to_base_;
  PlotView* plot_;
  std::vector<Drawn> drawn_;
  // The window was taken from the trigger's edges, not typed: a new load takes it anew.
  bool window_from_data_ = true;
  // What the info line says about the window when it came from the data.
  QString window_note_;
};

}  // namespace tracelens
