/*
 * Scans recordings for how fast actuators answer and how feeders dose, and shows both as daily
 * trends. run() hands copies of its inputs to a worker thread, which reports through counters that
 * a timer polls and leaves its results in done_ and dosings_done_. finished(), back on the GUI
 * thread, moves these to result and dosing_result, and show_trends() fills both tables from them;
 * another span needs no new scan. Choosing an actuator's row draws its chart. A click on a day, in
 * the chart or in a feeder's line, emits the day's bounds with the recordings that overlap it.
 */
#include "gui/health_window.h"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSplitter>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>

#include "gui/qt_text.h"
#include "koralib/core/error.h"
#include "koralib/utils/logging.h"

namespace tracelens {

namespace {

const char* const NO_FEEDER =
    "the plant structure has no feeder (a silo whose gate doses onto the scale of a weigh hopper)";

// The order is that of the header labels set in the constructor; COLUMNS, last, is the number of
// columns, so a new column goes before it and gets its label at the same place.
enum Column { NAME, COMMAND, FEEDBACK, TREND, RECENT, RATIO, MISSES, COLUMNS };

// Makes a read-only table item by clearing the editable flag, which a new QTableWidgetItem has
// set. The table owns the item once setItem has taken it.
QTableWidgetItem* cell(const QString& text) {
  auto* it = new QTableWidgetItem(text);
  it->setFlags(it->flags() & ~Qt::ItemIsEditable);
  return it;
}

// Two decimals, so 0.437 reads "0.44 s"; a missing value gives "-".
QString seconds(std::optional<double> v) { return v ? QString::number(*v, 'f', 2) + " s" : "-"; }

// The worse, the redder: a ratio of 1.5 or more is red, 1 or less grey.
QColor ratio_colour(std::optional<double> r) {
  // The grey reaches up to 1.05, so a change of a few per cent is not coloured; no ratio is grey
  // too. 1.2, for one, gives orange.
  if (!r || *r <= 1.05) return QColor(90, 90, 90);
  if (*r >= 1.5) return QColor(0xc0, 0, 0);
  return QColor(0xd0, 0x70, 0);
}

// A line of the daily medians, small enough for a table cell. Every row has the same scale,
// relative to the actuator's own first weeks (half as fast to twice as slow, the middle
// line as fast as then), so that a flat line looks flat and a rising one stands out.
QPixmap sparkline(const health::Trend& t, QSize size) {
  // The pixmap is filled first because a new one has undefined contents. It stays blank with fewer
  // than two days, where the division by size - 1 below would have nothing to divide by, and
  // without a positive early median, which the logarithm needs.
  QPixmap pm(size);
  pm.fill(Qt::transparent);
  if (t.daily.size() < 2 || !t.early || *t.early <= 0) return pm;
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = size.width() - 2, h = size.height() - 4;
  // The scale is logarithmic, so twice as slow and twice as fast lie equally far from the middle.
  // In a height of 22, h is 18: a ratio of 1 lands on y = 11, 2 or more on 2, and a half or less
  // on 20.
  auto y_of = [&](double v) {
    double r = std::clamp(std::log2(v / *t.early), -1.0, 1.0);  // -1: half, 1: twice
    return 2 + h * (1 - (r + 1) / 2);
  };
  p.setPen(QPen(QColor(215, 215, 215), 1, Qt::DotLine));
  p.drawLine(QPointF(1, y_of(*t.early)), QPointF(1 + w, y_of(*t.early)));
  p.setPen(QPen(ratio_colour(t.ratio), 1.2));
  QPolygonF line;
  // The points are evenly spaced by their index, so a day missing from the list leaves no gap
  // here, unlike in DayLine.
  for (size_t i = 0; i < t.daily.size(); ++i)
    line << QPointF(1 + w * static_cast<double>(i) / static_cast<double>(t.daily.size() - 1),
                    y_of(t.daily[i].second));
  p.drawPolyline(line);
  return pm;
}

// [start, end) of a local day "YYYY-MM-DD".
std::pair<double, double> day_bounds(const std::string& day) {
  // The bounds are local midnights as Unix time. mktime carries an overflowing day into the next
  // month (January 32 becomes February 1), and tm_isdst = -1 makes it work out daylight saving for
  // each end by itself, so a day on which the clocks change is 23 or 25 hours long. Adding 86400
  // to the start would miss that.
  std::tm tm{};
  std::sscanf(day.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::tm next = tm;
  next.tm_mday += 1;
  return {static_cast<double>(std::mktime(&tm)), static_cast<double>(std::mktime(&next))};
}

// Days since 1970-01-01 of a date "YYYY-MM-DD", and back.
long day_number(const std::string& day) {
  // This counts calendar days without a time zone, so neighbouring dates always differ by exactly
  // 1, whatever the clocks do: 1970-01-02 gives 1, 2024-01-01 gives 19723.
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(day.c_str(), "%d-%u-%u", &y, &m, &d);
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(m), std::chrono::day(d)))
      .time_since_epoch()
      .count();
}

std::string day_text(long n) {
  using namespace std::chrono;
  year_month_day d{sys_days(days(n))};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

constexpr int LABEL_GAP = 16;  // pixels between neighbouring labels, as on the main plot

// As with Column, the order is that of the header labels, and DOSING_COLUMNS is the count.
enum DosingColumn { FEEDER, SCALE, IN_FLIGHT, FLOW, GROWTH, DOSING_COLUMNS };

// A feeder's daily medians as a small line in a table cell, the days where the calendar puts
// them (a day without dosings is a gap). Every row has the same scale, relative to the feeder's
// own first 14 days (the dotted line), half as much at the bottom and twice as much at the top,
// as the actuators' lines: a steady feeder looks flat whatever it doses, a drifting one stands
// out. A click picks the nearest day.
class DayLine : public QWidget {
 public:
  // days and values run in parallel and must be of equal length, the days ascending: x_of takes
  // the first and last as the ends of the line. chosen is called with the text of the day that was
  // clicked.
  DayLine(const std::vector<std::string>& days, const std::vector<std::optional<double>>& values,
          QColor colour, QString unit, std::function<void(const std::string&)> chosen)
      : days_(days),
        values_(values),
        colour_(colour),
        unit_(std::move(unit)),
        chosen_(std::move(chosen)) {
    for (const auto& d : days_) numbers_.push_back(day_number(d));
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(120, 22);
  }

  // The x of a day in the widget.
  double x_of(size_t i) const {
    // Places a day by its date and not its index. With a width of 120, days 0, 1 and 10 from the
    // first lie at 2, 13.6 and 118. A single day has no span to divide by and goes to the middle.
    long span = numbers_.empty() ? 0 : numbers_.back() - numbers_.front();
    if (span <= 0) return width() / 2.0;
    return 2 + (width() - 4) * static_cast<double>(numbers_[i] - numbers_.front()) /
                   static_cast<double>(span);
  }

  // The nearest day by pixel distance, the earlier one on a tie, and nothing only when there are
  // no days. A day without a value can be the nearest too, which is why the tooltip has a "-" for
  // it.
  std::optional<size_t> day_at(double x) const {
    std::optional<size_t> best;
    for (size_t i = 0; i < days_.size(); ++i)
      if (!best || std::abs(x_of(i) - x) < std::abs(x_of(*best) - x)) best = i;
    return best;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The reference is the median of the first 14 days that have a value; days without one are
    // passed over and do not count towards the 14. The values are copied and sorted apart, as
    // values_ has to keep its order by day.
    std::vector<double> first;
    for (const auto& v : values_)
      if (v && first.size() < 14) first.push_back(*v);
    if (first.empty()) return;
    std::sort(first.begin(), first.end());
    const double ref = health::percentile(first, 50);
    // Written as a negation so that NaN is refused as well; log2(v / ref) needs a positive
    // reference.
    if (!(ref > 0)) return;
    const double h = height() - 4;
    auto y_of = [&](double v) {
      // A value of 0 or less has no usable logarithm and is put at the bottom, along with
      // everything at half the reference or less.
      double r = v > 0 ? std::clamp(std::log2(v / ref), -1.0, 1.0) : -1.0;
      return 2 + h * (1 - (r + 1) / 2);
    };
    p.setPen(QPen(QColor(215, 215, 215), 1, Qt::DotLine));
    p.drawLine(QPointF(0, y_of(ref)), QPointF(width(), y_of(ref)));
    p.setPen(QPen(colour_, 1.2));
    QPolygonF line;
    // Draws the run of consecutive days gathered so far and starts a new one. A run of one day
    // becomes a dot, since a polyline of a single point would show nothing: days 5, 6 and 8 give a
    // line from 5 to 6 and a dot at 8.
    auto flush = [&] {
      if (line.size() == 1) p.drawEllipse(line.front(), 1.2, 1.2);
      if (line.size() > 1) p.drawPolyline(line);
      line.clear();
    };
    for (size_t i = 0; i < values_.size(); ++i) {
      // A day without a figure, or a calendar gap, breaks the line.
      if (!values_[i] || (i && numbers_[i] - numbers_[i - 1] > 1)) flush();
      if (values_[i]) line << QPointF(x_of(i), y_of(*values_[i]));
    }
    // The last run has no gap after it to end it, so it is drawn here.
    flush();
  }

  // The tooltip is made when it is asked for because its text depends on the day under the
  // pointer, which one fixed setToolTip could not give. Other events must go on to QWidget, or
  // painting and mouse presses would no longer reach their handlers.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(e);
      if (auto i = day_at(help->pos().x()))
        QToolTip::showText(
            help->globalPos(),
            qs(days_[*i]) + ": " +
                (values_[*i] ? QString::number(*values_[*i], 'f', 2) + " " + unit_ : QString("-")) +
                "; a click loads the day");
      return true;
    }
    return QWidget::event(e);
  }

