// The viewer's only window: file list, buttons, progress, filter, signal table and the plot.
#pragma once

#include <qcustomplot.h>

#include <QCheckBox>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/load_data.h"
#include "core/naming.h"
#include "gui/cursor_line.h"
#include "gui/export_dialog.h"
#include "gui/lod.h"
#include "gui/measure_panels.h"
#include "core/follow.h"
#include "core/view_layout.h"
#include "gui/overlay_window.h"

namespace tracelens {

class MyFrame;

// A table check box that knows its signal and passes every change of its state on at once.
class MyCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  MyCheckBox(const std::string& var, MyFrame* parent);
  std::string var;
  MyFrame* parent_frame;

 protected:
  // Only the box itself toggles: a click beside it falls through to the colour cell below.
  bool hitButton(const QPoint& pos) const override;
};

QTableWidgetItem* make_table_item(const QString& text);

// A trace: its points at every level of detail, colour, and the graph while shown.
struct Trace {
  std::shared_ptr<LodTrace> points;
  QString color;
  QPointer<QCPAbstractPlottable> item;
};

class MyFrame : public QWidget {
  Q_OBJECT
 public:
  MyFrame(const std::vector<std::string>& fns, NameMap ior_to_base, CoeffMap coeffs, OffsMap offs,
          bool autoload = false);
  ~MyFrame() override;

  void reset_gui();
  void layout();
  void on_filter_text_changed(const QString& text);
  void on_timer();
  void on_progress(double v);
  void on_future_done();
  void start_load_data(const std::vector<std::string>& fns, std::optional<double> since,
                       std::optional<double> till, const CoeffMap& coeffs, const OffsMap& offs,
                       bool follow = false);
  void fill_table();
  void on_key(QKeyEvent* e);
  // "n" and "p": the current signal's next or previous change after or before the view's
  // middle; "g": a local date-time asked for. False for every other key.
  bool on_nav_key(QKeyEvent* e);
  // The window as a layout, and a layout laid over it: signals the load lacks are left out and
  // returned (and named on the information line).
  ViewLayout current_layout() const;
  std::vector<std::string> apply_layout(const ViewLayout& l);
  void on_save_layout();
  void on_open_layout();
  // Asks for a file name to save or open; none when cancelled. A dialog unless replaced (tests).
  std::function<std::optional<QString>(bool save)> ask_layout_file;
  // Asks for a line of text; none when cancelled. A dialog unless replaced (tests).
  std::function<std::optional<QString>(const QString& title, const QString& label,
                                       const QString& text)>
      ask_text;
  void on_mouse_move(QMouseEvent* e);
  void on_but();
  // A load of the selected recordings; with `follow`, the newest one is then followed.
  void start_load(bool follow);
  // The "follow" toggle: a load that goes on reading what the recorder appends.
  void on_follow(bool on);
  // Reads what was appended and extends the series, the table and the traces.
  void on_follow_timer();
  // Ends following; a reason is shown on the information line.
  void stop_following(const QString& why = {});
  void on_but_reset();
  void on_but_autozoom();
  // Fits the value axis to every shown trace's finite values, and the time axis to `keys`
  // when given, else to the shown traces.
  void fit_view(std::optional<QCPRange> keys = std::nullopt);
  void on_cursor();
  void plot_var(const std::string& var);
  void on_checkbox(const std::string& var, int state);
  void on_current_cell_changed(int row, int column, int row_prev, int column_prev);
  void on_cell_clicked(int row, int column);
  // Ticks a signal's row (or draws it when the filter hides its row).
  void show_signal(const std::string& var);
  // Opens the cycle overlay window (made once).
  void open_overlay();
  // Opens the export dialog (made once) for the ticked signals and the plot as they are now.
  void open_export();
  // A CSV export ended: a load that completed meanwhile is handed over now.
  void on_export_done();
  // The cursor readout to the clipboard as text (Ctrl+C over the plot).
  void copy_readout();
  // Gives every shown trace the level of detail that fits the view, for a time axis of `px`
  // pixels (a picture's) or else of the plot's own width.
  void choose_detail(std::optional<int> px = std::nullopt);

  // Inputs.
  NameMap ior_to_base;
  CoeffMap coeffs;
  OffsMap offs;
  bool autoload;
  std::map<std::string, std::string> fn_to_ffn;

  // Series of the last completed load.
  SeriesMap data;
  SeriesMap xdata;
  std::set<std::string> vars_;
  std::optional<std::pair<std::optional<double>, std::optional<double>>> bounds;

  // Display state.
  std::set<std::string> _shown;
  std::map<std::string, int> _shown_digitals;
  std::map<std::string, std::string> colors;
  std::vector<std::string> color_pool;
  std::map<std::string, QTableWidgetItem*> color_items;
  std::map<std::string, Trace> plots;
  std::optional<std::string> cur_var;
  QPointF mouse_pos;

  // Load machinery.
  std::unique_ptr<QThreadPool> executor;
  std::unique_ptr<QFutureWatcher<void>> future;
  std::atomic<double> _progress{-1};  // below 0: nothing reported yet
  bool _fill_it = false;
  QTimer* timer = nullptr;

  // Widgets.
  QListWidget* filelist = nullptr;
  QPushButton* but = nullptr;
  QPushButton* but_reset = nullptr;
  QPushButton* but_autozoom = nullptr;
  QPushButton* but_measure = nullptr;
  QPushButton* but_follow = nullptr;
  QTimer* follow_timer = nullptr;
  std::unique_ptr<Follower> follower;
  QPushButton* but_export = nullptr;
  QProgressBar* progressbar = nullptr;
  QLineEdit* filter = nullptr;
  QTableWidget* table = nullptr;
  QLabel* var_info = nullptr;
  QCustomPlot* w = nullptr;
  QLabel* cursor_info = nullptr;
  MeasurePanels* panels = nullptr;
  OverlayWindow* overlay = nullptr;
  QPointer<ExportDialog> export_dialog;
  CursorLine* linev1 = nullptr;
  CursorLine* linev2 = nullptr;
  CursorLine* lineh1 = nullptr;
  CursorLine* lineh2 = nullptr;

  // The last load's failure, shown on the information line; empty when it went well.
  QString load_error;

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void paint_color_cell(const std::string& var);
  void build_trace(const std::string& var);
  void show_trace(const std::string& var);
  void hide_trace(const std::string& var);
  std::string pick_color();
  void load_failed(const QString& what);
  void drop_future();
  bool shown_extent(QCPRange* keys, QCPRange* values) const;
  std::optional<QCPRange> loaded_span() const;
  CursorLine* dragging_ = nullptr;
  std::atomic<bool> cancel_{false};
  // The hand-off: written by the completion handler in one step, read after _fill_it.
  std::optional<LoadResult> pending_result_;
};

}  // namespace tracelens
