#include "gui/my_frame.h"

#include <fmt/printf.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>
#include <chrono>
#include <random>

#include "core/follow.h"
#include "core/plot_logic.h"
#include "core/table_filter.h"
#include "core/version.h"
#include "gui/time_axis.h"
#include "koralib/core/text.h"
#include "koralib/utils/logging.h"

namespace tracelens {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::mt19937& rng() {
  static std::mt19937 g(std::random_device{}());
  return g;
}

// What the worker hands back: the result, or the failure's text.
struct LoadOutcome {
  std::optional<LoadResult> result;
  std::unique_ptr<Follower> follower;
  std::string error;
};

}  // namespace

MyCheckBox::MyCheckBox(const std::string& v, MyFrame* parent) : var(v), parent_frame(parent) {
  setToolTip("tick to draw the signal; click beside the box for another colour");
  connect(this, &QCheckBox::stateChanged, this,
          [this](int state) { parent_frame->on_checkbox(var, state); });
}

bool MyCheckBox::hitButton(const QPoint& pos) const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  // A few pixels of slack around the box, so it is not fiddly to hit either.
  QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this).adjusted(-2, -2, 2, 2);
  return box.contains(pos);
}

QTableWidgetItem* make_table_item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setToolTip(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
#ifdef _WIN32
  QFont f = item->font();
  f.setPointSize(7);
  item->setFont(f);
#endif
  return item;
}

MyFrame::MyFrame(const std::vector<std::string>& fns, NameMap ior_to_base_, CoeffMap coeffs_,
                 OffsMap offs_, bool autoload_)
    : ior_to_base(std::move(ior_to_base_)),
      coeffs(std::move(coeffs_)),
      offs(std::move(offs_)),
      autoload(autoload_) {
  ask_layout_file = [this](bool save) -> std::optional<QString> {
    const QString filter = "tracelens layouts (*.layout.json);;JSON files (*.json);;all files (*)";
    QString fn = save ? QFileDialog::getSaveFileName(this, "tracelens: save layout", "signals.layout.json", filter)
                      : QFileDialog::getOpenFileName(this, "tracelens: open layout", QString(), filter);
    if (fn.isEmpty()) return std::nullopt;
    return fn;
  };
  ask_text = [this](const QString& title, const QString& label,
                    const QString& text) -> std::optional<QString> {
    bool ok = false;
    QString answer = QInputDialog::getText(this, title, label, QLineEdit::Normal, text, &ok);
    if (!ok) return std::nullopt;
    return answer;
  };
  setWindowTitle(qs(fmt::sprintf("tracelens v%s", VERSION)));
  layout();
  reset_gui();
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
  connect(timer, &QTimer::timeout, this, &MyFrame::on_timer);
  timer->start(100);
  follow_timer = new QTimer(this);
  follow_timer->setInterval(1000);
  connect(follow_timer, &QTimer::timeout, this, &MyFrame::on_follow_timer);
}

MyFrame::~MyFrame() {
  // Its worker reads the series, which go before the child widgets do.
  delete export_dialog;
  cancel_ = true;
  if (executor) executor->waitForDone();
}