  // The base class is not called, so the press stays accepted and does not go on to the table
  // underneath: a click on a day does not select the row.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    if (auto i = day_at(e->pos().x())) chosen_(days_[*i]);
  }

 private:
  // These are copies, not references: show_dosing_trends replaces the trends they come from before
  // it removes the old widgets.
  std::vector<std::string> days_;
  // day_number of each entry of days_, worked out once because painting and day_at use them for
  // every day.
  std::vector<long> numbers_;
  std::vector<std::optional<double>> values_;
  QColor colour_;
  QString unit_;
  std::function<void(const std::string&)> chosen_;
};

}  // namespace

// The chart's day axis, by the main plot's rules for steps of days: the finest step of 1, 2, 5,
// 10, 20, 50... days at which the labels clear each other, its ticks on the days whose number
// since 1970-01-01 the step divides.
class DayTicker : public QCPAxisTicker {
 public:
  long origin = 0;           // the day number at 0 on the axis
  double label_pixels = 90;  // the room one label needs along the axis
  int axis_pixels = 600;

  void generate(const QCPRange& range, const QLocale&, QChar, int, QVector<double>& ticks,
                QVector<double>* subTicks, QVector<QString>* tickLabels) override {
    static const long STEPS[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    // The least number of days between ticks at which labels clear each other. With 92 days on 600
    // pixels and 90 per label it is 13.8, so the step becomes 20. max keeps a width of 0 from
    // dividing; a range too long for all the steps gets the largest.
    double min_days = range.size() * label_pixels / std::max(1, axis_pixels);
    long step = STEPS[std::size(STEPS) - 1];
    for (long s : STEPS)
      if (s >= min_days) {
        step = s;
        break;
      }
    ticks.clear();
    if (subTicks) subTicks->clear();
    if (tickLabels) tickLabels->clear();
    // Axis positions are turned into day numbers, and the ticks are chosen by those. They so fall
    // on the same dates wherever the chart begins: with origin 19723 (2024-01-01) and a step of
    // 20, the first tick is day 19740, at 17 on the axis, labelled 2024-01-18.
    long lo = static_cast<long>(std::ceil(range.lower)) + origin;
    long hi = static_cast<long>(std::floor(range.upper)) + origin;
    for (long n = lo; n <= hi; ++n) {
      if (((n % step) + step) % step != 0) continue;
      ticks.push_back(static_cast<double>(n - origin));
      if (tickLabels) tickLabels->push_back(qs(day_text(n)));
    }
  }
};

// Only builds the widgets; nothing is scanned until run(). The recordings and the structure are
// kept as functions and asked at each run, so a scan works on what they return at that moment.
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
  // Each entry carries its number of days as item data, which show_trends and show_dosing_trends
  // pass on to the trend functions; 0 stands for all.
  span = new QComboBox();
  span->addItem("a month", 31);
  span->addItem("three months", 92);
  span->addItem("a year", 366);
  span->addItem("all", 0);
  // Set before currentIndexChanged is connected below: show_trends would otherwise run while the
  // tables do not exist yet.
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
  const QString pooled =
      "the delays of those days pooled, to the millisecond, and their median taken between the "
      "recorder's steps: L - w/2 + (n/2 - b) / c * w, where n is the number of delays, L the "
      "smallest delay at which the running count reaches n/2, c its count, b the count below it "
      "and w the smallest step between two delays. koratool health --by=span gives the same "
      "figures (recent, early, ratio)";
  table->horizontalHeaderItem(RECENT)->setToolTip(
      "the median opening delay of the span's last 7 days with openings: " + pooled);
  table->horizontalHeaderItem(RATIO)->setToolTip(
      "the last 7 days' median opening delay against the first 14 days' of the span (days with "
      "openings), each median of " +
      pooled);

