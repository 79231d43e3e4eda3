// The time axis labeller: ticks are seconds since the Unix epoch, labels local time.
#pragma once

#include <qcustomplot.h>

#include <QFontMetrics>
#include <QMargins>
#include <QStringList>
#include <QVector>

namespace tracelens {

// Ticks fall on round steps of local time, as dense as the labels allow without overlapping.
class TimeAxisItem : public QCPAxisTicker {
 public:
  TimeAxisItem() = default;
  // One "YYYY-MM-DD HH:mm:ss.SSS" label per value; scale and spacing do not matter.
  QStringList tickStrings(const QVector<double>& values, double scale, double spacing) const;
  // The label the axis shows for a tick: the same text with the date above the time of day, so
  // that it needs half the room along the axis.
  static QString axis_label(double t);

  // How the labels lie on an axis of a given width: their rotation in degrees, and the room
  // the axis must leave beside its ends so that the label of a tick at either end fits.
  struct Layout {
    double rotation = 0;
    QMargins room;
  };
  // Lays the labels out for an axis `axis_pixels` wide: flat when at least three labels fit
  // side by side at every step, slanted otherwise (a slanted label needs only its height).
  Layout fit(const QFontMetrics& font, int axis_pixels);

  void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                QVector<double>& ticks, QVector<double>* subTicks,
                QVector<QString>* tickLabels) override;

 private:
  double label_pixels_ = 180;  // the room one label needs along the axis
  int axis_pixels_ = 600;
};

}  // namespace tracelens