void MyFrame::layout() {
  auto* top = new QHBoxLayout(this);
  auto* left = new QVBoxLayout();
  auto* right = new QVBoxLayout();
  top->addLayout(left, 0);
  top->addLayout(right, 1);

  filelist = new QListWidget();
  filelist->setSelectionMode(QAbstractItemView::ExtendedSelection);
  left->addWidget(filelist);

  // The few actions that need a file name live in a menu, so the row of buttons stays as it is.
  auto* menus = new QMenuBar();
  QMenu* file_menu = menus->addMenu("file");
  file_menu->addAction("open layout...", this, [this] { on_open_layout(); });
  file_menu->addAction("save layout...", this, [this] { on_save_layout(); });
  file_menu->addSeparator();
  file_menu->addAction("export...", this, [this] { open_export(); });
  top->setMenuBar(menus);

  auto* buttons = new QHBoxLayout();
  but = new QPushButton("load");
  but_reset = new QPushButton("reset");
  but_autozoom = new QPushButton("autozoom");
  connect(but, &QPushButton::clicked, this, [this] { on_but(); });
  connect(but_reset, &QPushButton::clicked, this, [this] { on_but_reset(); });
  connect(but_autozoom, &QPushButton::clicked, this, [this] { on_but_autozoom(); });
  but_measure = new QPushButton("measure");
  but_measure->setCheckable(true);
  but_measure->setToolTip("statistics between the time cursors and response times, under the plot");
  buttons->addWidget(but);
  buttons->addWidget(but_reset);
  buttons->addWidget(but_autozoom);
  buttons->addWidget(but_measure);
  but_export = new QPushButton("export...");
  but_export->setToolTip("the ticked signals as CSV, or the plot as a picture");
  connect(but_export, &QPushButton::clicked, this, [this] { open_export(); });
  buttons->addWidget(but_export);
  left->addLayout(buttons);

  progressbar = new QProgressBar();
  but_follow = new QPushButton("follow");
  but_follow->setCheckable(true);
  but_follow->setToolTip("load the selected recordings and keep reading what the recorder appends to the newest one");
  connect(but_follow, &QPushButton::toggled, this, [this](bool on) { on_follow(on); });
  auto* progress_row = new QHBoxLayout();
  progress_row->addWidget(progressbar, 1);
  progress_row->addWidget(but_follow);
  left->addLayout(progress_row);

  filter = new QLineEdit();
  filter->setPlaceholderText("filter: di|do or di,do");
  connect(filter, &QLineEdit::textChanged, this, &MyFrame::on_filter_text_changed);
  left->addWidget(filter);

  table = new QTableWidget();
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(1);
  table->setColumnCount(3);
  table->setHorizontalHeaderLabels({"", "name", "symbolic name"});
  table->horizontalHeader()->setMinimumSectionSize(5);
  // Wide enough that the colour beside the check box is easy to click.
  table->setColumnWidth(0, 44);
  table->horizontalHeader()->setStretchLastSection(true);
  table->setMinimumWidth(320);
  connect(table, &QTableWidget::currentCellChanged, this, &MyFrame::on_current_cell_changed);
  connect(table, &QTableWidget::cellClicked, this, &MyFrame::on_cell_clicked);
  left->addWidget(table, 1);

  var_info = new QLabel();
  var_info->setWordWrap(true);
  left->addWidget(var_info);

  w = new QCustomPlot();
  auto ticker = QSharedPointer<TimeAxisItem>::create();
  w->xAxis->setTicker(ticker);
  // Labels are long: the ticker spaces them by the room they need at this width.
  connect(w, &QCustomPlot::beforeReplot, this, [this, ticker] {
    double rotation = ticker->fit(QFontMetrics(w->xAxis->tickLabelFont()), w->axisRect()->width());
    if (w->xAxis->tickLabelRotation() != rotation) w->xAxis->setTickLabelRotation(rotation);
    choose_detail();
  });
  w->xAxis->grid()->setVisible(true);
  w->yAxis->grid()->setVisible(true);
  w->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  // The wheel zooms the time axis; with Ctrl held, the value axis.
  w->axisRect()->setRangeZoom(Qt::Horizontal);
  w->setFocusPolicy(Qt::StrongFocus);
  w->setMouseTracking(true);
  w->addLayer("cursors", w->layer("main"), QCustomPlot::limAbove);
  // Step traces are horizontal and vertical lines: antialiasing only costs time there.
  w->setNotAntialiasedElements(QCP::aePlottables | QCP::aeItems);
  w->installEventFilter(this);
  // The plot with its readout above the measuring panels; the user sizes the two.
  auto* split = new QSplitter(Qt::Vertical);
  auto* top_half = new QWidget();
  auto* plot_column = new QVBoxLayout(top_half);
  plot_column->setContentsMargins(0, 0, 0, 0);
  plot_column->addWidget(w, 1);

  cursor_info = new QLabel();
  cursor_info->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long readout must not widen the window.
  cursor_info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  cursor_info->setWordWrap(true);
  plot_column->addWidget(cursor_info);
  split->addWidget(top_half);
  panels = new MeasurePanels(this);
  panels->hide();
  split->addWidget(panels);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setChildrenCollapsible(false);
  right->addWidget(split, 1);
  connect(but_measure, &QPushButton::toggled, this, [this, split](bool on) {
    panels->setVisible(on);
    if (!on) return;
    // The plot keeps most of the window.
    int h = split->height();
    split->setSizes({h * 2 / 3, h - h * 2 / 3});
    panels->on_new_data();
  });

  linev1 = new CursorLine(w, 90, 1, 2, this);
  linev2 = new CursorLine(w, 90, 1, 2, this);
  lineh1 = new CursorLine(w, 0, -8192, 8192, this);
  lineh2 = new CursorLine(w, 0, -8192, 8192, this);
  for (auto* l : {linev1, linev2, lineh1, lineh2})
    connect(l, &CursorLine::sigPositionChanged, this, [this] { on_cursor(); });

  resize(900, 700);
}