  chart = new QCustomPlot();
  chart->setMinimumHeight(180);
  chart->yAxis->setLabel("opening delay, s");
  chart->yAxis2->setVisible(true);
  chart->yAxis2->setLabel("openings");
  chart->legend->setVisible(true);
  chart->legend->setFont(QFont(font().family(), 8));
  // Inserting row 0 moves the axis rect down to row 1, and the legend's row inserted below moves
  // it on to row 2: title, legend, plot from top to bottom.
  chart->plotLayout()->insertRow(0);
  title_ = new QCPTextElement(chart, "choose an actuator in the table");
  chart->plotLayout()->addElement(0, 0, title_);
  // The legend in a row of its own under the title, across: inside the axis rect it would
  // cover days.
  chart->axisRect()->insetLayout()->take(chart->legend);
  chart->plotLayout()->insertRow(1);
  auto* legend_row = new QCPLayoutGrid;
  chart->plotLayout()->addElement(1, 0, legend_row);
  legend_row->addElement(0, 0, chart->legend);
  legend_row->setMargins(QMargins(0, 0, 0, 0));
  chart->legend->setFillOrder(QCPLegend::foColumnsFirst);
  chart->legend->setBorderPen(Qt::NoPen);
  // Next to the plot's factor of 1 this gives the legend's row next to none of the spare height,
  // so it stays about as high as the legend needs.
  chart->plotLayout()->setRowStretchFactor(1, 0.001);
  // The axis and the window share this ticker: the layout handler below sets its widths and
  // show_actuator its origin.
  ticker_ = QSharedPointer<DayTicker>::create();
  chart->xAxis->setTicker(ticker_);
  // The ticks are spaced by the room of a label at the axis' width, which the layout gives:
  // another replot where it changed.
  connect(chart, &QCustomPlot::afterLayout, this, [this] {
    const QFontMetrics fm(chart->xAxis->tickLabelFont());
    double label = fm.horizontalAdvance("0000-00-00") + LABEL_GAP;
    int width = chart->axisRect()->width();
    // Only a change asks for another replot; without this test each replot would ask for the next
    // without end. It is queued because this handler runs while the present replot is still at
    // work.
    if (width != ticker_->axis_pixels || label != ticker_->label_pixels) {
      ticker_->axis_pixels = width;
      ticker_->label_pixels = label;
      chart->replot(QCustomPlot::rpQueuedReplot);
    }
  });

