// The time axis labeller: ticks are seconds since the Unix epoch, labels local time.
#pragma once

#include <qcustomplot.h>

#include <QStringList>
#include <QVector>

namespace tracelens {

// Ticks fall on round steps of local time, as dense as the labels allow without overlapping.
class TimeAxisItem : public QCPAxisTicker {
 public:
  TimeAxisItem() = default;
  // One "YYYY-MM-DD HH:mm:ss.SSS" label per value; scale and spacing do not matter.
  QStringList tickStrings(const QVector<double>& values, double scale, double spacing) const;

  // Lays the labels out for an axis `axis_pixels` wide: flat when at least three labels fit
  // side by side at every step, slanted otherwise (a slanted label needs only its height).
  // Returns the label rotation in degrees for the axis.
  double fit(const QFontMetrics& font, int axis_pixels);

  void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                QVector<double>& ticks, QVector<double>* subTicks,
                QVector<QString>* tickLabels) override;

 private:
  double label_pixels_ = 180;  // the room one label needs along the axis
  int axis_pixels_ = 600;
};

}  // namespace tracelens
