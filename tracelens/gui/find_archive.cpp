/*
 * Runs one condition over a list of recordings on a worker thread and shows the events found as a
 * tree of days. run() parses the condition and resets the shared state on the GUI thread, then
 * starts the scan, which reports through atomics that a 100 ms timer copies into the widgets.
 * finished() takes the result over on the GUI thread, groups it by day and fills the tree. A
 * clicked event is sent out with the recordings that overlap its load range. One search runs at a
 * time, and a set watcher_ marks it.
 */
#include "gui/find_archive.h"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>

#include "analysis/time_text.h"
#include "gui/health_window.h"
#include "gui/qt_text.h"
#include "koralib/core/error.h"
#include "koralib/utils/logging.h"

namespace tracelens {

namespace {

enum Column { WHEN, DURATION, NOTE, COLUMNS };
constexpr int EVENT_ROLE = Qt::UserRole;  // on an event's row: its index in the result

// Under a minute the seconds stand alone, 42.34 giving "42.3 s"; from 60 s on, the interval_text
// form follows in brackets.
QString duration_text(double s) {
  return s < 60 ? QString::number(s, 'f', 1) + " s"
                : qs(fmt::format("{:.1f} s ({})", s, interval_text(s)));
}

}  // namespace

// The window keeps references to coeffs and offs, and a running scan reads them from the worker,
// so both must outlive the window.
FindArchiveWindow::FindArchiveWindow(std::function<std::vector<std::string>()> recordings,
                                     std::function<koralib::Map()> structure,
                                     const CoeffMap& coeffs, const OffsMap& offs, QWidget* parent)
    : QWidget(parent, Qt::Window),
      recordings_(std::move(recordings)),
      structure_(std::move(structure)),
      coeffs_(coeffs),
      offs_(offs) {
  setWindowTitle("find in the archive");
  auto* top = new QVBoxLayout(this);
  what = new QLabel();
  what->setTextInteractionFlags(Qt::TextSelectableByMouse);
  top->addWidget(what);
  auto* row = new QHBoxLayout();
  but_run = new QPushButton("search again");
  but_run->setToolTip("every listed recording, month folders and archives included");
  but_cancel = new QPushButton("cancel");
  but_cancel->setEnabled(false);
  progress = new QProgressBar();
  progress->setRange(0, 100);
  progress->setValue(0);
  row->addWidget(but_run);
  row->addWidget(but_cancel);
  row->addWidget(progress, 1);
  top->addLayout(row);
  status = new QLabel();
  status->setWordWrap(true);
  top->addWidget(status);
  tree = new QTreeWidget();
  tree->setColumnCount(COLUMNS);
  tree->setHeaderLabels({"day / start", "duration", ""});
  tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree->setToolTip("click an event to load its day framed on it");
  top->addWidget(tree, 1);

  timer_ = new QTimer(this);
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, [this] {
    if (cancel_) return;  // "cancelling" stays until the scan has stopped
    scan::Progress p;
    p.files = files_.load();
    p.files_done = files_done_.load();
    p.bytes_read = bytes_.load();
    p.seconds = seconds_.load();
    // Whole percent by files, rounded down: 3 of 8 gives 37. With no files the bar stays at 0
    // instead of dividing by zero.
    progress->setValue(p.files ? static_cast<int>(p.files_done * 100 / p.files) : 0);
    if (p.files) status->setText(HealthWindow::progress_text(p));
  });
  connect(but_run, &QPushButton::clicked, this, [this] { run(condition, min, join); });
  connect(but_cancel, &QPushButton::clicked, this, [this] { cancel(); });
  connect(tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { choose(item); });
  resize(620, 560);
}

// The worker writes into this object and watches cancel_ through a pointer. The flag makes the
// scan end early, and the wait keeps the members alive until the worker has returned.
FindArchiveWindow::~FindArchiveWindow() {
  cancel_ = true;
  if (watcher_) watcher_->waitForFinished();
}

void FindArchiveWindow::say_error(const QString& text) {
  status->setText("<span style='color:#c00000'>" + text.toHtmlEscaped() + "</span>");
}