  auto* dosing_page = new QWidget();
  auto* dosing_box = new QVBoxLayout(dosing_page);
  dosing_box->setContentsMargins(0, 0, 0, 0);
  dosing_status = new QLabel("the dosings of every feeder, scanned along with the actuators");
  dosing_status->setWordWrap(true);
  dosing_box->addWidget(dosing_status);
  dosing_table = new QTableWidget(0, DOSING_COLUMNS);
  dosing_table->setHorizontalHeaderLabels(
      {"feeder", "scale", "daily median in flight", "daily median flow", "in flight growth"});
  dosing_table->verticalHeader()->hide();
  dosing_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  dosing_table->setSelectionMode(QAbstractItemView::SingleSelection);
  dosing_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  dosing_table->horizontalHeader()->setSectionResizeMode(IN_FLIGHT, QHeaderView::Stretch);
  dosing_table->horizontalHeader()->setSectionResizeMode(FLOW, QHeaderView::Stretch);
  dosing_table->horizontalHeaderItem(IN_FLIGHT)->setToolTip(
      "the median, day by day, of the material still falling after the cut, over the dosings the "
      "scale settled after, against the first 14 days (the dotted line): twice as much at the "
      "top; a click on a day loads it");
  dosing_table->horizontalHeaderItem(FLOW)->setToolTip(
      "the median, day by day, of the weight put on the scale per second until the cut, against "
      "the first 14 days (the dotted line): twice as much at the top; a click on a day "
      "loads it");
  dosing_table->horizontalHeaderItem(GROWTH)->setToolTip(
      "the median in-flight of the span's last 7 days less that of its first 14 days (days with "
      "dosings the scale settled after), in kg");
  dosing_box->addWidget(dosing_table, 1);

  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(table);
  split->addWidget(chart);
  split->addWidget(dosing_page);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  split->setStretchFactor(2, 1);
  top->addWidget(split, 1);

