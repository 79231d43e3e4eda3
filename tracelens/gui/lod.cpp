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

size_t LodTrace::bytes() const {
  size_t b = (own_x_.capacity() + own_y_.capacity()) * sizeof(double) +
             breaks_.capacity() * sizeof(int) +
             static_cast<size_t>(raw_x_.capacity() + raw_y_.capacity()) * sizeof(double);
  for (const auto& lv : extremes_) b += lv.capacity() * sizeof(lv[0]);
  if (cache_) b += static_cast<size_t>(cache_->size()) * sizeof(QCPGraphData);
  return b;
}

LodTrace::LodTrace(const std::vector<double>& x, const std::vector<double>& y, double scale,
                   double shift)
    : x_(&x), y_(&y), scale_(scale), shift_(shift) {
  build();
}

LodTrace::LodTrace(std::vector<double>&& x, std::vector<double>&& y, double scale, double shift)
    : own_x_(std::move(x)),
      own_y_(std::move(y)),
      x_(&own_x_),
      y_(&own_y_),
      scale_(scale),
      shift_(shift) {
  build();
}

void LodTrace::build() {
  const auto& x = *x_;
  const size_t n = std::min(x.size(), y_->size());
  for (size_t i = 0; i < n; ++i) {
    double v = value(i);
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
  if (!sorted_) {
    // Joined in array order by a curve, which keeps its own copy.
    raw_x_.reserve(static_cast<int>(n));
    raw_y_.reserve(static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      raw_x_.push_back(x[i]);
      raw_y_.push_back(value(i));
    }
    return;
  }

  // Each level from the one below (the points themselves first), whole blocks only: a column's
  // extremes are gathered from whole blocks and single points at its ends.
  auto val = [this](int i) { return i < 0 ? std::nan("") : value(static_cast<size_t>(i)); };
  auto pick = [&](std::pair<int, int>& into, std::pair<int, int> from) {
    double lo = val(from.first), hi = val(from.second);
    if (!std::isnan(lo) && (into.first < 0 || lo < val(into.first))) into.first = from.first;
    if (!std::isnan(hi) && (into.second < 0 || hi > val(into.second))) into.second = from.second;
  };
  for (int below = static_cast<int>(n); n >= SMALLEST && below / FACTOR >= FACTOR;) {
    const int m = below / FACTOR;
    std::vector<std::pair<int, int>> lv(static_cast<size_t>(m), {-1, -1});
    for (int b = 0; b < m; ++b)
      for (int j = b * FACTOR; j < (b + 1) * FACTOR; ++j)
        pick(lv[static_cast<size_t>(b)],
             extremes_.empty() ? std::pair{j, j} : extremes_.back()[static_cast<size_t>(j)]);
    extremes_.push_back(std::move(lv));
    below = m;
  }
}

void LodTrace::extremes(int first, int last, int& imin, int& imax) const {
  imin = imax = -1;
  auto take = [&](int lo_i, int hi_i) {
    if (lo_i >= 0) {
      double v = value(static_cast<size_t>(lo_i));
      if (!std::isnan(v) && (imin < 0 || v < value(static_cast<size_t>(imin)))) imin = lo_i;
    }
    if (hi_i >= 0) {
      double v = value(static_cast<size_t>(hi_i));
      if (!std::isnan(v) && (imax < 0 || v > value(static_cast<size_t>(imax)))) imax = hi_i;
    }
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

QSharedPointer<QCPGraphDataContainer> LodTrace::slice(size_t b, size_t e) const {
  QVector<QCPGraphData> out(static_cast<int>(e - b));
  for (size_t i = b; i < e; ++i) out[static_cast<int>(i - b)] = QCPGraphData((*x_)[i], value(i));
  auto c = QSharedPointer<QCPGraphDataContainer>::create();
  c->set(out, true);
  return c;
}

QSharedPointer<QCPGraphDataContainer> LodTrace::for_view(double lo, double hi, int pixels) const {
  if (cache_ && cache_px_ == pixels && cache_lo_ == lo && cache_hi_ == hi) return cache_;
  const auto& x = *x_;
  const size_t n = std::min(x.size(), y_->size());
  auto keep = [&](QSharedPointer<QCPGraphDataContainer> c) {
    cache_ = c;
    cache_lo_ = lo;
    cache_hi_ = hi;
    cache_px_ = pixels;
    return c;
  };
  // A curve draws the unsorted points itself; a view of no width draws what is in it.
  if (!sorted_) return keep(QSharedPointer<QCPGraphDataContainer>::create());
  // The points in the view and one neighbour on either side.
  size_t b = static_cast<size_t>(std::lower_bound(x.begin(), x.begin() + n, lo) - x.begin());
  size_t e = static_cast<size_t>(std::upper_bound(x.begin(), x.begin() + n, hi) - x.begin());
  if (b > 0) --b;
  if (e < n) ++e;
  if (pixels <= 0 || !(hi > lo) || e <= b || e - b <= 2 * static_cast<size_t>(pixels) + 2)
    return keep(slice(b, std::max(b, e)));
  const int bi = static_cast<int>(b), ei = static_cast<int>(e);
  const auto px = static_cast<size_t>(pixels);

  QVector<QCPGraphData> out;
  out.reserve(static_cast<int>(4 * px + 8));
  const double scale = static_cast<double>(pixels) / (hi - lo);
  // A point right at the view's end belongs to the last column, not to one of its own.
  auto column = [&](int i) {
    double key = x[static_cast<size_t>(i)], c = std::floor((key - lo) * scale);
    return key <= hi ? std::min(c, pixels - 1.0) : c;
  };
  auto point = [&](int i) { return QCPGraphData(x[static_cast<size_t>(i)], value(i)); };
  auto next_break = std::lower_bound(breaks_.begin(), breaks_.end(), bi);
  for (int i = bi; i < ei;) {
    if (std::isnan((*y_)[static_cast<size_t>(i)])) {  // a break stays one
      out.push_back(point(i++));
      continue;
    }
    // One pixel column [i, j), ended early by a break; points outside the view are columns of
    // their own so that the lines to the edges keep their slope.
    while (next_break != breaks_.end() && *next_break < i) ++next_break;
    const int stop = next_break == breaks_.end() ? ei : std::min(ei, *next_break);
    const double col = column(i);
    // The column's end, the first point of a later column: galloping from i keeps the search
    // among the points nearby (a binary search over the whole view missed the cache at every
    // step), then a binary search within the last stride.
    int lo_i = i + 1, hi_i = stop;
    for (int stride = 1; lo_i + stride < stop; stride *= 2) {
      if (column(lo_i + stride - 1) > col) {
        hi_i = lo_i + stride - 1;
        break;
      }
      lo_i += stride;
    }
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
      out.push_back(point(k));
      prev = k;
    }
    i = j;
  }
  auto c = QSharedPointer<QCPGraphDataContainer>::create();
  c->set(out, true);
  return keep(c);
}

}  // namespace tracelens
