#include "gui/time_axis.h"

#include <cmath>

#include "core/plot_logic.h"

namespace tracelens {

namespace {

constexpr double SLANT_DEGREES = 30;
constexpr int GAP = 16;  // pixels between neighbouring labels

}  // namespace

QStringList TimeAxisItem::tickStrings(const QVector<double>& values, double, double) const {
  QStringList out;
  out.reserve(values.size());
  for (double v : values) out << QString::fromStdString(local_time_text(v));
  return out;
}

double TimeAxisItem::fit(const QFontMetrics& font, int axis_pixels) {
  axis_pixels_ = std::max(1, axis_pixels);
  double flat = font.horizontalAdvance("0000-00-00 00:00:00.000") + GAP;
  // The coarsest step is 2.5 times the finest that fits, so three labels at every zoom need
  // room for seven and a half.
  if (axis_pixels_ >= 7.5 * flat) {
    label_pixels_ = flat;
    return 0;
  }
  // Parallel slanted labels clear each other once their offset along the axis times the sine of
  // the slant exceeds their height.
  label_pixels_ = (font.height() + 2) / std::sin(SLANT_DEGREES * M_PI / 180);
  return -SLANT_DEGREES;
}

void TimeAxisItem::generate(const QCPRange& range, const QLocale&, QChar, int,
                            QVector<double>& ticks, QVector<double>* subTicks,
                            QVector<QString>* tickLabels) {
  double min_spacing = range.size() * label_pixels_ / axis_pixels_;
  ticks.clear();
  for (double t : time_ticks(range.lower, range.upper, min_spacing)) ticks.push_back(t);
  if (subTicks) subTicks->clear();
  if (tickLabels) *tickLabels = tickStrings(ticks, 0, 0).toVector();
}

}  // namespace tracelens