  timer_ = new QTimer(this);
  timer_->setInterval(100);
  // The worker never touches a widget; this polls its counters ten times a second. 37 of 150 files
  // give 3700 / 150 = 24 per cent in whole numbers, and no files give 0 instead of a division by
  // zero.
  connect(timer_, &QTimer::timeout, this, [this] {
    if (cancel_) return;  // "cancelling" stays until the scan has stopped
    scan::Progress p;
    p.stage = static_cast<scan::Progress::Stage>(stage_.load());
    p.files = files_.load();
    p.files_done = files_done_.load();
    p.bytes_read = bytes_.load();
    p.seconds = seconds_.load();
    progress->setValue(p.files ? static_cast<int>(p.files_done * 100 / p.files) : 0);
    const QString part = weighing_ ? "dosings: " : "";
    progress->setFormat(
        part + (p.stage == scan::Progress::Stage::measuring ? "measuring %p%" : "reading %p%"));
    if (p.files) status->setText(part + progress_text(p));
  });
  connect(but_run, &QPushButton::clicked, this, [this] { run(); });
  connect(but_cancel, &QPushButton::clicked, this, [this] { cancel(); });
  connect(span, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          [this] { show_trends(); });
  // The row is -1 when the table is emptied, hence the lower bound. shown has an entry for each
  // row, in the same order.
  connect(table, &QTableWidget::currentCellChanged, this, [this](int r, int, int, int) {
    if (r >= 0 && static_cast<size_t>(r) < shown.size()) show_actuator(shown[r].actuator);
  });
  connect(chart, &QCustomPlot::mousePress, this, &HealthWindow::on_chart_click);
  resize(900, 820);
}

// The worker writes to members of this window, so the window has to outlive it. The scan is told
// to stop and then waited for, which blocks until it has.
HealthWindow::~HealthWindow() {
  cancel_ = true;
  if (watcher_) watcher_->waitForFinished();
}

