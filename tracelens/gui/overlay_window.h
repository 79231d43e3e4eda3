// The cycle overlay: every ticked signal cut out around each edge of a trigger signal and laid
// over the others on a time axis of seconds from the edge, with the median cycle drawn bold and
// the cycles that leave the band of the others drawn in a warning colour and listed.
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

namespace tracelens {

class MyFrame;
class SignalChooser;

class OverlayWindow : public QWidget {
  Q_OBJECT
 public:
  explicit OverlayWindow(MyFrame* frame);

  // Cuts the cycles again from the frame's series and redraws.
  void recompute();
  // Shows a cycle's start in the main window's plot.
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
  MyFrame* frame_;
};

}  // namespace tracelens
