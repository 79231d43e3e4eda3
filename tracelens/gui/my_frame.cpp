#include "gui/my_frame.h"

#include <fmt/printf.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <array>

#include "core/version.h"
#include "gui/overlay_window.h"
#include "gui/qt_text.h"

namespace tracelens {

MyFrame::MyFrame(const std::vector<std::string>& fns, NameMap ior_to_base_, CoeffMap coeffs_,
                 OffsMap offs_, bool autoload)
    : ior_to_base(std::move(ior_to_base_)), coeffs(std::move(coeffs_)), offs(std::move(offs_)) {
  setWindowTitle(qs(fmt::sprintf("tracelens v%s", VERSION)));
  loader = std::make_unique<LoadController>(fns, coeffs, offs, autoload);
  layout();
  reset_gui();
}

MyFrame::~MyFrame() {
  // Its worker reads the series, which go with the load controller before the child widgets.
  delete export_dialog;
}

void MyFrame::layout() {
  signal_table = new SignalTable(ior_to_base, coeffs, offs);
  plot = new PlotView(loader->series, coeffs, offs);
  panels = new MeasurePanels(loader->series, ior_to_base, plot, signal_table);
  panels->plant_structure = [this] {
    return plant_structure ? plant_structure() : health::plant_structure({}, {}, {}, {});
  };

  // The list, table and plot above; the measuring panels, when open, below them across the
  // whole width, so that their columns fit a window of the default size.
  auto* top = new QVBoxLayout(this);
  auto* upper = new QWidget();
  auto* columns = new QHBoxLayout(upper);
  columns->setContentsMargins(0, 0, 0, 0);
  auto* left = new QVBoxLayout();
  auto* right = new QVBoxLayout();
  columns->addLayout(left, 0);
  columns->addLayout(right, 1);

  // The list gives way to the table when the panels below take their share of the height.
  loader->filelist->setMinimumHeight(3 * loader->filelist->fontMetrics().height());
  left->addWidget(loader->filelist, 1);

  auto* buttons = new QHBoxLayout();
  but_reset = new QPushButton("reset");
  but_autozoom = new QPushButton("autozoom");
  connect(but_reset, &QPushButton::clicked, this, [this] { on_but_reset(); });
  connect(but_autozoom, &QPushButton::clicked, this, [this] { on_but_autozoom(); });
  but_measure = new QPushButton("measure");
  but_measure->setCheckable(true);
  but_measure->setToolTip(
      "statistics between the time cursors, response times and dosings, below the plot");
  buttons->addWidget(loader->but);
  buttons->addWidget(but_reset);
  buttons->addWidget(but_autozoom);
  buttons->addWidget(but_measure);
  legend = new MouseLegend(loader->series, ior_to_base, plot);
  but_export = new QPushButton("export...");
  but_export->setToolTip("the ticked signals as CSV, or the plot as a picture");
  connect(but_export, &QPushButton::clicked, this, [this] { open_export(); });
  buttons->addWidget(but_export);
  left->addLayout(buttons);

  auto* progress_row = new QHBoxLayout();
  progress_row->addWidget(loader->progressbar, 1);
  progress_row->addWidget(loader->but_follow);
  // Beside follow, not in the row above: that row sets how narrow the list may be.
  progress_row->addWidget(legend->button);
  but_health = new QPushButton("health...");
  but_health->setToolTip("how fast every valve, gate and door answers, day by day, over every "
                         "listed recording");
  connect(but_health, &QPushButton::clicked, this, [this] { open_health(); });
  progress_row->addWidget(but_health);
  left->addLayout(progress_row);
  left->addWidget(signal_table, 4);

  find_bar = new FindBar(loader->series, plot);
  find_bar->plant_structure = panels->plant_structure;
  right->addWidget(find_bar);
  right->addWidget(plot, 1);
  // The user sizes the panels against what is above them.
  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(upper);
  panels->hide();
  split->addWidget(panels);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setChildrenCollapsible(false);
  top->addWidget(split, 1);
  connect(but_measure, &QPushButton::toggled, this, [this, split](bool on) {
    panels->setVisible(on);
    if (!on) return;
    // The plot keeps most of the window.
    int h = split->height();
    split->setSizes({h * 2 / 3, h - h * 2 / 3});
    panels->on_new_data();
  });

  // Found events among the panels, after the others so that a layout's tab stays where it was.
  panels->addTab(find_bar->list, "events");
  panels->found_events = &find_bar->events;
  connect(find_bar, &FindBar::events_changed, panels, [this] {
    if (panels->overlay) panels->overlay->on_found_changed();
  });
  connect(find_bar, &FindBar::info, signal_table, [this](const QString& t) { signal_table->say(t); });
  auto* find_key = new QShortcut(QKeySequence(QKeySequence::Find), this);
  connect(find_key, &QShortcut::activated, find_bar, &FindBar::open);
  connect(find_bar, &FindBar::archive_search, this, &MyFrame::open_find_archive);

  layouts = new Layouts(signal_table, plot, loader.get(), panels, but_measure, this);
  layouts->values = legend->button;
  // The few actions that need a file name live in a menu, so the row of buttons stays as it is.
  auto* menus = new QMenuBar();
  QMenu* file_menu = menus->addMenu("file");
  file_menu->addAction("open layout...", layouts, [this] { layouts->on_open_layout(); });
  file_menu->addAction("save layout...", layouts, [this] { layouts->on_save_layout(); });
  file_menu->addSeparator();
  file_menu->addAction("export...", this, [this] { open_export(); });
  file_menu->addAction("health...", this, [this] { open_health(); });
  top->setMenuBar(menus);

  // The load hands its series to the table and the plot; an export reading them holds it back.
  plot->loading = [this] { return loader->loading(); };
  loader->series_in_use = [this] { return export_dialog && export_dialog->running(); };
  connect(loader.get(), &LoadController::starting, this, &MyFrame::reset_gui);
  connect(loader.get(), &LoadController::starting, this, [this] { panels->edges_within.reset(); });
  connect(loader.get(), &LoadController::replacing, plot, &PlotView::drop_traces);
  connect(loader.get(), &LoadController::loaded, this, [this] {
    fill_table();
    plot->mark_damage();
    plot->fit_loaded();
    panels->on_new_data();
    find_bar->on_new_data();
    panels->refresh_overlay();
  });
  connect(loader.get(), &LoadController::failed, this, [this] {
    fill_table();
    plot->mark_damage();
    plot->fit_loaded();
  });
  connect(loader.get(), &LoadController::grew, this, &MyFrame::on_grown);
  connect(loader.get(), &LoadController::damage_changed, plot, &PlotView::mark_damage);
  connect(loader.get(), &LoadController::info, signal_table, &SignalTable::say);
  connect(loader.get(), &LoadController::notice, signal_table, &SignalTable::set_notice);

  // What the user does to a row reaches the plot; what the plot gives a row shows in it.
  connect(signal_table, &SignalTable::filter_changed, this, &MyFrame::on_filter_text_changed);
  connect(signal_table, &SignalTable::toggled, plot, &PlotView::on_checkbox);
  connect(signal_table, &SignalTable::colour_clicked, plot, &PlotView::change_colour);
  connect(signal_table, &SignalTable::current_changed, plot, &PlotView::set_current);
  connect(plot, &PlotView::colour_given, signal_table, &SignalTable::paint);
  connect(plot, &PlotView::changed, panels, &MeasurePanels::update_stats);
  connect(plot, &PlotView::info, signal_table,
          [this](const QString& text) { signal_table->say(text); });
  connect(layouts, &Layouts::reset_asked, this, &MyFrame::on_but_reset);

  resize(900, 700);
}

void MyFrame::reset_gui() {
  plot->reset();
  // The information line describes the current signal: there is none now.
  signal_table->say({});
  panels->update_stats();
}

void MyFrame::fill_table() {
  plot->bound_time_cursors();
  signal_table->fill(loader->series.vars_, plot->_shown, plot->colors);
  plot->w->replot(QCustomPlot::rpQueuedReplot);
}

void MyFrame::on_but_reset() {
  plot->forget_signals();
  reset_gui();
  fill_table();
  find_bar->draw_bands();
}

void MyFrame::on_grown(bool new_signals, std::optional<double> old_end) {
  const QCPRange view = plot->w->xAxis->range();
  if (new_signals)
    fill_table();  // the table and every shown trace anew
  else
    plot->redraw_shown();
  plot->follow_end(view, old_end);
  panels->update_stats();
  if (find_bar->isVisible()) find_bar->evaluate();
  plot->w->replot(QCustomPlot::rpQueuedReplot);
}

void MyFrame::open_health() {
  if (!health_window) {
    health_window = new HealthWindow([this] { return loader->listed(); },
                                     [this] {
                                       return plant_structure ? plant_structure()
                                                              : health::plant_structure({}, {}, {}, {});
                                     },
                                     ior_to_base, this);
    connect(health_window, &HealthWindow::day_chosen, this, &MyFrame::load_day);
    connect(health_window, &HealthWindow::dosing_day_chosen, this, &MyFrame::load_dosing_day);
  }
  health_window->show();
  health_window->raise();
  if (health_window->result.rows.empty() && !health_window->running()) health_window->run();
}

void MyFrame::load_then(const std::vector<std::string>& fns, double since, double till,
                        std::function<void()> then) {
  // Once, for this load only: a load that fails leaves nothing for the next one.
  auto once = std::make_shared<std::array<QMetaObject::Connection, 2>>();
  (*once)[1] = connect(loader.get(), &LoadController::failed, this, [once] {
    for (auto& c : *once) QObject::disconnect(c);
  });
  (*once)[0] = connect(loader.get(), &LoadController::loaded, this, [once, then] {
    for (auto& c : *once) QObject::disconnect(c);
    then();
  });
  loader->load_between(fns, since, till);
}

void MyFrame::load_day(const std::vector<std::string>& fns, const std::string& command,
                       const std::string& feedback, double day_from, double day_to, double since,
                       double till) {
  if (loader->loading()) return;
  load_then(fns, since, till, [this, command, feedback, day_from, day_to] {
    panels->edges_within = {day_from, day_to};
    for (const auto& var : {command, feedback})
      if (loader->series.vars_.count(var) && !plot->_shown.count(var))
        signal_table->show_signal(var);
    but_measure->setChecked(true);
    panels->setCurrentIndex(1);  // responses
    panels->command->choose(command);
    panels->feedback->choose(feedback);
    panels->edge->setCurrentIndex(0);  // the openings
    // A closed input answers an opening by falling, an open one by rising.
    bool closed = false;
    if (health_window)
      for (const auto& a : health_window->actuators)
        if (a.command == command && a.feedback == feedback) closed = a.feedback_closed;
    panels->answer->setCurrentIndex(panels->answer->findData(closed ? "falling" : "rising"));
    panels->timeout->setValue(health_window ? health_window->scanned_timeout : 10);
    panels->update_responses();
  });
}

void MyFrame::load_dosing_day(const std::vector<std::string>& fns, size_t feeder, double, double,
                              double since, double till) {
  if (loader->loading() || !health_window || feeder >= health_window->feeders.size()) return;
  const dosings::Feeder f = health_window->feeders[feeder];
  load_then(fns, since, till, [this, f] {
    for (const auto& var : {f.sig_open, f.weight})
      if (loader->series.vars_.count(var) && !plot->_shown.count(var))
        signal_table->show_signal(var);
    but_measure->setChecked(true);
    panels->setCurrentWidget(panels->dosing_table->parentWidget());
  });
}

void MyFrame::open_find_archive(const QString& condition, double min, double join) {
  if (!find_archive) {
    find_archive = new FindArchiveWindow([this] { return loader->listed(); },
                                         find_bar->plant_structure, coeffs, offs, this);
    connect(find_archive, &FindArchiveWindow::event_chosen, this, &MyFrame::load_event);
  }
  find_archive->show();
  find_archive->raise();
  if (!find_archive->running()) find_archive->run(condition, min, join);
}

void MyFrame::load_event(const std::vector<std::string>& fns, double since, double till,
                         const QString& condition, double start, double end) {
  if (loader->loading()) return;
  load_then(fns, since, till, [this, condition, start, end] {
    find_bar->show();
    find_bar->condition->setText(condition);  // evaluated over the load
    for (const auto& var : find_bar->named)
      if (!plot->_shown.count(var)) signal_table->show_signal(var);
    find_bar->frame_at(start, end);
  });
}

void MyFrame::open_export() {
  if (!export_dialog) {
    export_dialog = new ExportDialog(loader->series, plot, this);
    // A load that completed while a CSV export read the series is handed over now.
    connect(export_dialog, &ExportDialog::done, loader.get(), &LoadController::on_future_done);
  }
  export_dialog->refresh();
  export_dialog->show();
  export_dialog->raise();
  export_dialog->activateWindow();
}

void MyFrame::on_filter_text_changed(const QString&) { fill_table(); }
void MyFrame::on_future_done() { loader->on_future_done(); }
void MyFrame::on_key(QKeyEvent* e) { plot->on_key(e); }
void MyFrame::on_mouse_move(QMouseEvent* e) { plot->on_mouse_move(e); }
void MyFrame::on_but() { loader->on_but(); }
void MyFrame::on_but_autozoom() { plot->on_but_autozoom(); }
void MyFrame::on_cursor() { plot->on_cursor(); }
void MyFrame::plot_var(const std::string& var) { plot->plot_var(var); }
void MyFrame::on_checkbox(const std::string& var, int state) { plot->on_checkbox(var, state); }
void MyFrame::on_current_cell_changed(int row, int column, int row_prev, int column_prev) {
  signal_table->on_current_cell_changed(row, column, row_prev, column_prev);
}
void MyFrame::on_cell_clicked(int row, int column) { signal_table->on_cell_clicked(row, column); }

void MyFrame::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Scrolling before the list has its size is forgotten: the newest recordings belong in view.
  if (!e->spontaneous()) loader->filelist->scrollToBottom();
}

void MyFrame::closeEvent(QCloseEvent* e) {
  loader->abandon();
  QWidget::closeEvent(e);
}

}  // namespace tracelens
