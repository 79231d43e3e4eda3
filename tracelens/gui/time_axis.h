// The time axis labeller: ticks are seconds since the Unix epoch, labels local time.
#pragma once

#include <qcustomplot.h>

#include <QStringList>
#include <QVector>

namespace tracelens {

// Built on the date-time ticker for its tick steps that fall on whole seconds, minutes, hours.
class TimeAxisItem : public QCPAxisTickerDateTime {
 public:
  TimeAxisItem() = default;
  // One "YYYY-MM-DD HH:mm:ss.SSS" label per value; scale and spacing do not matter.
  QStringList tickStrings(const QVector<double>& values, double scale, double spacing) const;

 protected:
  QString getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                       int precision) override;
};

}  // namespace tracelens
