/*
 * Turns the window's present state into a ViewLayout and lays a ViewLayout back over the window.
 * Saving reads the table, plot, cursors and panels and writes the result to the chosen file.
 * Opening reads the file, has the window reset, then restores signals before ranges, cursors and
 * panels, and ends with one queued replot. Nothing is loaded here: a layout applies only to the
 * series the load controller already holds.
 */
#include "gui/layouts.h"

#include <QFileDialog>
#include <QMessageBox>
#include <algorithm>
#include <set>

#include "core/plot_logic.h"
#include "gui/load_controller.h"
#include "gui/measure_panels.h"
#include "gui/overlay_window.h"
#include "gui/plot_view.h"
#include "gui/qt_text.h"
#include "gui/signal_table.h"
#include "koralib/utils/logging.h"

namespace tracelens {

// The parts are borrowed pointers and must outlive this object, which the window deletes as its
// QObject parent.
Layouts::Layouts(SignalTable* table, PlotView* plot, LoadController* loader, MeasurePanels* panels,
                 QAbstractButton* measure, QWidget* window)
    : QObject(window),
      table_(table),
      plot_(plot),
      loader_(loader),
      panels_(panels),
      measure_(measure),
      window_(window) {
  ask_layout_file = [this](bool save) -> std::optional<QString> {
    const QString filter = "tracelens layouts (*.layout.json);;JSON files (*.json);;all files (*)";
    QString fn =
        save ? QFileDialog::getSaveFileName(window_, "tracelens: save layout",
                                            "signals.layout.json", filter)
             : QFileDialog::getOpenFileName(window_, "tracelens: open layout", QString(), filter);
    // The Qt dialogs return an empty string when cancelled.
    if (fn.isEmpty()) return std::nullopt;
    return fn;
  };
}

ViewLayout Layouts::current_layout() const {
  ViewLayout l;
  // In the table's order, so that a layout file reads like the window.
  for (const auto& var : loader_->series.vars_) {
    if (!plot_->_shown.count(var)) continue;
    ViewLayout::Signal s{var, plot_->colors.count(var) ? plot_->colors.at(var) : "", std::nullopt};
    // Only a signal with an entry among the shown digitals gets a lane; for others it stays unset.
    if (auto lane = plot_->_shown_digitals.find(var); lane != plot_->_shown_digitals.end())
      s.lane = lane->second;
    l.traces.push_back(std::move(s));
  }
  l.filter = table_->filter->text().toStdString();
  const QCPRange x = plot_->w->xAxis->range(), y = plot_->w->yAxis->range();
  l.time_range = ViewLayout::Range{x.lower, x.upper};
  l.value_range = ViewLayout::Range{y.lower, y.upper};
  // A hidden cursor is stored as no value, which removes it when the layout is applied.
  auto at = [](const CursorLine* c) {
    return c->shown() ? std::optional<double>(c->value()) : std::nullopt;
  };
  l.t1 = at(plot_->linev1), l.t2 = at(plot_->linev2), l.v1 = at(plot_->lineh1),
  l.v2 = at(plot_->lineh2);
  l.measure_open = measure_->isChecked();
  l.measure_tab = panels_->currentIndex() == 1 ? "responses" : "statistics";
  l.overlay_open = panels_->overlay && panels_->overlay->isVisible();
  l.values_open = values && values->isChecked();
  return l;
}

std::vector<std::string> Layouts::apply_layout(const ViewLayout& l) {
  // Must come first: directly connected slots run before the next line, so they clear the old
  // state and not what is restored below.
  emit reset_asked();
  table_->set_filter(qs(l.filter));
  std::vector<std::string> missing;
  std::set<int> lanes;
  for (const auto& s : l.traces) {
    // Skipped before the lane check, so an absent signal does not reserve its lane.
    if (!loader_->series.data.count(s.name)) {
      missing.push_back(s.name);
      continue;
    }
    // Colour and lane are set before show_signal, so they are already in place when the signal is
    // shown. If two digital signals both ask for lane 2, the second insert fails and no lane is
    // set for it here.
    if (QColor(qs(s.colour)).isValid()) plot_->give_colour(s.name, s.colour);
    // A lane given twice goes to the first signal; the second gets the lowest free one.
    if (s.lane && is_digital(s.name) && lanes.insert(*s.lane).second)
      plot_->_shown_digitals[s.name] = *s.lane;
    table_->show_signal(s.name);
  }
  QCustomPlot* w = plot_->w;
  // An empty or reversed range, such as 5 to 5, is ignored and the axis keeps its present one.
  if (l.time_range && l.time_range->second > l.time_range->first)
    w->xAxis->setRange(l.time_range->first, l.time_range->second);
  if (l.value_range && l.value_range->second > l.value_range->first)
    w->yAxis->setRange(l.value_range->first, l.value_range->second);
  auto place = [](CursorLine* c, const std::optional<double>& v) {
    if (!v) return c->remove();
    c->add();
    c->setValue(*v);
  };
  place(plot_->linev1, l.t1), place(plot_->linev2, l.t2), place(plot_->lineh1, l.v1),
      place(plot_->lineh2, l.v2);
  measure_->setChecked(l.measure_open);
  if (values) values->setChecked(l.values_open);
  panels_->setCurrentIndex(l.measure_tab == "responses" ? 1 : 0);
  if (l.overlay_open)
    panels_->open_overlay();
  else if (panels_->overlay)
    panels_->overlay->hide();
  // Called once, after all four cursors have their final places.
  plot_->on_cursor();
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    table_->say(qs("the layout's signals that this load lacks: " + names));
  }
  w->replot(QCustomPlot::rpQueuedReplot);
  return missing;
}

void Layouts::on_save_layout() {
  auto fn = ask_layout_file(true);
  if (!fn) return;
  try {
    save_layout(current_layout(), fn->toStdString());
    koralib::log::info("layout saved to %s", fn->toStdString());
  } catch (const std::exception& e) {
    QMessageBox::warning(window_, "tracelens: save layout", qs(e.what()));
  }
}

void Layouts::on_open_layout() {
  if (loader_->loading()) {
    QMessageBox::information(window_, "tracelens: open layout",
                             "A load is running: open the layout when it is done.");
    return;
  }
  auto fn = ask_layout_file(false);
  if (!fn) return;
  try {
    // load_layout runs before apply_layout emits its reset, so a file that fails to load leaves
    // the window as it was.
    apply_layout(load_layout(fn->toStdString()));
  } catch (const std::exception& e) {
    QMessageBox::warning(window_, "tracelens: open layout", qs(e.what()));
  }
}

}  // namespace tracelens
