#include "analysis/stats_index.h"

#include <algorithm>
#include <cmath>

namespace tracelens {

namespace {

constexpr size_t B = StatsIndex::BLOCK;

// A value held for dt; time within a break (NaN) has no value and counts towards nothing.
void hold(StatsSummary& s, double v, double dt) {
  if (dt > 0 && !std::isnan(v)) {
    s.area += v * dt;
    s.valued += dt;
    if (v != 0) s.on += dt;
  }
}

void take(StatsSummary& s, double v) {
  if (std::isnan(v)) return;
  s.min = s.any ? std::min(s.min, v) : v;
  s.max = s.any ? std::max(s.max, v) : v;
  s.any = true;
}

// Into or out of a break is no change.
void change(StatsSummary& s, double before, double after) {
  if (std::isnan(before) || std::isnan(after) || before == after) return;
  ++s.changes;
  if (before == 0) ++s.rising;
  if (after == 0) ++s.falling;
}

void merge(StatsSummary& a, const StatsSummary& b) {
  a.area += b.area;
  a.valued += b.valued;
  a.on += b.on;
  if (b.any) {
    a.min = a.any ? std::min(a.min, b.min) : b.min;
    a.max = a.any ? std::max(a.max, b.max) : b.max;
    a.any = true;
  }
  a.changes += b.changes;
  a.rising += b.rising;
  a.falling += b.falling;
}

// Point k's share: its value held up to the next point, its value, the change into it.
void add_point(StatsSummary& s, const StepSeries& ser, size_t k) {
  const double v = ser.y[k];
  if (k + 1 < ser.x.size()) hold(s, v, ser.x[k + 1] - ser.x[k]);
  take(s, v);
  if (k > 0) change(s, ser.y[k - 1], v);
}

StatsSummary block_summary(const StepSeries& s, size_t b) {
  StatsSummary out;
  for (size_t k = b * B, end = std::min(s.x.size(), (b + 1) * B); k < end; ++k)
    add_point(out, s, k);
  return out;
}

size_t blocks_of(size_t n) { return (n + B - 1) / B; }

void note_last(StatsIndex& idx, const StepSeries& s) {
  idx.n = s.x.size();
  if (idx.n) idx.last_x = s.x.back(), idx.last_y = s.y.back();
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Points [l, r) summed up: the blocks wholly inside from the tree, the rest point by point.
StatsSummary range(const StepSeries& s, const StatsIndex& idx, size_t l, size_t r) {
  StatsSummary out;
  if (l >= r) return out;
  const size_t bl = l / B, br = (r - 1) / B;
  if (bl == br) {
    for (size_t k = l; k < r; ++k) add_point(out, s, k);
    return out;
  }
  for (size_t k = l; k < (bl + 1) * B; ++k) add_point(out, s, k);
  for (size_t k = br * B; k < r; ++k) add_point(out, s, k);
  for (size_t lo = bl + 1 + idx.leaves, hi = br + idx.leaves; lo < hi; lo >>= 1, hi >>= 1) {
    if (lo & 1) merge(out, idx.tree[lo++]);
    if (hi & 1) merge(out, idx.tree[--hi]);
  }
  return out;
}

}  // namespace

StatsIndex build_stats_index(const StepSeries& s) {
  StatsIndex idx;
  const size_t blocks = blocks_of(s.x.size());
  idx.leaves = 1;
  while (idx.leaves < blocks) idx.leaves *= 2;
  idx.tree.assign(2 * idx.leaves, StatsSummary{});
  for (size_t b = 0; b < blocks; ++b) idx.tree[idx.leaves + b] = block_summary(s, b);
  for (size_t i = idx.leaves - 1; i >= 1; --i) {
    idx.tree[i] = idx.tree[2 * i];
    merge(idx.tree[i], idx.tree[2 * i + 1]);
  }
  note_last(idx, s);
  return idx;
}

void extend_stats_index(StatsIndex& idx, const StepSeries& s) {
  const size_t n = s.x.size();
  if (n == idx.n && (n == 0 || (same(s.x.back(), idx.last_x) && same(s.y.back(), idx.last_y))))
    return;
  const bool grew = idx.n > 0 && n > idx.n && same(s.x[idx.n - 1], idx.last_x) &&
                    same(s.y[idx.n - 1], idx.last_y);
  if (!grew || blocks_of(n) > idx.leaves) {
    idx = build_stats_index(s);
    return;
  }
  // The old last point held nothing; now it holds up to the first new one.
  size_t lo = idx.leaves + (idx.n - 1) / B, hi = idx.leaves + blocks_of(n) - 1;
  for (size_t i = lo; i <= hi; ++i) idx.tree[i] = block_summary(s, i - idx.leaves);
  for (lo /= 2, hi /= 2; lo >= 1; lo /= 2, hi /= 2) {
    for (size_t i = lo; i <= hi; ++i) {
      idx.tree[i] = idx.tree[2 * i];
      merge(idx.tree[i], idx.tree[2 * i + 1]);
    }
  }
  note_last(idx, s);
}

std::optional<SignalStats> signal_stats(const StepSeries& s, const StatsIndex& idx, double a,
                                        double b) {
  if (s.x.empty()) return std::nullopt;
  SignalStats st;
  st.from = std::max(a, s.x.front());
  st.to = std::min(b, s.x.back());
  if (st.from > st.to) return std::nullopt;
  // The last points at or before each end.
  const size_t i =
      static_cast<size_t>(std::upper_bound(s.x.begin(), s.x.end(), st.from) - s.x.begin()) - 1;
  const size_t j =
      static_cast<size_t>(std::upper_bound(s.x.begin() + static_cast<long>(i), s.x.end(), st.to) -
                          s.x.begin()) -
      1;
  // Between them every point counts whole; the two ends hold only within [from, to].
  StatsSummary m = range(s, idx, i + 1, j);
  take(m, s.y[i]);
  if (j > i) {
    hold(m, s.y[i], s.x[i + 1] - st.from);
    take(m, s.y[j]);
    change(m, s.y[j - 1], s.y[j]);
    hold(m, s.y[j], st.to - s.x[j]);
  } else {
    hold(m, s.y[i], st.to - st.from);
  }
  if (!m.any) return std::nullopt;
  auto value = [](double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); };
  st.at_from = value(s.y[i]);
  st.at_to = value(s.y[j]);
  st.min = m.min;
  st.max = m.max;
  st.changes = m.changes;
  st.rising = m.rising;
  st.falling = m.falling;
  st.on = m.on;
  if (m.valued > 0) {
    st.mean = m.area / m.valued;
    st.duty = m.on / m.valued;
  } else {
    st.mean = st.at_from.value_or(st.min);
  }
  return st;
}

}  // namespace tracelens
