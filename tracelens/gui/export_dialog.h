// "export...": the ticked signals as CSV between the time cursors (or over the visible time
// range when the cursors are not placed), or the plot as a PNG, SVG or PDF picture. It reads
// the loaded series and the plot's shown signals, cursors and view.
#pragma once

#include <qcustomplot.h>

#include <QComboBox>
#include <QDialog>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/loaded_series.h"

namespace tracelens {

class PlotView;

// Renders the plot at width x height into fn as "PNG", "SVG" or "PDF", through a temporary file
// beside fn that is renamed over it once complete. Empty on success, else why it failed.
QString save_plot_picture(QCustomPlot* plot, const QString& fn, const QString& format, int width,
                          int height);

class ExportDialog : public QDialog {
  Q_OBJECT
 public:
  ExportDialog(const LoadedSeries& series, PlotView* plot, QWidget* parent);
  ~ExportDialog() override;

  // Describes what a CSV export would hold now: the ticked signals and the time range.
  void refresh();
  // The CSV's signals (ticked and loaded, by name) and its window [a, b]; none before a load.
  std::vector<std::string> csv_signals() const;
  std::optional<std::pair<double, double>> csv_window() const;

  // Runs the chosen export: a CSV on a worker thread, a picture at once.
  void start();
  void cancel();
  // A CSV export is being written: the window's series must stay as they are.
  bool running() const { return static_cast<bool>(watcher_); }
  // "close": a CSV still being written is cancelled first.
  void reject() override;

  QRadioButton* as_csv = nullptr;
  QRadioButton* as_picture = nullptr;
  QLabel* csv_info = nullptr;
  QComboBox* format = nullptr;
  QSpinBox* width = nullptr;
  QSpinBox* height = nullptr;
  QLineEdit* file = nullptr;
  QPushButton* but_browse = nullptr;
  QPushButton* but_export = nullptr;
  QPushButton* but_cancel = nullptr;
  QPushButton* but_close = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  // Asks whether an existing file may be replaced. A dialog unless replaced (tests).
  std::function<bool(const QString& fn)> ask_replace;

 signals:
  // An export ended: saved, failed or cancelled (the text in `status` tells which).
  void done(bool saved);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  QString suffix() const;
  // The file to write, its extension agreeing with the kind chosen and a file there replaced
  // only when the user agrees; none (with the reason in the status) otherwise.
  std::optional<QString> target();
  void on_kind_changed();
  void browse();
  void finish(bool saved, const QString& text);
  void set_busy(bool busy);

  const LoadedSeries& series_;
  PlotView* plot_;
  std::unique_ptr<QThreadPool> pool_;
  std::unique_ptr<QFutureWatcher<void>> watcher_;
  std::atomic<bool> cancel_{false};
  std::atomic<double> progress_{0};
  QTimer* timer_ = nullptr;
};

}  // namespace tracelens
