#include "gui/time_axis.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "core/plot_logic.h"

namespace tracelens {

namespace {

constexpr double SLANT_DEGREES = 45;
constexpr int GAP = 16;  // pixels between neighbouring labels
constexpr int PAD = 2;   // pixels of the label's own bounds that the font does not count

}  // namespace

QStringList TimeAxisItem::tickStrings(const QVector<double>& values, double, double) const {
  QStringList out;
  out.reserve(values.size());
  for (double v : values) out << QString::fromStdString(local_time_text(v));
  return out;
}

QString TimeAxisItem::axis_label(double t) {
  return QString::fromStdString(local_time_text(t)).replace(' ', '\n');
}

TimeAxisItem::Layout TimeAxisItem::fit(const QFontMetrics& font, int axis_pixels) {
  axis_pixels_ = std::max(1, axis_pixels);
  const QString sample = axis_label(0).replace(QRegularExpression("\\d"), "0");
  QRect box = font.boundingRect(QRect(), Qt::AlignHCenter | Qt::TextDontClip, sample);
  const double width = box.width() + PAD, height = box.height() + PAD;
  Layout out;
  // The coarsest step is 2.5 times the finest that fits, so three labels at every zoom need
  // room for seven and a half.
  if (axis_pixels_ >= 7.5 * (width + GAP)) {
    label_pixels_ = width + GAP;
    // A flat label is centred on its tick: half of it lies beyond a tick at either end.
    const int half = static_cast<int>(std::ceil(width / 2)) + PAD;
    out.room = QMargins(half, 0, half, 0);
    return out;
  }
  // Parallel slanted labels clear each other once their offset along the axis times the sine of
  // the slant exceeds their height.
  const double a = SLANT_DEGREES * M_PI / 180;
  label_pixels_ = (height + 2) / std::sin(a);
  out.rotation = -SLANT_DEGREES;
  // Each label ends at its tick, the middle of its end on it: its start reaches back along the
  // axis, the end of its last line a little beyond the tick.
  const double beyond = height / 2 * std::sin(a);
  out.room = QMargins(static_cast<int>(std::ceil(width * std::cos(a) + beyond)) + PAD, 0,
                      static_cast<int>(std::ceil(beyond)) + PAD, 0);
  return out;
}

void TimeAxisItem::generate(const QCPRange& range, const QLocale&, QChar, int,
                            QVector<double>& ticks, QVector<double>* subTicks,
                            QVector<QString>* tickLabels) {
  double min_spacing = range.size() * label_pixels_ / axis_pixels_;
  ticks.clear();
  for (double t : time_ticks(range.lower, range.upper, min_spacing)) ticks.push_back(t);
  if (subTicks) subTicks->clear();
  if (tickLabels) {
    tickLabels->clear();
    for (double t : ticks) tickLabels->push_back(axis_label(t));
  }
}

}  // namespace tracelens
