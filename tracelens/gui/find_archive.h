// The find bar's condition over every recording the viewer lists: the archive read on the
// workers (only the named signals kept), with progress and cancel, and the events listed by
// the local day they start on. A click on an event loads its day in the main window.
#pragma once

#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/find_scan.h"
#include "analysis/naming.h"
#include "core/find_events.h"

namespace tracelens {

class FindArchiveWindow : public QWidget {
  Q_OBJECT
 public:
  // `recordings`: what to search (asked for at each run: the viewer's list); `structure`: what
  // symbolic names resolve through (asked for at each run).
  FindArchiveWindow(std::function<std::vector<std::string>()> recordings,
                    std::function<koralib::Map()> structure, const CoeffMap& coeffs,
                    const OffsMap& offs, QWidget* parent = nullptr);
  ~FindArchiveWindow() override;

  // Searches the recordings for `condition` with min and join, in seconds. A condition that
  // does not parse is told at once and nothing is read.
  void run(const QString& condition, double min, double join);
  void cancel();
  bool running() const { return static_cast<bool>(watcher_); }

  QLabel* what = nullptr;  // the condition searched for
  QPushButton* but_run = nullptr;
  QPushButton* but_cancel = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  QTreeWidget* tree = nullptr;  // a row per day, its events under it

  QString condition;
  double min = 0, join = 0;
  find::ScanResult result;
  std::vector<EventDay> days;

 signals:
  // An event clicked: the recordings that cover [since, till], the load to make, and the event.
  void event_chosen(const std::vector<std::string>& fns, double since, double till,
                    const QString& condition, double start, double end);

 private:
  void finished();
  void fill_tree();
  void choose(QTreeWidgetItem* item);
  void say_error(const QString& text);

  std::function<std::vector<std::string>()> recordings_;
  std::function<koralib::Map()> structure_;
  const CoeffMap& coeffs_;
  const OffsMap& offs_;
  std::unique_ptr<QFutureWatcher<void>> watcher_;
  std::atomic<bool> cancel_{false};
  std::atomic<size_t> files_done_{0}, files_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<double> seconds_{0};
  QTimer* timer_ = nullptr;
  std::optional<find::ScanResult> done_;
  QString error_;
};

}  // namespace tracelens
