// The viewer's only window. It builds its parts, lays them out and wires them together: the
// load controller (file list, load, progress, following), the signal table, the plot, the
// measuring panels, the layouts and the export dialog. The operations keep the names the
// viewer has always had; each hands on to the part that does the work.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/naming.h"
#include "gui/export_dialog.h"
#include "gui/find_archive.h"
#include "gui/find_bar.h"
#include "gui/health_window.h"
#include "gui/layouts.h"
#include "gui/load_controller.h"
#include "gui/measure_panels.h"
#include "gui/mouse_legend.h"
#include "gui/plot_view.h"
#include "gui/signal_table.h"

namespace tracelens {

class MyFrame : public QWidget {
  Q_OBJECT
 public:
  MyFrame(const std::vector<std::string>& fns, NameMap ior_to_base, CoeffMap coeffs, OffsMap offs,
          bool autoload = false);
  ~MyFrame() override;

  // The plot emptied, cursors, readout and information line included (a load, "reset").
  void reset_gui();
  void layout();
  void on_filter_text_changed(const QString& text);
  // A completed load's series handed over (held back while an export reads the series).
  void on_future_done();
  // The table rebuilt from the loaded series, the time cursors bounded by them.
  void fill_table();
  void on_key(QKeyEvent* e);
  void on_mouse_move(QMouseEvent* e);
  void on_but();
  void on_but_reset();
  void on_but_autozoom();
  void on_cursor();
  void plot_var(const std::string& var);
  void on_checkbox(const std::string& var, int state);
  void on_current_cell_changed(int row, int column, int row_prev, int column_prev);
  void on_cell_clicked(int row, int column);
  // Opens the export dialog (made once) for the ticked signals and the plot as they are now.
  void open_export();
  // Opens the health of the actuators over every listed recording (made once).
  void open_health();
  // A day of an actuator from the health window: its recordings loaded over [since, till],
  // command and feedback shown, and the responses panel on the pair within the day
  // [day_from, day_to).
  // Loads the files over [since, till], then does `then` once the load is in.
  void load_then(const std::vector<std::string>& fns, double since, double till,
                 std::function<void()> then);
  void load_day(const std::vector<std::string>& fns, const std::string& command,
                const std::string& feedback, double day_from, double day_to, double since,
                double till);
  // A day of a feeder from the health window: its recordings loaded over [since, till], its
  // gate and scale shown, and the dosings panel open.
  void load_dosing_day(const std::vector<std::string>& fns, size_t feeder, double day_from,
                       double day_to, double since, double till);

  // The find bar's condition over every listed recording (the window made once).
  void open_find_archive(const QString& condition, double min, double join);
  // An event found in the archive: its recordings loaded over [since, till], the condition
  // found in the load and the event framed.
  void load_event(const std::vector<std::string>& fns, double since, double till,
                  const QString& condition, double start, double end);

  // The plant structure the health of the actuators reads: by default where the viewer looks
  // for structure.hjson; start-up sets the files it found.
  std::function<koralib::Map()> plant_structure;

  // Inputs.
  NameMap ior_to_base;
  CoeffMap coeffs;
  OffsMap offs;

  // The parts.
  std::unique_ptr<LoadController> loader;
  SignalTable* signal_table = nullptr;
  PlotView* plot = nullptr;
  MeasurePanels* panels = nullptr;
  FindBar* find_bar = nullptr;
  MouseLegend* legend = nullptr;
  Layouts* layouts = nullptr;
  QPointer<ExportDialog> export_dialog;
  QPointer<HealthWindow> health_window;
  QPointer<FindArchiveWindow> find_archive;

  // The buttons of the window's own.
  QPushButton* but_reset = nullptr;
  QPushButton* but_autozoom = nullptr;
  QPushButton* but_measure = nullptr;
  QPushButton* but_export = nullptr;
  QPushButton* but_health = nullptr;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  // Following read more: the table or the traces anew, the view along with the data.
  void on_grown(bool new_signals, std::optional<double> old_end);
};

}  // namespace tracelens
