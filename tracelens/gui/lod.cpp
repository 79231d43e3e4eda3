#include "gui/lod.h"

#include <algorithm>
#include <cmath>

namespace tracelens {

namespace {

constexpr size_t FACTOR = 4;
constexpr size_t SMALLEST = 4096;  // below this many points a level is not worth it

}  // namespace

bool LodTrace::finite_ranges(QCPRange* keys, QCPRange* values) const {
  if (!any_finite_) return false;
  *keys = keys_;
  *values = values_;
  return true;
}

LodTrace::LodTrace(const std::vector<double>& x, const std::vector<double>& y, double scale,
                   double shift) {
  QVector<QCPGraphData> pts(static_cast<int>(x.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    double v = y[i] * scale + shift;
    pts[static_cast<int>(i)] = QCPGraphData(x[i], v);
    if (i && x[i] < x[i - 1]) sorted_ = false;
    if (std::isfinite(x[i]) && std::isfinite(v)) {
      if (!any_finite_) {
        keys_ = QCPRange(x[i], x[i]);
        values_ = QCPRange(v, v);
        any_finite_ = true;
      } else {
        keys_.expand(x[i]);
        values_.expand(v);
      }
    }
  }
  auto base = QSharedPointer<QCPGraphDataContainer>::create();
  // Points are joined in array order; a time-ordered series keeps that order as it is.
  base->set(pts, sorted_);
  levels_.push_back(base);
  bucket_.push_back(1);
  if (!sorted_) {
    raw_x_.reserve(pts.size());
    raw_y_.reserve(pts.size());
    for (const auto& p : pts) {
      raw_x_.push_back(p.key);
      raw_y_.push_back(p.value);
    }
    return;
  }

  for (size_t b = FACTOR; pts.size() / static_cast<int>(b) * 4 >= static_cast<int>(SMALLEST);
       b *= FACTOR) {
    QVector<QCPGraphData> lv;
    lv.reserve(static_cast<int>(pts.size() / static_cast<int>(b) * 4 + 4));
    // The first, least, greatest and last point of [from, to), in their order.
    auto summarise = [&](int from, int to) {
      if (from >= to) return;
      int imin = from, imax = from;
      for (int i = from + 1; i < to; ++i) {
        if (pts[i].value < pts[imin].value) imin = i;
        if (pts[i].value > pts[imax].value) imax = i;
      }
      int idx[4] = {from, std::min(imin, imax), std::max(imin, imax), to - 1};
      int prev = -1;
      for (int i : idx) {
        if (i == prev) continue;
        lv.push_back(pts[i]);
        prev = i;
      }
    };
    for (int start = 0; start < pts.size(); start += static_cast<int>(b)) {
      int end = std::min(pts.size(), start + static_cast<int>(b));
      // A break (NaN: the data of a damaged recording ends there) stays a break at every
      // level: the points on either side are summarised apart.
      int from = start;
      for (int i = start; i < end; ++i) {
        if (!std::isnan(pts[i].value)) continue;
        summarise(from, i);
        lv.push_back(pts[i]);
        from = i + 1;
      }
      summarise(from, end);
    }
    auto c = QSharedPointer<QCPGraphDataContainer>::create();
    c->set(lv, true);
    levels_.push_back(c);
    bucket_.push_back(b);
  }
}

QSharedPointer<QCPGraphDataContainer> LodTrace::for_view(double lo, double hi,
                                                         int pixels) const {
  if (!sorted_ || pixels <= 0 || !(hi > lo)) return levels_.front();
  if (cache_ && cache_px_ == pixels && cache_lo_ == lo && cache_hi_ == hi) return cache_;
  const auto& base = *levels_.front();
  auto visible = static_cast<size_t>(base.findEnd(hi, true) - base.findBegin(lo, true));
  auto px = static_cast<size_t>(pixels);
  if (visible <= 2 * px + 2) return levels_.front();

  size_t chosen = 0;
  for (size_t k = 1; k < levels_.size(); ++k)
    if (visible / bucket_[k] >= px) chosen = k;
  const auto& lv = *levels_[chosen];
  auto b = lv.findBegin(lo, true);
  auto e = lv.findEnd(hi, true);

  QVector<QCPGraphData> out;
  out.reserve(static_cast<int>(2 * px + 4));
  double scale = static_cast<double>(pixels) / (hi - lo);
  auto it = b;
  while (it != e) {
    if (std::isnan(it->value)) {  // a break stays one
      out.push_back(*it++);
      continue;
    }
    // One pixel column: [col_lo, col_hi) in data units; points outside the view are columns of
    // their own so that the lines to the edges keep their slope. A break ends the column.
    double col = std::floor((it->key - lo) * scale);
    auto mn = it, mx = it;
    for (++it; it != e && !std::isnan(it->value) && std::floor((it->key - lo) * scale) == col;
         ++it) {
      if (it->value < mn->value) mn = it;
      if (it->value > mx->value) mx = it;
    }
    // Two points per column, in their order, cover its whole vertical extent; a step inside
    // one column stays a vertical edge.
    if (mn == mx) {
      out.push_back(*mn);
    } else if (mn < mx) {
      out.push_back(*mn);
      out.push_back(*mx);
    } else {
      out.push_back(*mx);
      out.push_back(*mn);
    }
  }
  auto c = QSharedPointer<QCPGraphDataContainer>::create();
  c->set(out, true);
  cache_ = c;
  cache_lo_ = lo;
  cache_hi_ = hi;
  cache_px_ = pixels;
  return c;
}

}  // namespace tracelens
