// Layouts: what a saved layout holds (the drawn signals with their colours and lanes, the
// filter, the view's ranges, the cursors, the open measuring panels and the overlay), taken
// from the parts that own each of them and laid back over them, and the menu's save and open.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/view_layout.h"

namespace tracelens {

class LoadController;
class MeasurePanels;
class PlotView;
class SignalTable;

class Layouts : public QObject {
  Q_OBJECT
 public:
  // `measure` is the toggle that opens the measuring panels; `window` parents the dialogs.
  Layouts(SignalTable* table, PlotView* plot, LoadController* loader, MeasurePanels* panels,
          QAbstractButton* measure, QWidget* window);

  // The window as a layout, and a layout laid over it: signals the load lacks are left out and
  // returned (and named on the information line).
  ViewLayout current_layout() const;
  std::vector<std::string> apply_layout(const ViewLayout& l);
  void on_save_layout();
  void on_open_layout();
  // Asks for a file name to save or open; none when cancelled. A dialog unless replaced (tests).
  std::function<std::optional<QString>(bool save)> ask_layout_file;
  // The toggle of the values at the mouse, when the window has one.
  QAbstractButton* values = nullptr;

 signals:
  // Before a layout is laid over the window: every signal unticked and uncoloured, the plot
  // emptied ("reset").
  void reset_asked();

 private:
  SignalTable* table_;
  PlotView* plot_;
  LoadController* loader_;
  MeasurePanels* panels_;
  QAbstractButton* measure_;
  QWidget* window_;
};

}  // namespace tracelens