void MyFrame::reset_gui() {
  color_pool = color_pool_colors();
  cur_var.reset();
  mouse_pos = QPointF(0, 0);
  plots.clear();
  w->clearPlottables();
  for (auto* l : {linev1, linev2, lineh1, lineh2}) l->remove();
  w->clearItems();
  // The readout describes cursors and the information line the current signal: both are gone.
  cursor_info->clear();
  var_info->clear();
  panels->update_stats();
  w->replot(QCustomPlot::rpQueuedReplot);
}

void MyFrame::on_filter_text_changed(const QString&) { fill_table(); }

void MyFrame::on_timer() {
  if (autoload) {
    autoload = false;
    on_but();
  }
  double p = _progress.load();
  progressbar->setValue(p < 0 ? 0 : static_cast<int>(p * 100));
  if (_fill_it) {
    _fill_it = false;
    but->setText("load");
    fill_table();
    fit_view(loaded_span());
    panels->on_new_data();
    if (overlay && overlay->isVisible()) {
      overlay->trigger->refill();
      overlay->recompute();
    }
  }
}

void MyFrame::on_progress(double v) { _progress.store(v); }

void MyFrame::start_load_data(const std::vector<std::string>& fns, std::optional<double> since,
                              std::optional<double> till, const CoeffMap& coeffs_,
                              const OffsMap& offs_, bool follow) {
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
    follower = std::move(outcome->follower);
    if (follower) follow_timer->start();  // it waits while the load is held back
    // A CSV export reads the current series in place: they are replaced when it ends.
    if (export_dialog && export_dialog->running()) {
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
        auto fl = load_following(fns, since, cp, op, [this](double v) { on_progress(v); }, &cancel_);
        outcome->result = std::move(fl.result);
        outcome->follower = std::move(fl.follower);
      } else {
        outcome->result = load_data(fns, since, till, cp, op,
                                    [this](double v) { on_progress(v); }, &cancel_);
      }
    } catch (const std::exception& e) {
      koralib::log::error("load failed: %s", e.what());
      outcome->error = e.what();
    }
  }));
}

void MyFrame::on_future_done() {
  if (!pending_result_) return;
  LoadResult r = std::move(*pending_result_);
  pending_result_.reset();
  // Nothing drawn from the old series may survive: the rebuilt table draws every shown signal
  // anew from the new ones.
  plots.clear();
  w->clearPlottables();
  // One step on the GUI thread: the timer only looks after _fill_it is set.
  xdata = std::move(r.xdata);
  data = std::move(r.data);
  vars_ = std::move(r.vars);
  bounds = std::make_pair(r.lo, r.hi);
  load_error.clear();
  var_info->setTextFormat(Qt::PlainText);
  if (r.starts_after_till) {  // a plant computer whose clock ran ahead
    var_info->setText("nothing loaded: the recordings start after the present time");
  } else if (!r.lo) {
    var_info->setText("nothing loaded: the selected recordings hold no data records");
  }
  _fill_it = true;
  drop_future();
}

void MyFrame::drop_future() {
  // Called from the watcher's own signal: it may only go once control has left it.
  if (future) future.release()->deleteLater();
}

void MyFrame::load_failed(const QString& what) {
  load_error = what;
  but->setText("load");
  _progress.store(-1);
  progressbar->setValue(0);
  // The previous load's series are still the current data: draw the shown signals from them
  // again, so that what is on screen is what the table says.
  fill_table();
  fit_view(loaded_span());
  QString shown = vars_.empty() ? QString("nothing is loaded")
                                : QString("the previous data is shown");
  var_info->setTextFormat(Qt::RichText);
  var_info->setText("<span style='color:#c00000'>load failed: " + what.toHtmlEscaped() +
                    "</span><br>" + shown);
}

