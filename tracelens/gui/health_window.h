// The health of the plant's actuators across every recording the viewer lists: a table of the
// actuators with the trend of their daily median opening delay, worsening ones first; a chart
// of one actuator's days; and a day that loads in the main window on a click. The scan runs on
// a worker with a progress bar and can be cancelled; the window stays responsive.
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
  // The table anew for the chosen span.
  void show_trends();
  // One actuator's days in the chart.
  void show_actuator(size_t actuator);
  // The status line's text for where a scan stands.
  static QString progress_text(const scan::Progress& p);
  // How much a click on a day loads around it: from a minute before its midnight (the states
  // the first edges change from) to the time-out after its end (the answers to its last edges).
  static constexpr double BEFORE_DAY = 60;

  QComboBox* span = nullptr;
  QDoubleSpinBox* timeout = nullptr;
  QPushButton* but_run = nullptr;
  QPushButton* but_cancel = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  QTableWidget* table = nullptr;
  QCustomPlot* chart = nullptr;

  std::vector<health::Actuator> actuators;
  health::Result result;
  std::vector<health::Trend> shown;  // the table's rows
  std::optional<size_t> charted;     // the actuator in the chart
  double scanned_timeout = 10;       // the time-out the result was measured with

 signals:
  // A day of an actuator clicked: the recordings that cover it, and the pair to look at; the
  // day is [day_from, day_to), the load to make [since, till].
  void day_chosen(const std::vector<std::string>& fns, const std::string& command,
                  const std::string& feedback, double day_from, double day_to, double since,
                  double till);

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
  std::atomic<size_t> files_done_{0}, files_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<double> seconds_{0};
  QTimer* timer_ = nullptr;
  std::optional<health::Result> done_;
  QString error_;
  // The chart's days by their place on its axis (days since the first; none where a day has
  // no row).
  std::vector<std::string> days_;
  QCPTextElement* title_ = nullptr;
  QSharedPointer<DayTicker> ticker_;
};

}  // namespace tracelens
