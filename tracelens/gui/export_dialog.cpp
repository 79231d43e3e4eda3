/*
 * Exports either the ticked signals as CSV or the plot as a picture, from one dialog. start()
 * settles the signals, the time window and the target name, then takes one of two ways: a picture
 * is drawn at once on the GUI thread, a CSV is written by a worker. The two threads share
 * progress_, which a timer polls, and cancel_, which the GUI sets; the worker's result is read
 * when the watcher reports the end. Both ways close with finish(), which shows the outcome and
 * frees the controls.
 */
#include "gui/export_dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSvgGenerator>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>
#include <cstdio>

#include "analysis/export_csv.h"
#include "core/plot_logic.h"
#include "gui/plot_view.h"
#include "gui/qt_text.h"
#include "koralib/utils/logging.h"

namespace tracelens {

namespace {

// A name of its own beside target, ending in the same suffix (the PDF writer goes by it).
QString temp_beside(const QString& target, const QString& suffix) {
  // For "plot.png" this gives a name like "plot.png.part-0012ab34.png"; the random number is
  // padded to eight hex digits.
  return QString("%1.part-%2.%3")
      .arg(target)
      .arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'))
      .arg(suffix);
}

}  // namespace

// Returns an empty string on success, otherwise the reason as text for the user. Until the final
// rename only the temporary file is written, so an earlier picture under fn survives a failure.
QString save_plot_picture(QCustomPlot* plot, const QString& fn, const QString& format, int width,
                          int height) {
  QString fmt = format.toUpper();
  if (fmt != "PNG" && fmt != "SVG" && fmt != "PDF")
    return QString("unknown picture format %1").arg(format);
  if (width <= 0 || height <= 0)
    return QString("the picture size %1 x %2 is empty").arg(width).arg(height);
  QString tmp = temp_beside(fn, fmt.toLower());
  {
    // The writers below say only that they failed; opening the file first tells why.
    QFile probe(tmp);
    // NewOnly refuses a name that already exists, so a file that happens to bear the random name
    // is not overwritten. The empty file left behind is then filled by the writer.
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      return QString("cannot write %1: %2").arg(fn, probe.errorString());
  }
  bool ok = false;
  if (fmt == "PNG") {
    // Scale 1.0 makes the picture exactly width by height pixels.
    ok = plot->savePng(tmp, width, height, 1.0, -1);
  } else if (fmt == "PDF") {
    ok = plot->savePdf(tmp, width, height, QCP::epAllowCosmetic, "tracelens", "tracelens plot");
  } else {
    QSvgGenerator gen;
    gen.setFileName(tmp);
    gen.setSize(QSize(width, height));
    gen.setViewBox(QRect(0, 0, width, height));
    gen.setTitle("tracelens plot");
    // Declared after the generator and so destroyed before it, because a paint device must outlive
    // its painter.
    QCPPainter painter;
    if (painter.begin(&gen)) {
      plot->toPainter(&painter, width, height);
      ok = painter.end();
    }
  }
  // A writer that failed half-way may still have left bytes: nothing under the chosen name.
  if (!ok || QFileInfo(tmp).size() == 0) {
    QFile::remove(tmp);
    return QString("cannot write %1").arg(fn);
  }
  // std::rename replaces an existing file on POSIX, where QFile::rename would refuse.
  if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(fn).constData()) != 0) {
    // errno is read before the removal, which may change it.
    QString why = qs(std::strerror(errno));
    QFile::remove(tmp);
    return QString("cannot write %1: %2").arg(fn, why);
  }
  return {};
}

