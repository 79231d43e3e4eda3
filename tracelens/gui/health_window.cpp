#include "gui/health_window.h"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QSplitter>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "gui/qt_text.h"
#include "koralib/core/error.h"
#include "koralib/utils/logging.h"

namespace tracelens {

namespace {

enum Column { NAME, COMMAND, FEEDBACK, TREND, RECENT, RATIO, MISSES, COLUMNS };

QTableWidgetItem* cell(const QString& text) {
  auto* it = new QTableWidgetItem(text);
  it->setFlags(it->flags() & ~Qt::ItemIsEditable);
  return it;
}

QString seconds(std::optional<double> v) { return v ? QString::number(*v, 'f', 2) + " s" : "-"; }

// The worse, the redder: a ratio of 1.5 or more is red, 1 or less grey.
QColor ratio_colour(std::optional<double> r) {
  if (!r || *r <= 1.05) return QColor(90, 90, 90);
  if (*r >= 1.5) return QColor(0xc0, 0, 0);
  return QColor(0xd0, 0x70, 0);
}

// A line of the daily medians, small enough for a table cell. Every row has the same scale,
// relative to the actuator's own first weeks (half as fast to twice as slow, the middle
// line as fast as then), so that a flat line looks flat and a rising one stands out.
QPixmap sparkline(const health::Trend& t, QSize size) {
  QPixmap pm(size);
  pm.fill(Qt::transparent);
  if (t.daily.size() < 2 || !t.early || *t.early <= 0) return pm;
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = size.width() - 2, h = size.height() - 4;
  auto y_of = [&](double v) {
    double r = std::clamp(std::log2(v / *t.early), -1.0, 1.0);  // -1: half, 1: twice
    return 2 + h * (1 - (r + 1) / 2);
  };
  p.setPen(QPen(QColor(215, 215, 215), 1, Qt::DotLine));
  p.drawLine(QPointF(1, y_of(*t.early)), QPointF(1 + w, y_of(*t.early)));
  p.setPen(QPen(ratio_colour(t.ratio), 1.2));
  QPolygonF line;
  for (size_t i = 0; i < t.daily.size(); ++i)
    line << QPointF(1 + w * static_cast<double>(i) / static_cast<double>(t.daily.size() - 1),
                    y_of(t.daily[i].second));
  p.drawPolyline(line);
  return pm;
}

// [start, end) of a local day "YYYY-MM-DD".
std::pair<double, double> day_bounds(const std::string& day) {
  std::tm tm{};
  std::sscanf(day.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::tm next = tm;
  next.tm_mday += 1;
  return {static_cast<double>(std::mktime(&tm)), static_cast<double>(std::mktime(&next))};
}

}  // namespace

HealthWindow::HealthWindow(std::function<std::vector<std::string>()> recordings,
                           std::function<koralib::Map()> structure, const NameMap& ior_to_base,
                           QWidget* parent)
    : QWidget(parent, Qt::Window),
      recordings_(std::move(recordings)),
      structure_(std::move(structure)),
      ior_to_base_(ior_to_base) {
  setWindowTitle("health of the actuators");
  auto* top = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  span = new QComboBox();
  span->addItem("a month", 31);
  span->addItem("three months", 92);
  span->addItem("a year", 366);
  span->addItem("all", 0);
  span->setCurrentIndex(1);
  span->setToolTip("days counted back from the newest recording");
  timeout = new QDoubleSpinBox();
  timeout->setRange(0.1, 3600);
  timeout->setValue(10);
  timeout->setSuffix(" s");
  timeout->setToolTip("an answer later than this is a miss");
  but_run = new QPushButton("scan");
  but_run->setToolTip("every listed recording; those scanned before come from the cache");
  but_cancel = new QPushButton("cancel");
  but_cancel->setEnabled(false);
  progress = new QProgressBar();
  progress->setRange(0, 100);
  progress->setValue(0);
  row->addWidget(new QLabel("span:"));
  row->addWidget(span);
  row->addWidget(new QLabel("time-out:"));
  row->addWidget(timeout);
  row->addWidget(but_run);
  row->addWidget(but_cancel);
  row->addWidget(progress, 1);
  top->addLayout(row);
  status = new QLabel("scan the recordings to see how fast each actuator answers, day by day");
  status->setWordWrap(true);
  top->addWidget(status);

  table = new QTableWidget(0, COLUMNS);
  table->setHorizontalHeaderLabels(
      {"actuator", "command", "feedback", "daily median opening", "last 7 days", "vs first 14",
       "missed openings"});
  table->verticalHeader()->hide();
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(TREND, QHeaderView::Stretch);
  table->horizontalHeaderItem(RATIO)->setToolTip(
      "the last 7 days' median opening delay against the first 14 days' of the span");

  chart = new QCustomPlot();
  chart->setMinimumHeight(180);
  chart->yAxis->setLabel("opening delay, s");
  chart->yAxis2->setVisible(true);
  chart->yAxis2->setLabel("openings");
  chart->legend->setVisible(true);
  chart->legend->setFont(QFont(font().family(), 8));
  chart->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
  chart->plotLayout()->insertRow(0);
  title_ = new QCPTextElement(chart, "choose an actuator in the table");
  chart->plotLayout()->addElement(0, 0, title_);

  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(table);
  split->addWidget(chart);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  top->addWidget(split, 1);

  timer_ = new QTimer(this);
  timer_->setInterval(200);
  connect(timer_, &QTimer::timeout, this, [this] {
    size_t n = files_.load();
    progress->setValue(n ? static_cast<int>(files_done_.load() * 100 / n) : 0);
    if (n)
      status->setText(qs(fmt::format("scanning: {} of {} recordings, {:.1f} MB/s",
                                     files_done_.load(), n, mb_per_s_.load())));
  });
  connect(but_run, &QPushButton::clicked, this, [this] { run(); });
  connect(but_cancel, &QPushButton::clicked, this, [this] { cancel(); });
  connect(span, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          [this] { show_trends(); });
  connect(table, &QTableWidget::currentCellChanged, this, [this](int r, int, int, int) {
    if (r >= 0 && static_cast<size_t>(r) < shown.size()) show_actuator(shown[r].actuator);
  });
  connect(chart, &QCustomPlot::mousePress, this, &HealthWindow::on_chart_click);
  resize(900, 640);
}

HealthWindow::~HealthWindow() {
  cancel_ = true;
  if (watcher_) watcher_->waitForFinished();
}

void HealthWindow::run() {
  if (watcher_) return;
  try {
    actuators = health::actuators(structure_());
  } catch (const std::exception& e) {
    status->setText("<span style='color:#c00000'>no plant structure: " +
                    qs(e.what()).toHtmlEscaped() + "</span>");
    return;
  }
  if (actuators.empty()) {
    status->setText("the plant structure has no actuator (a command with a feedback)");
    return;
  }
  std::vector<std::string> files = recordings_();
  cancel_ = false;
  files_done_ = 0;
  files_ = files.size();
  done_.reset();
  error_.clear();
  health::Options opt;
  opt.timeout = timeout->value();
  opt.cancel = &cancel_;
  opt.progress = [this](const scan::Progress& p) {
    files_done_ = p.files_done;
    mb_per_s_ = p.seconds > 0 ? static_cast<double>(p.bytes_read) / 1e6 / p.seconds : 0;
  };
  but_run->setEnabled(false);
  but_cancel->setEnabled(true);
  progress->setValue(0);
  timer_->start();
  watcher_ = std::make_unique<QFutureWatcher<void>>();
  connect(watcher_.get(), &QFutureWatcher<void>::finished, this, &HealthWindow::finished);
  auto acts = actuators;
  watcher_->setFuture(QtConcurrent::run([this, files, acts, opt] {
    try {
      done_ = health::health(files, acts, opt);
    } catch (const std::exception& e) {
      error_ = qs(e.what());
    }
  }));
}

void HealthWindow::cancel() { cancel_ = true; }

void HealthWindow::finished() {
  timer_->stop();
  watcher_.release()->deleteLater();
  but_run->setEnabled(true);
  but_cancel->setEnabled(false);
  if (!done_) {
    progress->setValue(0);
    status->setText(cancel_ ? QString("cancelled: nothing changed")
                            : "<span style='color:#c00000'>the scan failed: " +
                                  error_.toHtmlEscaped() + "</span>");
    return;
  }
  progress->setValue(100);
  result = std::move(*done_);
  done_.reset();
  for (const auto& d : result.damages) koralib::log::warning("%s", koralib::damage_line(d));
  QString text = qs(fmt::format("{} recordings, {} read now, the rest from the cache", result.files,
                                result.files_read));
  if (!result.damages.empty())
    text += qs(fmt::format("; <span style='color:#c00000'>{} damaged (read up to the damage, see "
                           "the log)</span>",
                           result.damages.size()));
  status->setText(text);
  show_trends();
}

void HealthWindow::show_trends() {
  shown = health::trends(result.rows, span->currentData().toInt());
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(shown.size()));
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto& t = shown[i];
    const auto& a = actuators[t.actuator];
    int r = static_cast<int>(i);
    table->setItem(r, NAME, cell(qs(a.name)));
    auto named = [&](const std::string& sig) {
      auto it = ior_to_base_.find(sig);
      auto* c = cell(qs(sig));
      if (it != ior_to_base_.end()) c->setToolTip(qs(it->second));
      return c;
    };
    table->setItem(r, COMMAND, named(a.command));
    table->setItem(r, FEEDBACK, named(a.feedback));
    auto* line = new QLabel();
    line->setPixmap(sparkline(t, QSize(160, 22)));
    line->setToolTip("the daily median opening delay against the span's first weeks (the dotted "
                     "line): up is slower, to twice as slow at the top");
    table->setCellWidget(r, TREND, line);
    table->setItem(r, RECENT, cell(seconds(t.recent)));
    auto* ratio = cell(t.ratio ? QString::number(*t.ratio, 'f', 2) + " x" : QString("-"));
    ratio->setForeground(ratio_colour(t.ratio));
    table->setItem(r, RATIO, ratio);
    auto* misses = cell(QString::number(t.open_misses));
    misses->setToolTip(QString("openings not answered within the time-out: %1 of %2; closings: "
                               "%3 of %4")
                           .arg(t.open_misses)
                           .arg(t.openings)
                           .arg(t.close_misses)
                           .arg(t.closings));
    if (t.open_misses) misses->setForeground(QColor(0xc0, 0, 0));
    table->setItem(r, MISSES, misses);
  }
  if (!shown.empty()) table->setCurrentCell(0, NAME);
}

