#include "gui/lod.h"

#include <QtConcurrent>
#include <algorithm>
#include <cmath>

namespace tracelens {

namespace {

constexpr size_t FIRST = 16;       // points per block of the first level
constexpr size_t FACTOR = 4;       // blocks of a level per block of the next
constexpr size_t SMALLEST = 4096;  // below this many points a level is not worth it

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

  // The first level from the points, each further one from the level below.
  if (n < SMALLEST) return;
  auto fold = [](Extremes& into, const Extremes& from) {
    if (from.ilo >= 0 && (into.ilo < 0 || from.lo < into.lo))
      into.lo = from.lo, into.ilo = from.ilo;
    if (from.ihi >= 0 && (into.ihi < 0 || from.hi > into.hi))
      into.hi = from.hi, into.ihi = from.ihi;
  };
  {
    std::vector<Extremes> lv(n / FIRST);
    for (size_t b = 0; b < lv.size(); ++b)
      for (size_t j = b * FIRST; j < (b + 1) * FIRST; ++j) {
        double v = value(j);
        if (!std::isnan(v)) fold(lv[b], {v, v, static_cast<int>(j), static_cast<int>(j)});
      }
    extremes_.push_back(std::move(lv));
  }
  while (extremes_.back().size() / FACTOR >= FACTOR) {
    const auto& below = extremes_.back();
    std::vector<Extremes> lv(below.size() / FACTOR);
    for (size_t b = 0; b < lv.size(); ++b)
      for (size_t j = b * FACTOR; j < (b + 1) * FACTOR; ++j) fold(lv[b], below[j]);
    extremes_.push_back(std::move(lv));
  }
}

void LodTrace::extremes(int first, int last, int& imin, int& imax, double& vmin,
                        double& vmax) const {
  imin = imax = -1;
  vmin = vmax = 0;
  auto take = [&](double lo, int ilo, double hi, int ihi) {
    if (ilo >= 0 && !std::isnan(lo) && (imin < 0 || lo < vmin)) vmin = lo, imin = ilo;
    if (ihi >= 0 && !std::isnan(hi) && (imax < 0 || hi > vmax)) vmax = hi, imax = ihi;
  };
  // [a, b) in points; at each level the blocks up to the next level's boundaries at the ends,
  // then the same one level up; the top level takes what is left.
  size_t a = static_cast<size_t>(first), b = static_cast<size_t>(last) + 1;
  size_t size = 1;  // points per block of the level walked
  for (size_t k = 0; a < b; ++k) {
    auto block = [&](size_t start) {
      if (k == 0) {
        double v = value(start);
        take(v, static_cast<int>(start), v, static_cast<int>(start));
      } else {
        const Extremes& e = extremes_[k - 1][start / size];
        take(e.lo, e.ilo, e.hi, e.ihi);
      }
    };
    if (k == extremes_.size()) {
      for (; a < b; a += size) block(a);
      break;
    }
    const size_t next = k == 0 ? FIRST : size * FACTOR;
    while (a < b && a % next) {
      block(a);
      a += size;
    }
    while (a < b && b % next) {
      b -= size;
      block(b);
    }
    size = next;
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
  int last_len = 1;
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
    // The column's end j, the first point of a later column, in [lo_i, hi_i]: looked for
    // around where the last column's length puts it, galloping from there and then halving.
    // Points in a column are many and their times far apart in memory; a binary search over
    // the whole view missed the cache at every step.
    int lo_i = i + 1, hi_i = stop;
    const int guess = std::max(lo_i, i + last_len);
    if (guess < hi_i) {
      if (column(guess) > col) {
        hi_i = guess;
        for (int step = 1; hi_i - step >= lo_i; step *= 2) {
          if (column(hi_i - step) <= col) {
            lo_i = hi_i - step + 1;
            break;
          }
          hi_i -= step;
        }
      } else {
        lo_i = guess + 1;
        for (int step = 1; lo_i + step - 1 < hi_i; step *= 2) {
          if (column(lo_i + step - 1) > col) {
            hi_i = lo_i + step - 1;
            break;
          }
          lo_i += step;
        }
      }
    }
    while (lo_i < hi_i) {
      int mid = lo_i + (hi_i - lo_i) / 2;
      if (column(mid) <= col)
        lo_i = mid + 1;
      else
        hi_i = mid;
    }
    const int j = lo_i;
    last_len = j - i;
    // The next column's end is about as far on: its times and values are on their way from
    // memory while this column's extremes are gathered.
    if (static_cast<size_t>(j + last_len) < n) {
      __builtin_prefetch(&x[static_cast<size_t>(j + last_len)]);
      __builtin_prefetch(&(*y_)[static_cast<size_t>(j + last_len)]);
      __builtin_prefetch(&(*y_)[static_cast<size_t>(j)]);
      if (last_len > 16) __builtin_prefetch(&(*y_)[static_cast<size_t>(j + last_len - 16)]);
    }
    // The first and last point join the neighbouring columns as the series does; between them
    // the column's whole vertical extent, in order, drawn at the first point's time: within a
    // pixel column the time makes no difference, and looking up the extremes' own times would
    // miss the cache twice a column.
    out.push_back(point(i));
    if (j - i > 2) {
      int imin, imax;
      double vmin, vmax;
      extremes(i + 1, j - 2, imin, imax, vmin, vmax);
      const double key = x[static_cast<size_t>(i)];
      if (imin >= 0 && imax >= 0) {
        if (imin <= imax) {
          out.push_back(QCPGraphData(key, vmin));
          if (imax != imin) out.push_back(QCPGraphData(key, vmax));
        } else {
          out.push_back(QCPGraphData(key, vmax));
          out.push_back(QCPGraphData(key, vmin));
        }
      }
    }
    if (j - 1 > i) out.push_back(point(j - 1));
    i = j;
  }
  auto c = QSharedPointer<QCPGraphDataContainer>::create();
  c->set(out, true);
  return keep(c);
}

LodGraph::~LodGraph() { settle(); }

void LodGraph::reduce(std::shared_ptr<const LodTrace> trace, double lo, double hi, int pixels) {
  settle();
  pending_ = QtConcurrent::run([trace = std::move(trace), lo, hi, pixels] {
    return trace->for_view(lo, hi, pixels);
  });
  waiting_ = true;
}

void LodGraph::settle() {
  if (!waiting_) return;
  waiting_ = false;
  // A reduction not yet started runs here rather than waiting for a free thread.
  QSharedPointer<QCPGraphDataContainer> d = pending_.result();
  if (data() != d) setData(d);
}

void LodGraph::draw(QCPPainter* painter) {
  settle();
  QCPGraph::draw(painter);
}

}  // namespace tracelens