// Starts a scan unless one is running: watcher_ is set from here until finished(). When the
// structure cannot be had, or holds neither actuators nor feeders, it returns with a message
// before any of the scan's state is touched.
void HealthWindow::run() {
  if (watcher_) return;
  std::vector<dosings::Feeder> fs;
  try {
    koralib::Map plant = structure_();
    actuators = health::actuators(plant);
    fs = dosings::feeders(plant);
  } catch (const std::exception& e) {
    status->setText("<span style='color:#c00000'>no plant structure: " +
                    qs(e.what()).toHtmlEscaped() + "</span>");
    return;
  }
  if (actuators.empty() && fs.empty()) {
    status->setText("the plant structure has no actuator (a command with a feedback)");
    dosing_status->setText(NO_FEEDER);
    return;
  }
  std::vector<std::string> files = recordings_();
  // After a cancelled scan the flag is still set, because finished() reads it to choose its
  // message. It has to be cleared before the start, or the new scan would take itself for
  // cancelled and the timer would show nothing.
  cancel_ = false;
  stage_ = 0;
  files_done_ = 0;
  bytes_ = 0;
  seconds_ = 0;
  // Gives the progress bar a total to work with until the scan's first report.
  files_ = files.size();
  done_.reset();
  error_.clear();
  dosings_done_.reset();
  dosing_error_.clear();
  // Kept apart from feeders until the scan succeeds: the trends on show index feeders by position,
  // and a changed plant structure would put other names on them.
  scanned_feeders_ = fs;
  weighing_ = !fs.empty();
  health::Options opt;
  // The time-out of this scan is remembered, as the spin box may be changed meanwhile. It becomes
  // scanned_timeout only on success, so a click on the chart uses the time-out its figures were
  // measured with.
  opt.timeout = timeout_of_run_ = timeout->value();
  opt.cancel = &cancel_;
  // Called by the scan, off the GUI thread, so it only stores numbers for the timer to read and
  // must not touch a widget.
  opt.progress = [this](const scan::Progress& p) {
    files_done_ = p.files_done;
    files_ = p.files;
    stage_ = static_cast<int>(p.stage);
    if (p.stage == scan::Progress::Stage::reading) {
      bytes_ = p.bytes_read;
      seconds_ = p.seconds;
    }
  };
  but_run->setEnabled(false);
  but_cancel->setEnabled(true);
  progress->setValue(0);
  timer_->start();
  watcher_ = std::make_unique<QFutureWatcher<void>>();
  // Connected before setFuture, so that even a scan that ends at once is not missed.
  connect(watcher_.get(), &QFutureWatcher<void>::finished, this, &HealthWindow::finished);
  dosings::ArchiveOptions dopt;
  dopt.cancel = &cancel_;
  dopt.progress = opt.progress;
  // One reading of each file fills both caches: the actuators' scan then reads none.
  dopt.fill_health_cache = true;
  auto acts = actuators;
  // The lists and options are captured by value, so the worker does not read members that the GUI
  // thread may use or replace. The dosings come first because their scan fills the cache for the
  // actuators' scan. A failure there is kept in dosing_error_ and the actuators are scanned all
  // the same.
  watcher_->setFuture(QtConcurrent::run([this, files, acts, fs, opt, dopt] {
    try {
      if (!fs.empty()) {
        try {
          dosings_done_ = dosings::scan_archive(files, fs, dopt);
        } catch (const std::exception& e) {
          // After a cancel the exception goes on to the outer handler, so the actuators' scan is
          // not begun and done_ stays empty.
          if (cancel_) throw;
          dosing_error_ = qs(e.what());
        }
        weighing_ = false;
        // The second scan counts the files anew, so the bar starts again from 0.
        files_done_ = 0;
        stage_ = 0;
      }
      done_ = health::health(files, acts, opt);
    } catch (const std::exception& e) {
      error_ = qs(e.what());
    }
  }));
}

// Only asks the scan to stop and does not wait for it. The buttons come back in finished();
// further presses until then do nothing.
void HealthWindow::cancel() {
  if (!watcher_ || cancel_) return;
  cancel_ = true;
  but_cancel->setEnabled(false);
  progress->setFormat("cancelling");
  status->setText("cancelling: the scan stops after the records in hand");
}

QString HealthWindow::progress_text(const scan::Progress& p) {
  if (p.stage == scan::Progress::Stage::measuring)
    return qs(fmt::format("measuring: {} of {} recordings", p.files_done, p.files));
  std::string text = fmt::format("reading: {} of {} recordings", p.files_done, p.files);
  if (p.bytes_read > 0 && p.seconds > 0)
    text += fmt::format(", {:.1f} MB/s", static_cast<double>(p.bytes_read) / 1e6 / p.seconds);
  return qs(text);
}

void HealthWindow::finished() {
  timer_->stop();
  // This runs inside a signal of the watcher itself, so the watcher must not be deleted on the
  // spot; deleteLater leaves that to the event loop. release() empties watcher_ at once, which
  // lets run() start again.
  watcher_.release()->deleteLater();
  but_run->setEnabled(true);
  but_cancel->setEnabled(false);
  progress->setFormat("%p%");
  // done_ decides, not cancel_: a scan that returned its result before noticing a cancel is still
  // shown. Without a result the method returns here, and result and dosing_result keep the
  // previous scan's figures.
  if (!done_) {
    progress->setValue(0);
    status->setText(cancel_ ? QString("cancelled: nothing changed")
                            : "<span style='color:#c00000'>the scan failed: " +
                                  error_.toHtmlEscaped() + "</span>");
    return;
  }
  progress->setValue(100);
  result = std::move(*done_);
  scanned_timeout = timeout_of_run_;
  done_.reset();
  // Replaced together with dosing_result, whose dosings refer to feeders by index. When the
  // dosings failed, an empty result takes the place of the previous one, so that old figures do
  // not stand under the new list.
  feeders = scanned_feeders_;
  dosing_result = dosings_done_ ? std::move(*dosings_done_) : dosings::ArchiveResult{};
  dosings_done_.reset();
  if (feeders.empty())
    dosing_status->setText(NO_FEEDER);
  else if (!dosing_error_.isEmpty())
    dosing_status->setText("<span style='color:#c00000'>the dosings could not be measured: " +
                           dosing_error_.toHtmlEscaped() + "</span>");
  else
    dosing_status->setText(
        qs(fmt::format("{} dosings of {} feeders; a click on a day of a line loads that day",
                       dosing_result.dosings.size(), feeders.size())));
  for (const auto& d : result.damages) koralib::log::warning("%s", koralib::damage_line(d));
  QString text = qs(fmt::format("{} recordings, {} read now, the rest from the cache", result.files,
                                result.files_read));
  if (!result.damages.empty())
    text += qs(fmt::format("; <span style='color:#c00000'>{} damaged (read up to the damage, see "
                           "the log)</span>",
                           result.damages.size()));
  if (actuators.empty())
    text += "; the plant structure has no actuator (a command with a feedback)";
  status->setText(text);
  show_trends();
}