void MyFrame::fill_table() {
  if (bounds && bounds->first && bounds->second) {
    linev1->setBounds(*bounds->first, *bounds->second);
    linev2->setBounds(*bounds->first, *bounds->second);
  }
  auto flt = parse_filter(filter->text().toStdString());
  color_items.clear();
  // Rebuilding moves Qt's current cell on its own; only the user's choice of a row may change
  // the current signal and with it the calibration of the readout.
  QSignalBlocker quiet(table);
  table->setCurrentCell(-1, -1);
  table->setRowCount(0);
  for (const auto& var : vars_) {
    if (!filter_matches(var, flt, ior_to_base)) continue;
    int row = table->rowCount();
    table->insertRow(row);
    auto* cb = new MyCheckBox(var, this);
    if (_shown.count(var)) cb->setChecked(true);
    table->setCellWidget(row, 0, cb);
    auto* color_item = new QTableWidgetItem();
    color_item->setFlags(color_item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEditable));
    auto c = colors.find(var);
    if (c != colors.end()) color_item->setBackground(QColor(qs(c->second)));
    table->setItem(row, 0, color_item);
    color_items[var] = color_item;
    table->setItem(row, 1, make_table_item(qs(var)));
    auto s = ior_to_base.find(var);
    table->setItem(row, 2, make_table_item(s == ior_to_base.end() ? QString() : qs(s->second)));
  }
  table->resizeColumnToContents(1);
  w->replot(QCustomPlot::rpQueuedReplot);
}

void MyFrame::on_current_cell_changed(int row, int, int, int) {
  QTableWidgetItem* item = row >= 0 ? table->item(row, 1) : nullptr;
  if (!item) return;
  std::string var = item->text().toStdString();
  cur_var = var;
  auto s = ior_to_base.find(var);
  auto c = coeffs.find(var);
  auto o = offs.find(var);
  std::string info = fmt::sprintf(
      "%s(%s)\ncoeff %s, offset %s", var, s == ior_to_base.end() ? "" : s->second,
      c == coeffs.end() ? std::string("1") : koralib::float_repr(c->second),
      o == offs.end() ? std::string("0") : std::to_string(o->second));
  var_info->setTextFormat(Qt::PlainText);
  var_info->setText(qs(info));
  // The readout's calibration is the one the information line now shows.
  on_cursor();
}

void MyFrame::on_but_reset() {
  _shown.clear();
  _shown_digitals.clear();
  colors.clear();
  reset_gui();
  fill_table();
}

void MyFrame::on_but() { start_load(false); }

void MyFrame::start_load(bool follow) {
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
    var_info->setTextFormat(Qt::PlainText);
    var_info->setText(filelist->count() ? "no recordings selected: select some in the list first"
                                        : "no recordings found: start tracelens with files or "
                                          "directories of recordings");
    return;
  }
  but->setText("loading...");
  reset_gui();
  std::optional<double> since;
  try {
    since = load_starting_t(fns.front());
  } catch (const std::exception& e) {
    koralib::log::error("load failed: %s", e.what());
    load_failed(qs(e.what()));
    return;
  }
  double till = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  start_load_data(fns, since, till, coeffs, offs, follow);
}

void MyFrame::on_follow(bool on) {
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
    var_info->setTextFormat(Qt::PlainText);
    var_info->setText(qs("only a plain .jsons or .msgpack recording grows while it is written: " +
                         newest + " cannot be followed"));
    return;
  }
  start_load(true);
  if (!future) {  // nothing selected: said by the load
    QSignalBlocker quiet(but_follow);
    but_follow->setChecked(false);
  }
}

void MyFrame::stop_following(const QString& why) {
  follow_timer->stop();
  follower.reset();
  {
    QSignalBlocker quiet(but_follow);
    but_follow->setChecked(false);
  }
  if (!why.isEmpty()) {
    var_info->setTextFormat(Qt::RichText);
    var_info->setText("<span style='color:#c00000'>following ended: " + why.toHtmlEscaped() + "</span>");
  }
}

