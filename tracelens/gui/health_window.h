// The health of the plant's actuators across every recording the viewer lists: a table of the
// actuators with the trend of their daily median opening delay, worsening ones first; a chart
// of one actuator's days; and a day that loads in the main window on a click. Below, the
// dosings of the same days: per feeder the trend of its daily in-flight and flow, the growing
// in-flight first, a day of them loading on a click. The scan runs on a worker with a progress
// bar and can be cancelled; the window stays responsive.
#pragma once

#include <qcustomplot.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/dosings.h"
#include "analysis/health.h"
#include "analysis/naming.h"

namespace tracelens {

class DayTicker;

class HealthWindow : public QWidget {
  Q_OBJECT
 public:
  // `recordings`: what to scan (asked for at each run: the viewer's list);
  // `structure`: the plant structure (asked for at each run, so that a broken file is told in
  // the window).
  HealthWindow(std::function<std::vector<std::string>()> recordings,
               std::function<koralib::Map()> structure, const NameMap& ior_to_base,
               QWidget* parent = nullptr);
  ~HealthWindow() override;

  // Scans the recordings (those already in the cache are not read again).
  void run();
  void cancel();
  bool running() const { return static_cast<bool>(watcher_); }
  // The tables anew for the chosen span.
  void show_trends();
  // The feeders' table anew for the chosen span.
  void show_dosing_trends();
  // A feeder's day ("YYYY-MM-DD") to look at in the main window, with the dosings panel.
  void choose_dosing_day(size_t feeder, const std::string& day);
  // One actuator's days in the chart.
  void show_actuator(size_t actuator);
  // The status line's text for where a scan stands.
  static QString progress_text(const scan::Progress& p);
  // How much a click on a day loads around it: from a minute before its midnight (the states
  // the first edges change from) to the time-out after its end (the answers to its last edges).
  static constexpr double BEFORE_DAY = 60;
  // A dosing that opened before the day's end is cut and settled within this.
  static constexpr double AFTER_DOSING_DAY = 600;

  QComboBox* span = nullptr;
  QDoubleSpinBox* timeout = nullptr;
  QPushButton* but_run = nullptr;
  QPushButton* but_cancel = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  QTableWidget* table = nullptr;
  QCustomPlot* chart = nullptr;
  QLabel* dosing_status = nullptr;
  QTableWidget* dosing_table = nullptr;

  std::vector<health::Actuator> actuators;
  health::Result result;
  std::vector<health::Trend> shown;  // the table's rows
  std::optional<size_t> charted;     // the actuator in the chart
  double scanned_timeout = 10;       // the time-out the result was measured with

  std::vector<dosings::Feeder> feeders;
  dosings::ArchiveResult dosing_result;
  std::vector<dosings::Trend> dosing_trends;  // the feeders' table's rows

 signals:
  // A day of an actuator clicked: the recordings that cover it, and the pair to look at; the
  // day is [day_from, day_to), the load to make [since, till].
  void day_chosen(const std::vector<std::string>& fns, const std::string& command,
                  const std::string& feedback, double day_from, double day_to, double since,
                  double till);
  // A day of a feeder clicked: the recordings that cover it, the feeder (its index in
  // `feeders`); the day is [day_from, day_to), the load to make [since, till].
  void dosing_day_chosen(const std::vector<std::string>& fns, size_t feeder, double day_from,
                         double day_to, double since, double till);

 private:
  void finished();
  void on_chart_click(QMouseEvent* e);

  std::function<std::vector<std::string>()> recordings_;
  std::function<koralib::Map()> structure_;
  const NameMap& ior_to_base_;
  std::unique_ptr<QFutureWatcher<void>> watcher_;
  std::atomic<bool> cancel_{false};
  double timeout_of_run_ = 10;
  std::atomic<int> stage_{0};  // a scan::Progress::Stage
  std::atomic<bool> weighing_{false};  // the dosings' part of the scan, before the actuators'
  std::atomic<size_t> files_done_{0}, files_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<double> seconds_{0};
  QTimer* timer_ = nullptr;
  std::optional<health::Result> done_;
  QString error_;
  std::optional<dosings::ArchiveResult> dosings_done_;
  QString dosing_error_;
  std::vector<dosings::Feeder> scanned_feeders_;  // those of the run in progress
  // The chart's days by their place on its axis (days since the first; none where a day has
  // no row).
  std::vector<std::string> days_;
  QCPTextElement* title_ = nullptr;
  QSharedPointer<DayTicker> ticker_;
};

}  // namespace tracelens