// Works the trends out anew from the last result for the chosen span and fills both tables. It
// runs after a scan and whenever the span is changed.
void HealthWindow::show_trends() {
  shown = health::trends(result.rows, span->currentData().toInt());
  // Emptying the table first drops the old items and line widgets and also the current cell, so
  // that choosing row 0 at the end counts as a change even if it was chosen before.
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
  // This charts the first actuator by way of currentCellChanged, which calls show_actuator.
  if (!shown.empty()) table->setCurrentCell(0, NAME);
  show_dosing_trends();
}

// Called at the end of show_trends, so both tables cover the same span. Each trend names its
// feeder by its index in feeders.
void HealthWindow::show_dosing_trends() {
  dosing_trends =
      dosings::trends(dosing_result.dosings, feeders.size(), span->currentData().toInt());
  dosing_table->setRowCount(0);
  dosing_table->setRowCount(static_cast<int>(dosing_trends.size()));
  auto named = [&](const std::string& text, const std::vector<std::string>& sigs) {
    auto* c = cell(qs(text));
    QStringList tip;
    for (const auto& sig : sigs) {
      auto it = ior_to_base_.find(sig);
      tip << qs(sig) + (it != ior_to_base_.end() ? ": " + qs(it->second) : QString());
    }
    c->setToolTip(tip.join("\n"));
    return c;
  };
  for (size_t i = 0; i < dosing_trends.size(); ++i) {
    const auto& t = dosing_trends[i];
    const auto& f = feeders[t.feeder];
    int r = static_cast<int>(i);
    dosing_table->setItem(r, FEEDER, named(f.name, {f.sig_open}));
    dosing_table->setItem(r, SCALE, named(f.scale, {f.weight}));
    // The index is captured by value, since t refers to an element of dosing_trends, which the
    // next call replaces while the callback lives on in its DayLine.
    auto chosen = [this, feeder = t.feeder](const std::string& day) {
      choose_dosing_day(feeder, day);
    };
    dosing_table->setCellWidget(
        r, IN_FLIGHT, new DayLine(t.days, t.in_flight, QColor(0xc0, 0x40, 0), "kg", chosen));
    dosing_table->setCellWidget(
        r, FLOW, new DayLine(t.days, t.flow, QColor(0x20, 0x60, 0x30), "kg/s", chosen));
    // To the tenth of a kg, as the panel shows in-flight; no sign on what rounds to 0.
    const double tenths = t.growth ? std::round(*t.growth * 10) / 10 : 0;
    // 0.26 reads "+0.3 kg". -0.04 rounds to a negative zero, which compares equal to 0 and so
    // reads "0.0 kg", where the format would have put a minus sign.
    auto* growth = cell(!t.growth     ? QString("-")
                        : tenths == 0 ? QString("0.0 kg")
                                      : QString::asprintf("%+.1f kg", tenths));
    growth->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The unrounded growth is compared: 0.52 against a tolerance of 0.5 is red although it reads
    // "+0.5 kg". A feeder without a tolerance is never red, nor is one whose in-flight shrank.
    if (t.growth && *t.growth > 0 && f.tolerance && *t.growth > *f.tolerance)
      growth->setForeground(QColor(0xc0, 0, 0));
    dosing_table->setItem(r, GROWTH, growth);
  }
}