void MyFrame::on_follow_timer() {
  // An export reads the series on its worker: they grow once it is done.
  if (!follower || future || (export_dialog && export_dialog->running())) return;
  LoadResult r;
  r.xdata = std::move(xdata);
  r.data = std::move(data);
  const size_t known = vars_.size();
  r.vars = std::move(vars_);
  if (bounds) r.lo = bounds->first, r.hi = bounds->second;
  const std::optional<double> old_hi = r.hi;
  size_t n = 0;
  QString ended;
  try {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    n = follower->poll(r, now, &coeffs, &offs);
  } catch (const std::exception& e) {
    ended = qs(e.what());
  }
  xdata = std::move(r.xdata);
  data = std::move(r.data);
  vars_ = std::move(r.vars);
  if (!ended.isEmpty()) return stop_following(ended);
  if (n == 0 || !r.hi) return;
  bounds = std::make_pair(r.lo, r.hi);
  const QCPRange view = w->xAxis->range();
  if (vars_.size() != known) {
    fill_table();  // new signals: the table and every shown trace anew
  } else {
    linev1->setBounds(*r.lo, *r.hi);
    linev2->setBounds(*r.lo, *r.hi);
    for (const auto& var : _shown) {
      hide_trace(var);
      plots.erase(var);
      build_trace(var);
      show_trace(var);
    }
  }
  // A view that showed the end keeps showing it.
  if (old_hi && view.upper >= *old_hi - view.size() * 0.01)
    w->xAxis->setRange(view.lower + (*r.hi - *old_hi), view.upper + (*r.hi - *old_hi));
  else
    w->xAxis->setRange(view);
  panels->update_stats();
  w->replot(QCustomPlot::rpQueuedReplot);
}

std::string MyFrame::pick_color() {
  if (color_pool.empty()) {
    // Every colour is taken since the last refill: reuse one at random rather than fail.
    const auto& all = color_pool_colors();
    return all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(rng())];
  }
  size_t i = std::uniform_int_distribution<size_t>(0, color_pool.size() - 1)(rng());
  std::string c = color_pool[i];
  color_pool.erase(color_pool.begin() + static_cast<long>(i));
  return c;
}

void MyFrame::paint_color_cell(const std::string& var) {
  auto it = color_items.find(var);
  auto c = colors.find(var);
  if (it != color_items.end() && c != colors.end()) it->second->setBackground(QColor(qs(c->second)));
}

void MyFrame::build_trace(const std::string& var) {
  const auto& xs = xdata[var];
  const auto& ys = data[var];
  double scale = 1, shift = 0;
  auto lane = _shown_digitals.find(var);
  if (is_digital(var) && lane != _shown_digitals.end()) {
    scale = 400;
    shift = lane->second * 500.0;
  }
  Trace t;
  t.color = qs(colors[var]);
  t.points = std::make_shared<LodTrace>(xs, ys, scale, shift);
  plots[var] = std::move(t);
}

void MyFrame::choose_detail(std::optional<int> px_) {
  QCPRange r = w->xAxis->range();
  int px = px_.value_or(w->axisRect()->width());
  for (auto& [var, t] : plots) {
    auto* g = qobject_cast<QCPGraph*>(t.item.data());
    if (!g) continue;
    auto level = t.points->for_view(r.lower, r.upper, px);
    if (g->data() != level) g->setData(level);
  }
}

void MyFrame::show_trace(const std::string& var) {
  Trace& t = plots[var];
  if (t.item) return;
  QCPAbstractPlottable* g = nullptr;
  if (t.points->sorted()) {
    auto* graph = new QCPGraph(w->xAxis, w->yAxis);
    graph->setData(t.points->full());
    g = graph;
  } else {
    auto* curve = new QCPCurve(w->xAxis, w->yAxis);
    curve->setData(t.points->raw_x(), t.points->raw_y());
    g = curve;
  }
  g->setPen(QPen(QColor(t.color), 1));
  g->setName(qs(var));
  t.item = g;
  w->replot(QCustomPlot::rpQueuedReplot);
}

void MyFrame::hide_trace(const std::string& var) {
  auto it = plots.find(var);
  if (it == plots.end() || !it->second.item) return;
  w->removePlottable(it->second.item);
  it->second.item = nullptr;
  w->replot(QCustomPlot::rpQueuedReplot);
}

void MyFrame::plot_var(const std::string& var) {
  if (future) {
    // The series are about to be replaced: remember the tick (and give the colour, so the
    // row shows it) and draw from the new series when the load completes.
    if (!colors.count(var)) {
      colors[var] = pick_color();
      paint_color_cell(var);
    }
    _shown.insert(var);
    return;
  }
  if (!plots.count(var)) {
    if (!data.count(var)) return;
    if (!colors.count(var)) {
      colors[var] = pick_color();
      paint_color_cell(var);
    }
    if (is_digital(var) && !_shown_digitals.count(var)) {
      std::set<int> held;
      for (const auto& [k, l] : _shown_digitals)
        if (k != var) held.insert(l);
      auto lane = find_lowest_unused_number(held);
      if (!lane) {
        koralib::log::warning("no free lane for %s: all 1000 lanes are held", var);
        return;
      }
      _shown_digitals[var] = *lane;
    }
    build_trace(var);
  }
  bool first = w->plottableCount() == 0;
  show_trace(var);
  _shown.insert(var);
  // The first trace on an empty plot would otherwise sit outside the view.
  if (first) on_but_autozoom();
}