ExportDialog::ExportDialog(const LoadedSeries& series, PlotView* plot, QWidget* parent)
    : QDialog(parent), series_(series), plot_(plot) {
  setWindowTitle("tracelens: export");
  setModal(true);
  // With a pool of its own, waitForDone() waits for this dialog's export and for no other work in
  // the program.
  pool_ = std::make_unique<QThreadPool>();
  pool_->setMaxThreadCount(1);

  auto* top = new QVBoxLayout(this);
  as_csv = new QRadioButton("ticked signals as CSV");
  as_picture = new QRadioButton("plot as picture");
  as_csv->setChecked(true);
  top->addWidget(as_csv);
  csv_info = new QLabel();
  csv_info->setWordWrap(true);
  csv_info->setIndent(20);
  csv_info->setTextFormat(Qt::PlainText);
  top->addWidget(csv_info);
  top->addWidget(as_picture);

  auto* pic = new QHBoxLayout();
  pic->addSpacing(20);
  format = new QComboBox();
  format->addItems({"PNG", "SVG", "PDF"});
  width = new QSpinBox();
  height = new QSpinBox();
  for (auto* s : {width, height}) {
    s->setRange(16, 20000);
    s->setSuffix(" px");
  }
  // Offers the plot's present size. Width and height are judged separately, and one of 16 or less,
  // as before the first layout, falls back to 1200 or 800.
  width->setValue(plot_->w->width() > 16 ? plot_->w->width() : 1200);
  height->setValue(plot_->w->height() > 16 ? plot_->w->height() : 800);
  pic->addWidget(format);
  pic->addWidget(new QLabel("size"));
  pic->addWidget(width);
  pic->addWidget(new QLabel("x"));
  pic->addWidget(height);
  pic->addStretch(1);
  top->addLayout(pic);

  auto* where = new QHBoxLayout();
  file = new QLineEdit(QDir::current().filePath("tracelens.csv"));
  but_browse = new QPushButton("browse...");
  where->addWidget(new QLabel("file"));
  where->addWidget(file, 1);
  where->addWidget(but_browse);
  top->addLayout(where);

  progress = new QProgressBar();
  progress->setRange(0, 100);
  progress->setValue(0);
  top->addWidget(progress);
  status = new QLabel();
  status->setWordWrap(true);
  status->setTextFormat(Qt::PlainText);
  status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  top->addWidget(status);

  auto* buttons = new QHBoxLayout();
  but_export = new QPushButton("export");
  but_export->setDefault(true);
  but_cancel = new QPushButton("cancel");
  but_cancel->setEnabled(false);
  but_close = new QPushButton("close");
  buttons->addStretch(1);
  buttons->addWidget(but_export);
  buttons->addWidget(but_cancel);
  buttons->addWidget(but_close);
  top->addLayout(buttons);

  // Watching one of the two radio buttons is enough: they share a parent and exclude each other,
  // so as_csv toggles on every change of kind.
  connect(as_csv, &QRadioButton::toggled, this, [this] { on_kind_changed(); });
  connect(format, &QComboBox::currentTextChanged, this, [this] { on_kind_changed(); });
  connect(but_browse, &QPushButton::clicked, this, [this] { browse(); });
  connect(but_export, &QPushButton::clicked, this, [this] { start(); });
  connect(but_cancel, &QPushButton::clicked, this, [this] { cancel(); });
  connect(but_close, &QPushButton::clicked, this, [this] { reject(); });

  // target() asks through this member, so the question can be exchanged without touching the
  // checks there. No is the default button, so Enter keeps the existing file.
  ask_replace = [this](const QString& fn) {
    return QMessageBox::question(this, "tracelens: export",
                                 QString("%1 exists already. Replace it?").arg(fn),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };

  // The worker must not touch widgets, so the GUI thread fetches the progress ten times a second.
  // The fraction is scaled to the bar: 0.42 shows as 42.
  timer_ = new QTimer(this);
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this,
          [this] { progress->setValue(static_cast<int>(progress_.load() * 100)); });
  // Brings the enabled states and the CSV text in line with the initial choice; it uses most of
  // the widgets, so it has to come after they are built.
  on_kind_changed();
  resize(560, sizeHint().height());
}

// A spontaneous show event comes from the window system, for example when a minimised window is
// restored; the last message is kept then.
void ExportDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Opened again: what the last export said belongs to it, not to the next one.
  if (!e->spontaneous() && !running()) {
    status->clear();
    progress->setValue(0);
  }
}

ExportDialog::~ExportDialog() {
  // The worker reads the window's series: it must be gone before they can be.
  cancel_ = true;
  pool_->waitForDone();
}

QString ExportDialog::suffix() const {
  return as_csv->isChecked() ? QString("csv") : format->currentText().toLower();
}

void ExportDialog::on_kind_changed() {
  bool picture = as_picture->isChecked();
  for (QWidget* wdg : std::initializer_list<QWidget*>{format, width, height})
    wdg->setEnabled(picture);
  // The file name follows the kind chosen, unless the user gave it another suffix of their own.
  QString name = file->text();
  QFileInfo fi(name);
  static const QStringList ours = {"csv", "png", "svg", "pdf"};
  if (ours.contains(fi.suffix().toLower())) {
    // The dot stays: "plot.png" is cut to "plot." and becomes "plot.csv". A name such as
    // "data.txt" is left alone.
    name.chop(fi.suffix().size());
    file->setText(name + suffix());
  }
  refresh();
}

// A ticked name without loaded data is passed over. start() relies on this when it fetches the
// series with at(), which throws for an unknown name.
std::vector<std::string> ExportDialog::csv_signals() const {
  std::vector<std::string> out;
  for (const auto& var : plot_->_shown)  // a set: sorted by name
    if (series_.xdata.count(var)) out.push_back(var);
  return out;
}

