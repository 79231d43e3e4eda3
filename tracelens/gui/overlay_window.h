// The cycle overlay: every ticked signal cut out around each edge of a trigger signal and laid
// over the others on a time axis of seconds from the edge, with the median cycle drawn bold and
// the cycles that leave the band of the others drawn in a warning colour and listed. It reads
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
#include <string>
#include <vector>

#include "core/cycles.h"
#include "core/loaded_series.h"
#include "core/naming.h"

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
  // Shows a cycle's start on the main window's plot.
  void show_in_main(double t);

  SignalChooser* trigger = nullptr;
  QComboBox* edge = nullptr;
  QDoubleSpinBox* before = nullptr;
  QDoubleSpinBox* after = nullptr;
  QDoubleSpinBox* distance = nullptr;
  QDoubleSpinBox* min_time = nullptr;
  QCustomPlot* plot = nullptr;
  QListWidget* outliers = nullptr;
  QLabel* info = nullptr;
  // Per shown signal, the cycles as cut, and which of them leave the band.
  std::map<std::string, std::vector<Cycle>> cut;
  std::map<std::string, std::vector<bool>> outlying;

 private:
  const LoadedSeries& series_;
  PlotView* plot_;
};

}  // namespace tracelens
