// Level of detail for long traces: a replot draws a few points per pixel column instead of
// every point. Each column keeps its first and last point and its lowest and highest value
// between them, so the lines from one column to the next join neighbouring points of the
// series: a step trace stays a staircase, however long its pauses. Summaries of the least and
// greatest value over blocks of 4, 16, 64, ... points find a column's extremes quickly.
//
// A trace reads the series it was built from rather than keeping a copy of its points: a week
// of a busy signal is millions of points, and the plot only ever draws a few per pixel.
#pragma once

#include <qcustomplot.h>

#include <QFuture>
#include <memory>
#include <vector>

namespace tracelens {

class LodTrace {
 public:
  // Points are (x[i], y[i] * scale + shift); x must be in ascending order for the summaries.
  // The trace reads x and y, which must outlive it unchanged (the series of a load: a trace is
  // built anew when they grow or are replaced).
  LodTrace(const std::vector<double>& x, const std::vector<double>& y, double scale, double shift);
  // The same over points it keeps itself.
  LodTrace(std::vector<double>&& x, std::vector<double>&& y, double scale, double shift);
  LodTrace(const LodTrace&) = delete;
  LodTrace& operator=(const LodTrace&) = delete;

  // The points to draw for the view [lo, hi], `pixels` wide: the points in the view when they
  // are few enough, otherwise per pixel column its first point, its lowest and highest value
  // and its last point, in their order; either with the neighbours outside the view so that
  // lines run to the edges. A break (NaN) stays one. Cached for an unchanged view.
  QSharedPointer<QCPGraphDataContainer> for_view(double lo, double hi, int pixels) const;
  size_t size() const { return x_->size(); }
  // Summary levels, the points themselves included.
  size_t levels() const { return extremes_.size() + 1; }
  bool sorted() const { return sorted_; }
  // The memory it holds beside the series it reads.
  size_t bytes() const;
  // The extent of the finite points (an infinite or NaN value must not blow up a fit); false
  // when there is none.
  bool finite_ranges(QCPRange* keys, QCPRange* values) const;
  // For series that go back in time (recordings loaded out of order): the points as given,
  // to be joined in array order by a curve.
  const QVector<double>& raw_x() const { return raw_x_; }
  const QVector<double>& raw_y() const { return raw_y_; }

 private:
  void build();
  double value(size_t i) const { return (*y_)[i] * scale_ + shift_; }
  // The indexes (-1: none) and values of the least and greatest value in [first, last] of the
  // points, NaN left out.
  void extremes(int first, int last, int& imin, int& imax, double& vmin, double& vmax) const;
  // Points [b, e) as drawn.
  QSharedPointer<QCPGraphDataContainer> slice(size_t b, size_t e) const;

  std::vector<double> own_x_, own_y_;  // only when given to keep
  const std::vector<double>* x_;
  const std::vector<double>* y_;
  double scale_, shift_;
  // A block's least and greatest value and where they are (-1: the block holds no number).
  // The values are kept beside the indexes: looking them up in the series missed the cache
  // for every block a column visits.
  struct Extremes {
    double lo = 0, hi = 0;
    int ilo = -1, ihi = -1;
  };
  // Level k holds the extremes of each block of 16 * 4^k points (whole blocks only); a
  // column's ends are walked point by point up to the first boundary of 16.
  std::vector<std::vector<Extremes>> extremes_;
  std::vector<int> breaks_;  // indexes of the NaN points, ascending
  bool sorted_ = true;
  bool any_finite_ = false;
  QCPRange keys_, values_;
  QVector<double> raw_x_, raw_y_;
  mutable double cache_lo_ = 0, cache_hi_ = 0;
  mutable int cache_px_ = -1;
  mutable QSharedPointer<QCPGraphDataContainer> cache_;
};

// A graph of a trace whose points for a new view are reduced on the pool while the plot draws
// what lies under it: drawing waits for its own points only, so reducing twenty traces of a
// week overlaps drawing them.
class LodGraph : public QCPGraph {
 public:
  using QCPGraph::QCPGraph;
  ~LodGraph() override;

  // Starts reducing `trace` for the view [lo, hi], `pixels` wide (after the last reduction).
  void reduce(std::shared_ptr<const LodTrace> trace, double lo, double hi, int pixels);
  // Waits for the reduction and takes its points. The series a trace reads must not change
  // while one runs: the plot settles every graph before its replot ends.
  void settle();

 protected:
  void draw(QCPPainter* painter) override;

 private:
  QFuture<QSharedPointer<QCPGraphDataContainer>> pending_;
  bool waiting_ = false;
};

}  // namespace tracelens
