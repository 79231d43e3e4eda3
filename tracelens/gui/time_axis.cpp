#include "gui/time_axis.h"

#include "core/plot_logic.h"

namespace tracelens {

QStringList TimeAxisItem::tickStrings(const QVector<double>& values, double, double) const {
  QStringList out;
  out.reserve(values.size());
  for (double v : values) out << QString::fromStdString(local_time_text(v));
  return out;
}

QString TimeAxisItem::getTickLabel(double tick, const QLocale&, QChar, int) {
  return tickStrings({tick}, 0, 0).front();
}

}  // namespace tracelens