void MyFrame::open_overlay() {
  if (!overlay) overlay = new OverlayWindow(this);
  overlay->show();
  overlay->raise();
  overlay->trigger->refill();
  overlay->recompute();
}

void MyFrame::show_signal(const std::string& var) {
  for (int row = 0; row < table->rowCount(); ++row) {
    auto* cb = qobject_cast<MyCheckBox*>(table->cellWidget(row, 0));
    if (cb && cb->var == var) {
      cb->setChecked(true);  // passes through on_checkbox
      return;
    }
  }
  plot_var(var);
}

void MyFrame::on_checkbox(const std::string& var, int state) {
  if (state != 0) {
    plot_var(var);
    panels->update_stats();
    return;
  }
  if (_shown.count(var)) {
    hide_trace(var);
    _shown.erase(var);
  }
  _shown_digitals.erase(var);
  if (is_digital(var)) plots.erase(var);
  panels->update_stats();
}

void MyFrame::on_cell_clicked(int row, int column) {
  QTableWidgetItem* item = table->item(row, 1);
  if (!item || column != 0) return;
  std::string var = item->text().toStdString();
  if (!colors.count(var) || !_shown.count(var)) return;
  std::string old = colors[var];
  std::string neu = pick_color();
  koralib::log::debug("color change for %s %s -> %s", var, old, neu);
  color_pool.push_back(old);
  colors[var] = neu;
  paint_color_cell(var);
  if (!plots.count(var)) return;  // not drawn while a load runs: drawn in the new colour later
  hide_trace(var);
  build_trace(var);
  show_trace(var);
}

void MyFrame::open_export() {
  if (!export_dialog) export_dialog = new ExportDialog(this);
  export_dialog->refresh();
  export_dialog->show();
  export_dialog->raise();
  export_dialog->activateWindow();
}

void MyFrame::on_export_done() { on_future_done(); }

void MyFrame::copy_readout() {
  QString text = cursor_info->text();
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void MyFrame::on_mouse_move(QMouseEvent* e) { mouse_pos = e->localPos(); }

void MyFrame::on_key(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) {
    copy_readout();
    return;
  }
  double x = w->xAxis->pixelToCoord(mouse_pos.x());
  double y = w->yAxis->pixelToCoord(mouse_pos.y());
  switch (e->key()) {
    case Qt::Key_0:
      for (auto* l : {linev1, linev2, lineh1, lineh2}) l->remove();
      on_cursor();
      break;
    case Qt::Key_1:
      linev1->setValue(linev2->value());
      linev2->setValue(x);
      for (auto* l : {linev1, linev2}) {
        l->remove();
        l->add();
      }
      break;
    case Qt::Key_2:
      lineh1->setValue(lineh2->value());
      lineh2->setValue(y);
      for (auto* l : {lineh1, lineh2}) {
        l->remove();
        l->add();
      }
      break;
    default:
      if (!on_nav_key(e)) return;
  }
  w->replot(QCustomPlot::rpQueuedReplot);
}

bool MyFrame::on_nav_key(QKeyEvent* e) {
  const QCPRange view = w->xAxis->range();
  std::optional<double> to;
  if (e->key() == Qt::Key_N || e->key() == Qt::Key_P) {
    auto x = cur_var ? xdata.find(*cur_var) : xdata.end();
    if (x == xdata.end()) {
      cursor_info->setText("n and p move to the current signal's changes: click a signal in the table");
      return true;
    }
    bool forward = e->key() == Qt::Key_N;
    to = next_change(x->second, data.at(*cur_var), view.center(), forward);
    if (!to) {
      cursor_info->setText(qs(fmt::format("{} does not change {} the middle of the view", *cur_var,
                                          forward ? "after" : "before")));
      return true;
    }
  } else if (e->key() == Qt::Key_G) {
    QString label = "Go to the local date-time (YYYY-MM-DD HH:MM:SS, or HH:MM:SS on the shown day):";
    QString text = qs(local_time_text(view.center()));
    while (true) {
      auto answer = ask_text("tracelens: go to", label, text);
      if (!answer) return true;
      to = parse_local_time(answer->toStdString(), view.center());
      if (to) break;
      text = *answer;
      label = "\"" + *answer + "\" is no local date-time; write YYYY-MM-DD HH:MM:SS or HH:MM:SS:";
    }
  } else {
    return false;
  }
  w->xAxis->setRange(*to - view.size() / 2, *to + view.size() / 2);
  if (e->key() != Qt::Key_G) {
    // The newer cursor marks the change, so that the readout measures up to it.
    if (!linev2->shown()) linev2->add();
    linev2->setValue(*to);
    on_cursor();
  }
  return true;
}