// Both cursors must be shown to set the window, and they may stand in either order: 20 and 10 give
// 10 to 20. Otherwise the visible range of the time axis is taken, or nothing when the series have
// no bounds yet.
std::optional<std::pair<double, double>> ExportDialog::csv_window() const {
  if (plot_->linev1->shown() && plot_->linev2->shown()) {
    double a = plot_->linev1->value(), b = plot_->linev2->value();
    return std::make_pair(std::min(a, b), std::max(a, b));
  }
  if (!series_.bounds || !series_.bounds->first) return std::nullopt;
  QCPRange r = plot_->w->xAxis->range();
  return std::make_pair(r.lower, r.upper);
}

void ExportDialog::refresh() {
  auto vars = csv_signals();
  auto win = csv_window();
  QString text;
  if (!win) {
    text = "nothing loaded yet";
  } else {
    bool cursors = plot_->linev1->shown() && plot_->linev2->shown();
    text = QString("%1 ticked signal%2 %3:\n%4 - %5")
               .arg(vars.size())
               .arg(vars.size() == 1 ? "" : "s")
               .arg(cursors ? "between the time cursors" : "over the visible time range")
               .arg(qs(local_time_text(win->first)), qs(local_time_text(win->second)));
    QStringList names;
    // Lists at most six names: eight signals give six and "and 2 more".
    for (size_t i = 0; i < vars.size() && i < 6; ++i) names << qs(vars[i]);
    if (vars.size() > 6) names << QString("and %1 more").arg(vars.size() - 6);
    if (!names.isEmpty()) text += "\n" + names.join(", ");
    if (vars.empty()) text += "\ntick the signals to export in the table";
  }
  csv_info->setText(text);
  // Left alone during an export, when set_busy() keeps the button off. A picture needs no ticked
  // signal, a CSV needs a window and at least one.
  if (!running()) but_export->setEnabled(as_picture->isChecked() || (win && !vars.empty()));
}

void ExportDialog::browse() {
  QString filter = as_csv->isChecked() ? "CSV (*.csv)"
                                       : QString("%1 (*.%2)").arg(format->currentText(), suffix());
  QString fn = QFileDialog::getSaveFileName(this, "export to", file->text(), filter);
  if (!fn.isEmpty()) file->setText(fn);
}

// The cancel button runs opposite to all the others. The picture fields come back only if a
// picture is the chosen kind.
void ExportDialog::set_busy(bool busy) {
  for (QWidget* wdg :
       std::initializer_list<QWidget*>{as_csv, as_picture, file, but_browse, but_export, but_close})
    wdg->setEnabled(!busy);
  for (QWidget* wdg : std::initializer_list<QWidget*>{format, width, height})
    wdg->setEnabled(!busy && as_picture->isChecked());
  but_cancel->setEnabled(busy);
}

// Settles the final name and returns its absolute path, or nullopt with the reason in the status
// line. The order matters: the suffix is completed before the test for an existing file, so the
// question is about the name that will really be written.
std::optional<QString> ExportDialog::target() {
  QString fn = file->text().trimmed();
  if (fn.isEmpty()) {
    status->setText("choose a file to export to");
    return std::nullopt;
  }
  // The name's extension and the kind chosen agree: a picture's format follows its name, and a
  // name of the other kind is refused rather than filled with what it does not say.
  static const QStringList pictures = {"png", "svg", "pdf"}, texts = {"csv", "txt"};
  const QString ext = QFileInfo(fn).suffix().toLower();
  const QString name = QFileInfo(fn).fileName();
  if (as_csv->isChecked() && pictures.contains(ext)) {
    status->setText(QString("%1 is a name for a picture: name the file .csv to export the ticked "
                            "signals as CSV, or choose the plot as a picture")
                        .arg(name));
    return std::nullopt;
  }
  if (as_picture->isChecked() && texts.contains(ext)) {
    status->setText(QString("%1 is a name for text: name the file .png, .svg or .pdf to export "
                            "the plot as a picture, or choose CSV")
                        .arg(name));
    return std::nullopt;
  }
  if (as_picture->isChecked() && pictures.contains(ext)) {
    // "plot.svg" switches the format to SVG even if PNG was selected. The change signal may
    // rewrite the file field through on_kind_changed(), but fn is a copy and is put back into the
    // field below.
    format->setCurrentText(ext.toUpper());
  } else if (!texts.contains(ext) && !pictures.contains(ext)) {
    // An unknown extension is kept as part of the name: "run.5" becomes "run.5.csv".
    fn += "." + suffix();  // no extension of either kind: the chosen one's
  }
  file->setText(fn);
  QFileInfo fi(fn);
  // A folder under the name fails when written, with its own message.
  if (fi.exists() && !fi.isDir() && !ask_replace(fi.absoluteFilePath())) {
    status->setText(QString("nothing exported: %1 is kept as it was").arg(fi.absoluteFilePath()));
    return std::nullopt;
  }
  return fi.absoluteFilePath();
}