// A call during a search is ignored. The condition and limits are stored before they are checked,
// so the run button repeats the last request whatever became of it. Old results are cleared first,
// so an early return leaves an empty tree, not the events of another condition.
void FindArchiveWindow::run(const QString& text, double min_s, double join_s) {
  if (watcher_) return;
  condition = text;
  min = min_s;
  join = join_s;
  // The label shows rich text, so the condition is escaped: the "<" of "a < 3" must not start a
  // tag.
  what->setText(qs(fmt::format("<b>{}</b>&nbsp;&nbsp; min {:.1f} s, join {:.1f} s",
                               text.toHtmlEscaped().toStdString(), min, join)));
  tree->clear();
  days.clear();
  result = {};
  if (text.trimmed().isEmpty()) {
    status->setText("type a condition in the find bar first");
    return;
  }
  // Shared because the worker's lambda outlives this call: its copy of the pointer keeps the
  // parsed condition alive.
  auto c = std::make_shared<find::Condition>();
  try {
    *c = find::parse(text.toStdString());
  } catch (const find::SyntaxError& e) {
    say_error(qs(fmt::format("the condition does not parse: {}", e.what())));
    return;
  }
  koralib::Map structure;
  try {
    if (structure_) structure = structure_();
  } catch (const std::exception&) {
    // Without the structure only raw names are found; an unknown one is told with the closest.
  }
  // Asked for here, on the GUI thread; the worker gets its own copy of the list and is not
  // affected if the viewer's list changes meanwhile.
  std::vector<std::string> files = recordings_();
  // These still hold the values of the previous search. A cancel_ left raised would stop the new
  // scan and silence the timer; a leftover done_ would pass for the new result.
  cancel_ = false;
  files_done_ = 0;
  bytes_ = 0;
  seconds_ = 0;
  files_ = files.size();
  done_.reset();
  error_.clear();
  find::ScanOptions opt;
  opt.events.min = min;
  opt.events.join = join;
  opt.cancel = &cancel_;
  // Called while the scan runs off the GUI thread, where widgets must not be touched, so it only
  // stores numbers for the timer to show.
  opt.progress = [this](const scan::Progress& p) {
    files_done_ = p.files_done;
    files_ = p.files;
    bytes_ = p.bytes_read;
    seconds_ = p.seconds;
  };
  but_run->setEnabled(false);
  but_cancel->setEnabled(true);
  progress->setValue(0);
  progress->setFormat("reading %p%");
  status->setText(qs(fmt::format("reading {} recordings", files.size())));
  timer_->start();
  watcher_ = std::make_unique<QFutureWatcher<void>>();
  // Connected before setFuture, so that even a scan that ends at once is noticed.
  connect(watcher_.get(), &QFutureWatcher<void>::finished, this, &FindArchiveWindow::finished);
  // done_ and error_ need no lock: the worker writes them before the future finishes, and
  // finished() reads them after that. An exception leaves done_ empty and its text in error_.
  watcher_->setFuture(QtConcurrent::run([this, files, c, structure, opt] {
    try {
      done_ = find::scan_resolving(files, *c, structure, coeffs_, offs_, opt);
    } catch (const std::exception& e) {
      error_ = qs(e.what());
    }
  }));
}

// Only raises the flag. The buttons and watcher_ are restored in finished(), so no new search can
// start before the old worker has stopped.
void FindArchiveWindow::cancel() {
  if (!watcher_ || cancel_) return;
  cancel_ = true;
  but_cancel->setEnabled(false);
  progress->setFormat("cancelling");
  status->setText("cancelling: the search stops after the records in hand");
}

void FindArchiveWindow::finished() {
  timer_->stop();
  // This slot runs inside a signal of the watcher itself, so the watcher is deleted later from the
  // event loop. Releasing it empties watcher_ now, which allows the next run().
  watcher_.release()->deleteLater();
  but_run->setEnabled(true);
  but_cancel->setEnabled(false);
  progress->setFormat("%p%");
  // An empty done_ means the scan threw, and cancel_ tells a cancelled search from a failed one. A
  // result that did arrive is shown even if cancel was pressed.
  if (!done_) {
    progress->setValue(0);
    if (cancel_)
      status->setText("cancelled");
    else
      say_error("the search failed: " + error_);
    return;
  }
  progress->setValue(100);
  result = std::move(*done_);
  done_.reset();
  for (const auto& d : result.damages) koralib::log::warning("%s", koralib::damage_line(d));
  // Built after the result is in place: the days hold indices into result.events, so the two must
  // always be replaced together.
  days = events_by_day(result.events);
  std::string text = fmt::format("{} in {} recordings, on {} day{}", events_summary(result.events),
                                 result.files, days.size(), days.size() == 1 ? "" : "s");
  // Escaped before the coloured span is appended, since the span itself has to stay markup.
  QString shown = qs(text).toHtmlEscaped();
  if (!result.damages.empty())
    shown +=
        qs(fmt::format("; <span style='color:#c00000'>{} damaged (read up to the damage, "
                       "see the log)</span>",
                       result.damages.size()));
  status->setText(shown);
  fill_tree();
}

void FindArchiveWindow::fill_tree() {
  tree->clear();
  for (const auto& d : days) {
    auto* day = new QTreeWidgetItem(tree);
    day->setText(WHEN, qs(fmt::format("{}   {} event{}", d.day, d.events.size(),
                                      d.events.size() == 1 ? "" : "s")));
    day->setText(DURATION, duration_text(d.total));
    QFont bold = day->font(WHEN);
    bold.setBold(true);
    day->setFont(WHEN, bold);
    for (size_t i : d.events) {
      const auto& e = result.events[i];
      auto* ev = new QTreeWidgetItem(day);
      std::string when = local_time_text(e.start);  // under its day: the time alone
      // Keeps what follows the first space. Without a space, find gives npos, npos + 1 wraps to 0
      // and the whole text stays.
      ev->setText(WHEN, qs(when.substr(when.find(' ') + 1)));
      ev->setText(DURATION, duration_text(e.end - e.start));
      QStringList notes;
      if (e.open) notes << "still holds at the end";
      if (e.cut) notes << "cut";
      ev->setText(NOTE, notes.join(", "));
      ev->setData(WHEN, EVENT_ROLE, static_cast<qulonglong>(i));
    }
  }
  // Few days: open them all; many: the days alone, each opened on a click.
  if (days.size() <= 10) tree->expandAll();
}

void FindArchiveWindow::choose(QTreeWidgetItem* item) {
  if (!item || !item->parent()) return;  // a day: opened and closed by its arrow
  auto i = static_cast<size_t>(item->data(WHEN, EVENT_ROLE).toULongLong());
  if (i >= result.events.size()) return;
  const auto& e = result.events[i];
  auto [since, till] = event_day_load(e);
  // Any overlap counts, touching ends included: for a load of 100 to 200, a recording of 150 to
  // 260 is taken and one of 201 to 300 is not.
  std::vector<std::string> fns;
  for (const auto& s : result.spans)
    if (s.last_t >= since && s.first_t <= till) fns.push_back(s.fn);
  if (fns.empty()) return;
  emit event_chosen(fns, since, till, condition, e.start, e.end);
}

}  // namespace tracelens