void HealthWindow::choose_dosing_day(size_t feeder, const std::string& day) {
  auto [lo, hi] = day_bounds(day);
  // The state of the gate and the scale before the day's first opening; the last dosing's cut
  // and settling after its end.
  double since = lo - BEFORE_DAY, till = hi + AFTER_DOSING_DAY;
  std::vector<std::string> fns;
  // A recording is taken if it overlaps the widened interval, touching ends included. That may
  // bring in the recordings of the neighbouring days when they hold the time just before or after.
  for (const auto& s : result.spans)
    if (s.last_t >= since && s.first_t <= till) fns.push_back(s.fn);
  // lo and hi bound the day itself, since and till the wider stretch to load. With no recording in
  // it nothing is emitted, and the click has no effect.
  if (!fns.empty()) emit dosing_day_chosen(fns, feeder, lo, hi, since, till);
}

void HealthWindow::show_actuator(size_t actuator) {
  charted = actuator;
  chart->clearPlottables();
  days_.clear();
  const auto& a = actuators[actuator];
  // The first day shown in the table. Dates written YYYY-MM-DD sort as text, so the comparison
  // below drops the rows before it; if it stays empty, no row is dropped.
  std::string oldest;
  // The span as the table shows it.
  for (const auto& t : shown)
    if (t.actuator == actuator && !t.daily.empty()) oldest = t.daily.front().first;
  QVector<double> x, median, p90, counts;
  std::optional<long> origin;
  for (const auto& r : result.rows) {
    if (r.actuator != actuator || r.period < oldest) continue;
    long n = day_number(r.period);
    if (!origin) origin = n;
    // The index is the number of calendar days since the first row charted, so the rows of one
    // actuator must come in ascending order of day. Rows for March 1, 2 and 5 get 0, 1 and 4;
    // entries 2 and 3 of days_ stay empty strings, which on_chart_click takes for days without
    // data.
    auto i = static_cast<size_t>(n - *origin);
    days_.resize(i + 1);
    days_[i] = r.period;
    x << static_cast<double>(i);
    // NaN makes QCustomPlot break the line at a day without a figure, where a 0 would draw a very
    // fast answer.
    median << (r.open.median ? *r.open.median : qQNaN());
    p90 << (r.open.p90 ? *r.open.p90 : qQNaN());
    counts << static_cast<double>(r.open.edges);
  }
  ticker_->origin = origin.value_or(0);
  // The counts have the right axis to themselves, so that many openings do not flatten the delays.
  // The bars are added first and so lie beneath the lines.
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
  // After rescaleAxes, which would undo it: both vertical axes start at 0, so heights can be
  // compared as proportions.
  chart->yAxis->setRangeLower(0);
  chart->yAxis2->setRangeLower(0);
  // Half a day of room on either side keeps the first and last bars whole: 3 days give -0.5 to
  // 2.5.
  chart->xAxis->setRange(-0.5, static_cast<double>(days_.size()) - 0.5);
  title_->setText(
      qs(fmt::format("{}: {} -> {}; a click on a day loads it", a.name, a.command, a.feedback)));
  chart->replot();
}

void HealthWindow::on_chart_click(QMouseEvent* e) {
  if (!charted || days_.empty()) return;
  double x = chart->xAxis->pixelToCoord(e->pos().x());
  // Days sit on whole numbers, so rounding gives the nearest: 1.4 is day 1, 1.6 day 2. Positions
  // beyond the ends and days without a row are turned away below.
  long i = std::lround(x);
  if (i < 0 || static_cast<size_t>(i) >= days_.size() || days_[static_cast<size_t>(i)].empty())
    return;
  auto [lo, hi] = day_bounds(days_[static_cast<size_t>(i)]);
  // The day's edges as the scan measured them: each from the state before it, answered within
  // the time-out, also after the day's end.
  double since = lo - BEFORE_DAY, till = hi + scanned_timeout;
  std::vector<std::string> fns;
  for (const auto& s : result.spans)
    if (s.last_t >= since && s.first_t <= till) fns.push_back(s.fn);
  const auto& a = actuators[*charted];
  // The command and feedback go along so that the receiver knows which signals the day was chosen
  // for. As with the feeders, nothing is emitted when no recording overlaps.
  if (!fns.empty()) emit day_chosen(fns, a.command, a.feedback, lo, hi, since, till);
}

}  // namespace tracelens
