// The measuring panels below the plot, across the window: statistics of the shown signals
// between the time cursors, the response times of a feedback to a command's edges, the dosings
// of the load, and the cycle overlay window they open. They read the loaded series and the
// plot's shown signals and cursors, and show what they find on the plot.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/dosings.h"
#include "analysis/find.h"
#include "analysis/measure.h"
#include "analysis/naming.h"
#include "core/loaded_series.h"

namespace tracelens {

class OverlayWindow;
class PlotView;
class SignalTable;

// A signal chooser: a filter field (the signal table's rules) over a list of names with their
// symbolic names.
class SignalChooser : public QWidget {
  Q_OBJECT
 public:
  SignalChooser(const QString& label, const LoadedSeries& series, const NameMap& ior_to_base,
                QWidget* parent = nullptr);
  void refill();  // from the loaded signals; keeps the choice when it is still there
  std::optional<std::string> chosen() const;
  void choose(const std::string& var);
  QLineEdit* filter;
  QComboBox* box;

 private:
  const LoadedSeries& series_;
  const NameMap& ior_to_base_;
};

class MeasurePanels : public QTabWidget {
  Q_OBJECT
 public:
  MeasurePanels(const LoadedSeries& series, const NameMap& ior_to_base, PlotView* plot,
                SignalTable* table);

  // The statistics of every shown signal between the time cursors; a hint while they do not
  // both stand.
  void update_stats();
  // New series (a load): the choosers are refilled and the responses computed again.
  void on_new_data();
  // Computes the responses for the chosen signals; a message in the panel when it cannot.
  void update_responses();
  // Measures the dosings of the load; a message in the panel when the structure cannot be read.
  void update_dosings();
  // Opens the cycle overlay window (made once), cut anew.
  void open_overlay();
  // New series: an open overlay is cut anew.
  void refresh_overlay();
  // The time cursors moved, from here or anywhere: a response row or an overlay cycle that
  // they no longer stand on is no longer selected.
  void drop_stale_selections();
  // The table's text with tabs between cells, for a report.
  static QString table_text(const QTableWidget* t);

  QTableWidget* stats = nullptr;
  QLabel* stats_hint = nullptr;
  SignalChooser* command = nullptr;
  SignalChooser* feedback = nullptr;
  QComboBox* edge = nullptr;
  QComboBox* answer = nullptr;
  QDoubleSpinBox* timeout = nullptr;
  QTableWidget* responses = nullptr;
  QLabel* summary = nullptr;
  // The rows of the response table as computed, in time order (the table may be sorted).
  std::vector<Response> computed;
  // Set: the responses count the command's edges in [first, second) only (a day of the health
  // window, loaded with its neighbourhood); until the next load.
  std::optional<std::pair<double, double>> edges_within;
  OverlayWindow* overlay = nullptr;
  // The find bar's events, which the overlay may take as its trigger; unset: none.
  const std::vector<find::Event>* found_events = nullptr;

  // The plant structure the dosings read (the window's); unset: no dosings.
  std::function<koralib::Map()> plant_structure;
  QLabel* dosings_hint = nullptr;
  QTableWidget* dosing_table = nullptr;
  // The dosings of the load as measured, in time order, and their feeders.
  std::vector<dosings::Dosing> dosings_found;
  std::vector<dosings::Feeder> feeders;

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override;

 private:
  void on_response_clicked(int row);
  void on_dosing_clicked(int row);
  const LoadedSeries& series_;
  const NameMap& ior_to_base_;
  PlotView* plot_;
  SignalTable* table_;
};

}  // namespace tracelens