void MyFrame::on_cursor() {
  bool any = false;
  for (auto* l : {linev1, linev2, lineh1, lineh2}) any |= l->shown();
  if (!any) {
    cursor_info->clear();
    panels->update_stats();
    return;
  }
  CursorReadout r{linev1->value(), linev2->value(), lineh1->value(), lineh2->value()};
  if (cur_var) {
    auto c = coeffs.find(*cur_var);
    auto o = offs.find(*cur_var);
    if (c != coeffs.end()) r.coeff = c->second;
    if (o != offs.end()) r.offs = static_cast<double>(o->second);
  }
  cursor_info->setText(qs(cursor_text(r)));
  panels->update_stats();
}

void MyFrame::on_but_autozoom() {
  fit_view();
}

std::optional<QCPRange> MyFrame::loaded_span() const {
  if (bounds && bounds->first && bounds->second) return QCPRange(*bounds->first, *bounds->second);
  return std::nullopt;
}

bool MyFrame::shown_extent(QCPRange* keys, QCPRange* values) const {
  bool any = false;
  for (const auto& [var, t] : plots) {
    if (!t.item) continue;
    QCPRange k, v;
    if (!t.points->finite_ranges(&k, &v)) continue;
    if (!any) {
      *keys = k;
      *values = v;
      any = true;
    } else {
      keys->expand(k);
      values->expand(v);
    }
  }
  return any;
}

void MyFrame::fit_view(std::optional<QCPRange> keys) {
  QCPRange k, v;
  bool any = shown_extent(&k, &v);
  if (keys) k = *keys;
  if (!any && !keys) return;
  // A flat trace or a single instant still gets a view around it.
  auto padded = [](QCPRange r) {
    if (r.size() > 0) return r;
    double d = std::max(0.5, std::abs(r.lower) * 0.05);
    return QCPRange(r.lower - d, r.upper + d);
  };
  w->xAxis->setRange(padded(k));
  if (any) {
    v = padded(v);
    double m = v.size() * 0.02;  // keep the extremes off the frame
    w->yAxis->setRange(v.lower - m, v.upper + m);
  }
  w->replot(QCustomPlot::rpQueuedReplot);
}

bool MyFrame::eventFilter(QObject* obj, QEvent* ev) {
  if (obj != w) return QWidget::eventFilter(obj, ev);
  switch (ev->type()) {
    case QEvent::Enter:
      // The cursor keys act where the mouse is: the plot takes the keys while it is under it.
      w->setFocus(Qt::MouseFocusReason);
      break;
    case QEvent::KeyPress: on_key(static_cast<QKeyEvent*>(ev)); break;
    case QEvent::Wheel:
      w->axisRect()->setRangeZoom(static_cast<QWheelEvent*>(ev)->modifiers() & Qt::ControlModifier
                                      ? Qt::Vertical
                                      : Qt::Horizontal);
      break;
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(ev);
      on_mouse_move(me);
      if (dragging_) {
        dragging_->dragTo(me->localPos());
        w->replot(QCustomPlot::rpQueuedReplot);
        return true;
      }
      break;
    }
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(ev);
      if (me->button() != Qt::LeftButton) break;
      CursorLine* best = nullptr;
      double best_d = 5;
      for (auto* l : {linev1, linev2, lineh1, lineh2}) {
        double d = l->distance(me->localPos());
        if (d <= best_d) {
          best = l;
          best_d = d;
        }
      }
      if (best) {
        dragging_ = best;
        return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease:
      if (dragging_) {
        dragging_ = nullptr;
        return true;
      }
      break;
    default: break;
  }
  return false;
}

