#include "gui/lod.h"

#include <algorithm>
#include <cmath>

namespace tracelens {

namespace {

constexpr int FACTOR = 4;
constexpr int SMALLEST = 4096;  // below this many points a level is not worth it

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
    if (std::isnan(v)) breaks_.push_back(static_cast<int>(i));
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
  full_ = QSharedPointer<QCPGraphDataContainer>::create();
  // Points are joined in array order; a time-ordered series keeps that order as it is.
  full_->set(pts, sorted_);
  if (!sorted_) {
    raw_x_.reserve(pts.size());
    raw_y_.reserve(pts.size());
    for (const auto& p : pts) {
      raw_x_.push_back(p.key);
      raw_y_.push_back(p.value);
    }
    return;
  }

  // Each level from the one below (the points themselves first), whole blocks only: a column's
  // extremes are gathered from whole blocks and single points at its ends.
  auto value = [&pts](int i) { return i < 0 ? std::nan("") : pts[i].value; };
  auto pick = [&](std::pair<int, int>& into, std::pair<int, int> from) {
    double lo = value(from.first), hi = value(from.second);
    if (!std::isnan(lo) && (into.first < 0 || lo < value(into.first))) into.first = from.first;
    if (!std::isnan(hi) && (into.second < 0 || hi > value(into.second))) into.second = from.second;
  };
  for (int below = pts.size(); pts.size() >= SMALLEST && below / FACTOR >= FACTOR;) {
    const int n = below / FACTOR;
    std::vector<std::pair<int, int>> lv(static_cast<size_t>(n), {-1, -1});
    for (int b = 0; b < n; ++b)
      for (int j = b * FACTOR; j < (b + 1) * FACTOR; ++j)
        pick(lv[static_cast<size_t>(b)],
             extremes_.empty() ? std::pair{j, j} : extremes_.back()[static_cast<size_t>(j)]);
    extremes_.push_back(std::move(lv));
    below = n;
  }
}

void LodTrace::extremes(int first, int last, int& imin, int& imax) const {
  const auto& base = *full_;
  auto value = [&base](int i) { return (base.constBegin() + i)->value; };
  imin = imax = -1;
  auto take = [&](int lo_i, int hi_i) {
    if (lo_i >= 0 && !std::isnan(value(lo_i)) && (imin < 0 || value(lo_i) < value(imin)))
      imin = lo_i;
    if (hi_i >= 0 && !std::isnan(value(hi_i)) && (imax < 0 || value(hi_i) > value(imax)))
      imax = hi_i;
  };
  // [a, b) in blocks of the current level; single points at the ends, then whole blocks above.
  int a = first, b = last + 1;
  for (size_t k = 0; a < b; ++k) {
    auto block = [&](int u) {
      if (k == 0) {
        take(u, u);
      } else {
        auto [mn, mx] = extremes_[k - 1][static_cast<size_t>(u)];
        take(mn, mx);
      }
    };
    if (k == extremes_.size()) {
      while (a < b) block(a++);
      break;
    }
    while (a < b && a % FACTOR) block(a++);
    while (a < b && b % FACTOR) block(--b);
    a /= FACTOR;
    b /= FACTOR;
  }
}

QSharedPointer<QCPGraphDataContainer> LodTrace::for_view(double lo, double hi,
                                                         int pixels) const {
  if (!sorted_ || pixels <= 0 || !(hi > lo)) return full_;
  if (cache_ && cache_px_ == pixels && cache_lo_ == lo && cache_hi_ == hi) return cache_;
  const auto& base = *full_;
  const auto begin = base.constBegin();
  const int b = static_cast<int>(base.findBegin(lo, true) - begin);
  const int e = static_cast<int>(base.findEnd(hi, true) - begin);
  const auto px = static_cast<size_t>(pixels);
  if (static_cast<size_t>(e - b) <= 2 * px + 2) return full_;

  QVector<QCPGraphData> out;
  out.reserve(static_cast<int>(4 * px + 8));
  const double scale = static_cast<double>(pixels) / (hi - lo);
  // A point right at the view's end belongs to the last column, not to one of its own.
  auto column = [&](int i) {
    double key = (begin + i)->key, c = std::floor((key - lo) * scale);
    return key <= hi ? std::min(c, pixels - 1.0) : c;
  };
  auto next_break = std::lower_bound(breaks_.begin(), breaks_.end(), b);
  for (int i = b; i < e;) {
    if (std::isnan((begin + i)->value)) {  // a break stays one
      out.push_back(*(begin + i++));
      continue;
    }
    // One pixel column [i, j), ended early by a break; points outside the view are columns of
    // their own so that the lines to the edges keep their slope.
    while (next_break != breaks_.end() && *next_break < i) ++next_break;
    const int stop = next_break == breaks_.end() ? e : std::min(e, *next_break);
    const double col = column(i);
    int lo_i = i + 1, hi_i = stop;  // the column's end: the first point of a later column
    while (lo_i < hi_i) {
      int mid = lo_i + (hi_i - lo_i) / 2;
      if (column(mid) <= col)
        lo_i = mid + 1;
      else
        hi_i = mid;
    }
    const int j = lo_i;
    int imin = i, imax = i;
    if (j - i > 2) extremes(i + 1, j - 2, imin, imax);
    // The first and last point join the neighbouring columns as the series does; between them
    // the column's whole vertical extent, in order.
    int idx[4] = {i, std::min(imin, imax), std::max(imin, imax), j - 1};
    if (imin < 0 || imax < 0) idx[1] = idx[2] = i;
    std::sort(idx, idx + 4);
    int prev = -1;
    for (int k : idx) {
      if (k == prev) continue;
      out.push_back(*(begin + k));
      prev = k;
    }
    i = j;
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
