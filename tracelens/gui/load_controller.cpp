#include "gui/load_controller.h"

#include <fmt/format.h>

#include <QSignalBlocker>
#include <QtConcurrent/QtConcurrent>
#include <chrono>
#include <set>

#include "analysis/damage_notice.h"
#include "gui/qt_text.h"
#include "koralib/utils/logging.h"

namespace tracelens {

namespace {

// What the worker hands back: the result, or the failure's text.
struct LoadOutcome {
  std::optional<LoadResult> result;
  StatsIndexes index;
  std::unique_ptr<Follower> follower;
  std::string error;
};

// The damaged recordings of the series, for the information line; empty: none.
QString damage_html(const std::vector<koralib::Damage>& damages) {
  QString damaged;
  for (size_t i = 0; i < damages.size(); ++i) {
    if (i == 3) {
      damaged +=
          qs(fmt::format("<br>and {} more damaged recordings (see the log)", damages.size() - 3));
      break;
    }
    damaged += (i ? "<br>" : "") + qs(damage_notice(damages[i])).toHtmlEscaped();
  }
  return damaged.isEmpty() ? damaged : "<span style='color:#c00000'>" + damaged + "</span>";
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

LoadController::LoadController(const std::vector<std::string>& fns, const CoeffMap& coeffs_,
                               const OffsMap& offs_, bool autoload_)
    : coeffs(coeffs_), offs(offs_), autoload(autoload_) {
  filelist = new QListWidget();
  filelist->setSelectionMode(QAbstractItemView::ExtendedSelection);
  but = new QPushButton("load");
  connect(but, &QPushButton::clicked, this, [this] { on_but(); });
  progressbar = new QProgressBar();
  but_follow = new QPushButton("follow");
  but_follow->setCheckable(true);
  but_follow->setToolTip(
      "load the selected recordings and keep reading what the recorder appends to the newest one");
  connect(but_follow, &QPushButton::toggled, this, [this](bool on) { on_follow(on); });

  for (const auto& ffn : fns) {
    auto p = ffn.find_last_of(
#ifdef _WIN32
        "/\\"
#else
        "/"
#endif
    );
    std::string fn = p == std::string::npos ? ffn : ffn.substr(p + 1);
    filelist->addItem(qs(fn));
    fn_to_ffn[fn] = ffn;
  }
  filelist->scrollToBottom();
  filelist->selectAll();

  executor = std::make_unique<QThreadPool>();
  executor->setMaxThreadCount(1);

  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &LoadController::on_timer);
  timer->start(100);
  follow_timer = new QTimer(this);
  follow_timer->setInterval(1000);
  connect(follow_timer, &QTimer::timeout, this, &LoadController::on_follow_timer);
}

LoadController::~LoadController() {
  cancel_ = true;
  if (executor) executor->waitForDone();
}

void LoadController::on_timer() {
  if (autoload) {
    autoload = false;
    on_but();
  }
  double p = _progress.load();
  progressbar->setValue(p < 0 ? 0 : static_cast<int>(p * 100));
  if (_fill_it) {
    _fill_it = false;
    but->setText("load");
    emit loaded();
  }
}

void LoadController::on_progress(double v) { _progress.store(v); }

void LoadController::start_load_data(const std::vector<std::string>& fns,
                                     std::optional<double> since, std::optional<double> till,
                                     const CoeffMap& coeffs_, const OffsMap& offs_, bool follow) {
  cancel_ = false;
  future = std::make_unique<QFutureWatcher<void>>();
  auto outcome = std::make_shared<LoadOutcome>();
  connect(future.get(), &QFutureWatcherBase::finished, this, [this, outcome] {
    if (!outcome->error.empty()) {
      drop_future();
      load_failed(qs(outcome->error));
      return;
    }
    pending_result_ = std::move(outcome->result);
    pending_index_ = std::move(outcome->index);
    follower = std::move(outcome->follower);
    if (follower) follow_timer->start();  // it waits while the load is held back
    // Shown up to a damaged record, as a load shows it; nothing the recorder appends after
    // it would be read.
    if (follower && follower->damaged_for_good())
      stop_following(qs(koralib::damage_line(*follower->damage())));
    if (series_in_use && series_in_use()) {
      koralib::log::debug("load done while exporting: handed over when the export ends");
      return;
    }
    on_future_done();
  });
  const CoeffMap* cp = &coeffs_;
  const OffsMap* op = &offs_;
  future->setFuture(QtConcurrent::run(executor.get(), [=, this] {
    try {
      if (follow) {
        auto fl = load_following(
            fns, since, cp, op, [this](double v) { on_progress(v); }, &cancel_);
        outcome->result = std::move(fl.result);
        outcome->follower = std::move(fl.follower);
      } else {
        outcome->result = load_data(
            fns, since, till, cp, op, [this](double v) { on_progress(v); }, &cancel_);
      }
      if (outcome->result && !cancel_)
        outcome->index = build_stats_indexes(outcome->result->xdata, outcome->result->data);
    } catch (const std::exception& e) {
      koralib::log::error("load failed: %s", e.what());
      outcome->error = e.what();
    }
  }));
}

void LoadController::on_future_done() {
  if (!pending_result_) return;
  LoadResult r = std::move(*pending_result_);
  pending_result_.reset();
  // Nothing drawn from the old series may survive: the rebuilt table draws every shown signal
  // anew from the new ones.
  emit replacing();
  // One step on the GUI thread: the timer only looks after _fill_it is set.
  series.xdata = std::move(r.xdata);
  series.data = std::move(r.data);
  series.vars_ = std::move(r.vars);
  series.bounds = std::make_pair(r.lo, r.hi);
  series.damages = std::move(r.damages);
  series.stats_index = std::move(pending_index_);
  load_error.clear();
  // A recording cut off by a power cut is shown up to its damage: say so where the eye looks,
  // so that the end of its data is not taken for a valve that stopped moving.
  QString damaged;
  for (size_t i = 0; i < series.damages.size(); ++i) {
    if (i == 3) {
      damaged += qs(fmt::format("<br>and {} more damaged recordings (see the log)",
                                series.damages.size() - 3));
      break;
    }
    koralib::log::warning("%s", koralib::damage_line(series.damages[i]));
    damaged += (i ? "<br>" : "") + qs(damage_notice(series.damages[i])).toHtmlEscaped();
  }
  for (size_t i = 3; i < series.damages.size(); ++i)
    koralib::log::warning("%s", koralib::damage_line(series.damages[i]));
  emit notice(damaged.isEmpty() ? damaged : "<span style='color:#c00000'>" + damaged + "</span>");
  if (r.starts_after_till) {  // a plant computer whose clock ran ahead
    emit info("nothing loaded: the recordings start after the present time", Qt::PlainText);
  } else if (!r.lo) {
    emit info("nothing loaded: the selected recordings hold no data records", Qt::PlainText);
  }
  _fill_it = true;
  drop_future();
}

void LoadController::drop_future() {
  // Called from the watcher's own signal: it may only go once control has left it.
  if (future) future.release()->deleteLater();
}

void LoadController::load_failed(const QString& what) {
  load_error = what;
  but->setText("load");
  _progress.store(-1);
  progressbar->setValue(0);
  if (!follower) {  // a following load that failed follows nothing
    QSignalBlocker quiet(but_follow);
    but_follow->setChecked(false);
  }
  // The previous load's series are still the current data: the shown signals are drawn from
  // them again, so that what is on screen is what the table says.
  emit failed();
  QString shown =
      series.vars_.empty() ? QString("nothing is loaded") : QString("the previous data is shown");
  emit info(
      "<span style='color:#c00000'>load failed: " + what.toHtmlEscaped() + "</span><br>" + shown,
      Qt::RichText);
}

std::vector<std::string> LoadController::listed() const {
  std::vector<std::string> out;
  for (int row = 0; row < filelist->count(); ++row) {
    auto it = fn_to_ffn.find(filelist->item(row)->text().toStdString());
    if (it != fn_to_ffn.end()) out.push_back(it->second);
  }
  return out;
}

void LoadController::select(const std::vector<std::string>& ffns) {
  std::set<std::string> wanted(ffns.begin(), ffns.end());
  for (int row = 0; row < filelist->count(); ++row) {
    QListWidgetItem* item = filelist->item(row);
    auto it = fn_to_ffn.find(item->text().toStdString());
    item->setSelected(it != fn_to_ffn.end() && wanted.count(it->second));
  }
}

void LoadController::on_but() { start_load(false); }

void LoadController::start_load(bool follow) {
  if (future) {
    koralib::log::debug("future exists");
    return;
  }
  if (!follow) stop_following();
  // In the list's (sorted) row order, never in click order: the first selected recording
  // sets the load's start time, so an earlier one taken later would be cut off.
  std::vector<std::string> fns;
  for (int row = 0; row < filelist->count(); ++row) {
    QListWidgetItem* item = filelist->item(row);
    if (!item->isSelected()) continue;
    auto it = fn_to_ffn.find(item->text().toStdString());
    if (it != fn_to_ffn.end()) fns.push_back(it->second);
  }
  if (fns.empty()) {
    koralib::log::info("no files selected, doing nothing");
    emit info(filelist->count() ? "no recordings selected: select some in the list first"
                                : "no recordings found: start tracelens with files or "
                                  "directories of recordings",
              Qt::PlainText);
    return;
  }
  but->setText("loading...");
  emit starting();
  // No lower limit: the load starts at the earliest first record of the selected recordings,
  // whichever the list shows first.
  start_load_data(fns, std::nullopt, now_seconds(), coeffs, offs, follow);
}

void LoadController::load_between(const std::vector<std::string>& ffns, double since, double till) {
  if (future) return;
  stop_following();
  select(ffns);
  if (ffns.empty()) return;
  but->setText("loading...");
  emit starting();
  start_load_data(ffns, since, till, coeffs, offs);
}

void LoadController::on_follow(bool on) {
  if (!on) return stop_following();
  if (future || follower) return;
  // The newest selected recording is the one the recorder writes.
  std::string newest;
  for (int row = filelist->count() - 1; row >= 0 && newest.empty(); --row)
    if (filelist->item(row)->isSelected()) {
      auto it = fn_to_ffn.find(filelist->item(row)->text().toStdString());
      if (it != fn_to_ffn.end()) newest = it->second;
    }
  if (!newest.empty() && !can_follow(newest)) {
    QSignalBlocker quiet(but_follow);
    but_follow->setChecked(false);
    emit info(qs("only a plain .jsons or .msgpack recording grows while it is written: " + newest +
                 " cannot be followed"),
              Qt::PlainText);
    return;
  }
  start_load(true);
  if (!future) {  // nothing selected: said by the load
    QSignalBlocker quiet(but_follow);
    but_follow->setChecked(false);
  }
}

void LoadController::stop_following(const QString& why) {
  follow_timer->stop();
  follower.reset();
  {
    QSignalBlocker quiet(but_follow);
    but_follow->setChecked(false);
  }
  if (!why.isEmpty())
    emit info("<span style='color:#c00000'>following ended: " + why.toHtmlEscaped() + "</span>",
              Qt::RichText);
}

void LoadController::on_follow_timer() {
  // An export reads the series on its worker: they grow once it is done.
  if (!follower || future || (series_in_use && series_in_use())) return;
  LoadResult r;
  r.xdata = std::move(series.xdata);
  r.data = std::move(series.data);
  const size_t known = series.vars_.size();
  r.vars = std::move(series.vars_);
  if (series.bounds) r.lo = series.bounds->first, r.hi = series.bounds->second;
  r.damages = std::move(series.damages);
  const std::optional<double> old_hi = r.hi;
  const size_t damages = r.damages.size();
  const std::optional<uint64_t> damaged_at =
      follower->damage() ? std::optional(follower->damage()->offset) : std::nullopt;
  size_t n = 0;
  QString ended;
  try {
    n = follower->poll(r, now_seconds(), &coeffs, &offs);
  } catch (const std::exception& e) {
    ended = qs(e.what());
  }
  series.xdata = std::move(r.xdata);
  series.data = std::move(r.data);
  series.vars_ = std::move(r.vars);
  series.damages = std::move(r.damages);
  if (!ended.isEmpty()) return stop_following(ended);
  const auto& now = follower->damage();
  const bool damage_changed = series.damages.size() != damages ||
                              (now ? std::optional(now->offset) : std::nullopt) != damaged_at;
  if (r.hi && (n > 0 || damage_changed)) {
    series.bounds = std::make_pair(r.lo, r.hi);
    emit grew(series.vars_.size() != known, old_hi);
  }
  if (damage_changed) {
    if (now) koralib::log::warning("%s", koralib::damage_line(*now));
    emit notice(damage_html(series.damages));
    emit this->damage_changed();
  }
  if (follower->damaged_for_good()) stop_following(qs(koralib::damage_line(*now)));
}

void LoadController::abandon() {
  // The worker stops at its next check and its result is dropped.
  cancel_ = true;
  if (executor) executor->waitForDone();
  if (future) future->disconnect(this);
  drop_future();
}

}  // namespace tracelens
