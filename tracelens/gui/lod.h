// Level of detail for long traces: per-bucket summaries (first, min, max, last in time order)
// at bucket sizes 4, 16, 64, ... so that a replot draws a few points per pixel instead of
// every point. The plotted shape is the same at pixel resolution.
#pragma once

#include <qcustomplot.h>

#include <vector>

namespace tracelens {

class LodTrace {
 public:
  // Points are (x[i], y[i] * scale + shift); x must be in ascending order for the summaries.
  LodTrace(const std::vector<double>& x, const std::vector<double>& y, double scale, double shift);

  QSharedPointer<QCPGraphDataContainer> full() const { return levels_.front(); }
  // The points to draw for the view [lo, hi], `pixels` wide: the series itself when it is
  // short enough, otherwise the smallest and largest value of every pixel column (in their
  // order), taken from the coarsest summary level that still has a bucket per pixel, plus the
  // neighbours outside the view so that lines run to the edges. Cached for an unchanged view.
  QSharedPointer<QCPGraphDataContainer> for_view(double lo, double hi, int pixels) const;
  size_t size() const { return levels_.front()->size(); }
  size_t levels() const { return levels_.size(); }
  bool sorted() const { return sorted_; }
  // The extent of the finite points (an infinite or NaN value must not blow up a fit); false
  // when there is none.
  bool finite_ranges(QCPRange* keys, QCPRange* values) const;
  // For series that go back in time (recordings loaded out of order): the points as given,
  // to be joined in array order by a curve.
  const QVector<double>& raw_x() const { return raw_x_; }
  const QVector<double>& raw_y() const { return raw_y_; }

 private:
  std::vector<QSharedPointer<QCPGraphDataContainer>> levels_;
  std::vector<size_t> bucket_;  // points of level 0 per bucket of each level
  bool sorted_ = true;
  bool any_finite_ = false;
  QCPRange keys_, values_;
  QVector<double> raw_x_, raw_y_;
  mutable double cache_lo_ = 0, cache_hi_ = 0;
  mutable int cache_px_ = -1;
  mutable QSharedPointer<QCPGraphDataContainer> cache_;
};

}  // namespace tracelens