void HealthWindow::show_actuator(size_t actuator) {
  charted = actuator;
  chart->clearPlottables();
  days_.clear();
  const auto& a = actuators[actuator];
  std::string oldest;
  // The span as the table shows it.
  for (const auto& t : shown)
    if (t.actuator == actuator && !t.daily.empty()) oldest = t.daily.front().first;
  QVector<double> x, median, p90, counts;
  QSharedPointer<QCPAxisTickerText> ticker(new QCPAxisTickerText);
  for (const auto& r : result.rows) {
    if (r.actuator != actuator || r.period < oldest) continue;
    double i = static_cast<double>(days_.size());
    days_.push_back(r.period);
    x << i;
    median << (r.open.median ? *r.open.median : qQNaN());
    p90 << (r.open.p90 ? *r.open.p90 : qQNaN());
    counts << static_cast<double>(r.open.edges);
  }
  size_t step = std::max<size_t>(1, days_.size() / 8);
  for (size_t i = 0; i < days_.size(); i += step) ticker->addTick(static_cast<double>(i), qs(days_[i]));
  chart->xAxis->setTicker(ticker);
  auto* bars = new QCPBars(chart->xAxis, chart->yAxis2);
  bars->setData(x, counts);
  bars->setPen(Qt::NoPen);
  bars->setBrush(QColor(180, 200, 230, 120));
  bars->setName("openings a day");
  auto* g90 = chart->addGraph();
  g90->setData(x, p90);
  g90->setPen(QPen(QColor(0xd0, 0x70, 0), 1.2));
  g90->setName("90th percentile");
  auto* gm = chart->addGraph();
  gm->setData(x, median);
  gm->setPen(QPen(QColor(0x20, 0x40, 0x90), 2));
  gm->setName("median");
  chart->rescaleAxes();
  chart->yAxis->setRangeLower(0);
  chart->yAxis2->setRangeLower(0);
  chart->xAxis->setRange(-0.5, static_cast<double>(days_.size()) - 0.5);
  title_->setText(
      qs(fmt::format("{}: {} -> {}; a click on a day loads it", a.name, a.command, a.feedback)));
  chart->replot();
}

void HealthWindow::on_chart_click(QMouseEvent* e) {
  if (!charted || days_.empty()) return;
  double x = chart->xAxis->pixelToCoord(e->pos().x());
  long i = std::lround(x);
  if (i < 0 || static_cast<size_t>(i) >= days_.size()) return;
  auto [lo, hi] = day_bounds(days_[static_cast<size_t>(i)]);
  std::vector<std::string> fns;
  for (const auto& s : result.spans)
    if (s.last_t >= lo && s.first_t < hi) fns.push_back(s.fn);
  const auto& a = actuators[*charted];
  if (!fns.empty()) emit day_chosen(fns, a.command, a.feedback);
}

}  // namespace tracelens