void MyFrame::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Scrolling before the list has its size is forgotten: the newest recordings belong in view.
  if (!e->spontaneous()) filelist->scrollToBottom();
}

void MyFrame::closeEvent(QCloseEvent* e) {
  // A running load is abandoned: the worker stops at its next check and its result is dropped.
  cancel_ = true;
  if (executor) executor->waitForDone();
  if (future) future->disconnect(this);
  drop_future();
  QWidget::closeEvent(e);
}

ViewLayout MyFrame::current_layout() const {
  ViewLayout l;
  // In the table's order, so that a layout file reads like the window.
  for (const auto& var : vars_) {
    if (!_shown.count(var)) continue;
    ViewLayout::Signal s{var, colors.count(var) ? colors.at(var) : "", std::nullopt};
    if (auto lane = _shown_digitals.find(var); lane != _shown_digitals.end()) s.lane = lane->second;
    l.traces.push_back(std::move(s));
  }
  l.filter = filter->text().toStdString();
  l.time_range = ViewLayout::Range{w->xAxis->range().lower, w->xAxis->range().upper};
  l.value_range = ViewLayout::Range{w->yAxis->range().lower, w->yAxis->range().upper};
  auto at = [](const CursorLine* c) { return c->shown() ? std::optional<double>(c->value()) : std::nullopt; };
  l.t1 = at(linev1), l.t2 = at(linev2), l.v1 = at(lineh1), l.v2 = at(lineh2);
  l.measure_open = but_measure->isChecked();
  l.measure_tab = panels->currentIndex() == 1 ? "responses" : "statistics";
  l.overlay_open = overlay && overlay->isVisible();
  return l;
}

std::vector<std::string> MyFrame::apply_layout(const ViewLayout& l) {
  on_but_reset();
  {
    QSignalBlocker quiet(filter);
    filter->setText(qs(l.filter));
  }
  fill_table();
  std::vector<std::string> missing;
  std::set<int> lanes;
  for (const auto& s : l.traces) {
    if (!data.count(s.name)) {
      missing.push_back(s.name);
      continue;
    }
    if (QColor(qs(s.colour)).isValid()) {
      colors[s.name] = s.colour;
      auto pooled = std::find(color_pool.begin(), color_pool.end(), s.colour);
      if (pooled != color_pool.end()) color_pool.erase(pooled);
      paint_color_cell(s.name);
    }
    // A lane given twice goes to the first signal; the second gets the lowest free one.
    if (s.lane && is_digital(s.name) && lanes.insert(*s.lane).second) _shown_digitals[s.name] = *s.lane;
    show_signal(s.name);
  }
  if (l.time_range && l.time_range->second > l.time_range->first)
    w->xAxis->setRange(l.time_range->first, l.time_range->second);
  if (l.value_range && l.value_range->second > l.value_range->first)
    w->yAxis->setRange(l.value_range->first, l.value_range->second);
  auto place = [](CursorLine* c, const std::optional<double>& v) {
    if (!v) return c->remove();
    c->add();
    c->setValue(*v);
  };
  place(linev1, l.t1), place(linev2, l.t2), place(lineh1, l.v1), place(lineh2, l.v2);
  but_measure->setChecked(l.measure_open);
  panels->setCurrentIndex(l.measure_tab == "responses" ? 1 : 0);
  if (l.overlay_open) open_overlay();
  else if (overlay) overlay->hide();
  on_cursor();
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    var_info->setTextFormat(Qt::PlainText);
    var_info->setText(qs("the layout's signals that this load lacks: " + names));
  }
  w->replot(QCustomPlot::rpQueuedReplot);
  return missing;
}

void MyFrame::on_save_layout() {
  auto fn = ask_layout_file(true);
  if (!fn) return;
  try {
    save_layout(current_layout(), fn->toStdString());
    koralib::log::info("layout saved to %s", fn->toStdString());
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "tracelens: save layout", qs(e.what()));
  }
}

void MyFrame::on_open_layout() {
  if (future) {
    QMessageBox::information(this, "tracelens: open layout", "A load is running: open the layout when it is done.");
    return;
  }
  auto fn = ask_layout_file(false);
  if (!fn) return;
  try {
    apply_layout(load_layout(fn->toStdString()));
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "tracelens: open layout", qs(e.what()));
  }
}

}  // namespace tracelens
