// The load: the list of recordings and the choice among them, the "load" button, the pending
// load on its worker with the progress bar, the hand-off of its result into the series, a load
// that failed, and following the newest recording while the recorder appends to it. It owns
// the series of the last load; the other parts read them.
#pragma once

#include <QFutureWatcher>
#include <QListWidget>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/follow.h"
#include "analysis/load_data.h"
#include "core/loaded_series.h"
#include "analysis/naming.h"

namespace tracelens {

class LoadController : public QObject {
  Q_OBJECT
 public:
  // The widgets are made here for the window to lay out.
  LoadController(const std::vector<std::string>& fns, const CoeffMap& coeffs, const OffsMap& offs,
                 bool autoload);
  ~LoadController() override;

  // Every 100 ms: autoload once, the progress bar, and a completed load taken up.
  void on_timer();
  void on_progress(double v);
  void on_future_done();
  void start_load_data(const std::vector<std::string>& fns, std::optional<double> since,
                       std::optional<double> till, const CoeffMap& coeffs, const OffsMap& offs,
                       bool follow = false);
  void on_but();
  // A load of the selected recordings; with `follow`, the newest one is then followed.
  void start_load(bool follow);
  // A load of the listed recordings among `ffns` (selected, and only they) over [since, till]:
  // a stretch of time that the caller knows, not the whole of the files.
  void load_between(const std::vector<std::string>& ffns, double since, double till);
  // The "follow" toggle: a load that goes on reading what the recorder appends.
  void on_follow(bool on);
  // Reads what was appended and extends the series.
  void on_follow_timer();
  // Ends following; a reason is shown on the information line.
  void stop_following(const QString& why = {});
  // The window closes: a running load is abandoned, its result dropped.
  void abandon();
  bool loading() const { return static_cast<bool>(future); }
  // Every listed recording (full names, in the list's order).
  std::vector<std::string> listed() const;
  // Selects the listed recordings among `ffns` (full names), and only those.
  void select(const std::vector<std::string>& ffns);

  // Something reads the series in place on another thread (a CSV export): while it does, a
  // completed load is held back and following waits. The window hands the held load over
  // with on_future_done once the reading has ended.
  std::function<bool()> series_in_use;

  LoadedSeries series;
  const CoeffMap& coeffs;
  const OffsMap& offs;
  bool autoload;
  std::map<std::string, std::string> fn_to_ffn;

  std::unique_ptr<QThreadPool> executor;
  std::unique_ptr<QFutureWatcher<void>> future;
  std::atomic<double> _progress{-1};  // below 0: nothing reported yet
  bool _fill_it = false;
  QTimer* timer = nullptr;
  QTimer* follow_timer = nullptr;
  std::unique_ptr<Follower> follower;
  // The last load's failure, shown on the information line; empty when it went well.
  QString load_error;

  QListWidget* filelist = nullptr;
  QPushButton* but = nullptr;
  QProgressBar* progressbar = nullptr;
  QPushButton* but_follow = nullptr;

 signals:
  // A load begins: the plot is emptied.
  void starting();
  // The series are about to be replaced by a completed load's.
  void replacing();
  // The timer took up a completed load: the table, the view and the tools anew.
  void loaded();
  // A load failed; the series are still the previous load's.
  void failed();
  // Following read more: the series end later now than `old_end`, perhaps with new signals.
  void grew(bool new_signals, std::optional<double> old_end);
  // A text for the information line.
  void info(const QString& text, Qt::TextFormat format);
  // What stays on the information line while this load's data is shown (its damaged
  // recordings); empty: nothing.
  void notice(const QString& html);
  // Following found damage in the followed recording, or the recorder completed what showed
  // as damage: the series' damages changed.
  void damage_changed();

 private:
  void load_failed(const QString& what);
  void drop_future();
  std::atomic<bool> cancel_{false};
  // The hand-off: written by the completion handler in one step, read after _fill_it.
  std::optional<LoadResult> pending_result_;
  StatsIndexes pending_index_;
};

}  // namespace tracelens