void ExportDialog::start() {
  if (running()) return;
  // Nothing of an earlier export may stand beside this one.
  status->clear();
  progress->setValue(0);
  const auto vars = csv_signals();
  const auto win = csv_window();
  // A picture passes without signals or window. Past this test a CSV export has both, so win can
  // be dereferenced further down.
  if (as_csv->isChecked() && (!win || vars.empty())) {
    refresh();
    status->setText("nothing to export: tick signals in the table after a load");
    return;
  }
  auto target_fn = target();
  if (!target_fn) return;
  const QString fn = *target_fn;

  if (as_picture->isChecked()) {
    // Laid out for the picture's own size: time labels, their room, the traces' detail.
    plot_->lay_out(QSize(width->value(), height->value()));
    QString err =
        save_plot_picture(plot_->w, fn, format->currentText(), width->value(), height->value());
    // Returns to the window's own layout whether or not the picture was saved, or the plot on the
    // screen would keep the picture's proportions.
    plot_->lay_out();
    plot_->w->replot(QCustomPlot::rpQueuedReplot);
    if (err.isEmpty()) {
      progress->setValue(100);
      finish(true, QString("saved the plot to %1").arg(fn));
    } else {
      finish(false, err);
    }
    return;
  }

  // The series are read in place: the window holds back a new load's hand-off until the
  // export ends (running()).
  std::vector<ExportColumn> columns;
  for (const auto& v : vars) columns.push_back({v, {series_.xdata.at(v), series_.data.at(v)}});
  // The worker and the finished handler each hold a share of these two results, so they live on
  // after start() returns. The handler reads them once the worker has ended, so they need no lock.
  auto error = std::make_shared<std::string>();
  auto saved = std::make_shared<bool>(false);
  // Cleared before the worker starts; a flag left from an earlier cancel would otherwise still
  // stand for this export.
  cancel_ = false;
  progress_ = 0;
  progress->setValue(0);
  status->setText(QString("writing %1 ...").arg(fn));
  set_busy(true);
  timer_->start();
  watcher_ = std::make_unique<QFutureWatcher<void>>();
  // Connected before setFuture(), so that an export which ends at once can't finish unnoticed.
  connect(watcher_.get(), &QFutureWatcherBase::finished, this, [this, fn, error, saved] {
    // This code runs inside the watcher's own signal, so the watcher is given up here and deleted
    // later by the event loop.
    watcher_.release()->deleteLater();
    timer_->stop();
    // The last timer tick may be up to 100 ms old, so the bar is set once more to the final value.
    progress->setValue(static_cast<int>(progress_.load() * 100));
    // The error goes first, because a failed export also leaves saved at false and would pass for
    // a cancelled one.
    if (!error->empty()) {
      finish(false, qs(*error));
    } else if (!*saved) {
      finish(false, "cancelled: nothing was saved");
    } else {
      finish(true, QString("saved to %1").arg(fn));
    }
  });
  std::string target = QFile::encodeName(fn).toStdString();
  double a = win->first, b = win->second;
  watcher_->setFuture(QtConcurrent::run(pool_.get(), [=, this, columns = std::move(columns)] {
    // The exception is turned into text on the worker's side, and the GUI thread shows it after
    // the end.
    try {
      *saved = export_csv_file(
          target, columns, a, b, [this](double v) { progress_ = v; }, &cancel_);
    } catch (const std::exception& e) {
      koralib::log::error("export failed: %s", e.what());
      *error = e.what();
    }
  }));
}

// Raises the flag and returns at once; the outcome is announced by the finished handler when the
// worker has stopped.
void ExportDialog::cancel() { cancel_ = true; }

// set_busy(false) switches the export button on regardless of what is ticked, so refresh() has to
// follow and set it by the present signals and window.
void ExportDialog::finish(bool saved, const QString& text) {
  status->setText(text);
  set_busy(false);
  refresh();
  emit done(saved);
}

void ExportDialog::reject() {
  // Closing while a CSV is written abandons it; nothing is left under its name.
  if (running()) {
    cancel();
    pool_->waitForDone();
    // The watcher's finished signal is delivered through the event loop; handling it here lets the
    // controls leave their busy state before the dialog is hidden.
    QCoreApplication::processEvents();
  }
  QDialog::reject();
}

// The window's own close button works even while but_close is disabled, so it takes the same way
// through reject() and ends a running export too.
void ExportDialog::closeEvent(QCloseEvent* e) {
  reject();
  e->accept();
}

}  // namespace tracelens
