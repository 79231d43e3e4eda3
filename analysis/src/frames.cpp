#include "analysis/frames.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "analysis/export_csv.h"
#include "koralib/core/error.h"

namespace tracelens {

StepSeries series_of(const LoadResult& r, const std::string& k) {
  auto x = r.xdata.find(k);
  if (x == r.xdata.end()) throw koralib::KeyError(fmt::format("no signal {} in the load", k));
  return {x->second, r.data.at(k)};
}

std::vector<std::string> frame_signals(const LoadResult& r, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::vector<std::string> all;
    all.reserve(r.xdata.size());
    for (const auto& [k, x] : r.xdata) all.push_back(k);
    return all;
  }
  for (const auto& k : names) series_of(r, k);
  return names;
}

namespace {

// Room for n elements. Fresh memory is faulted in a page at a time, which on a large table
// costs more than writing it: its whole huge pages are asked for where the system grants them.
template <class T>
void reserve_in_huge_pages(std::vector<T>& v, size_t n) {
  v.reserve(n);
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<uintptr_t>(v.data()) + huge - 1) & ~(huge - 1);
  const auto to = reinterpret_cast<uintptr_t>(v.data() + n) & ~(huge - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace

LongFrame long_frame(const LoadResult& r, const std::vector<std::string>& names) {
  LongFrame out;
  out.names = frame_signals(r, names);
  const size_t n = out.names.size();
  const bool closed = r.hi.has_value();
  std::vector<StepSeries> series;
  series.reserve(n);
  // One walk counts the rows (the arrays are made at their size) and finds whether every
  // series runs in time order, as a load of files in time order does: then a merge of the n
  // runs orders the rows; files given out of time order fall back to a sort.
  size_t total = 0;
  bool sorted = true;
  for (size_t k = 0; k < n; ++k) {
    series.push_back(series_of(r, out.names[k]));
    double last = -std::numeric_limits<double>::infinity();
    for (StepPoints p(series.back().x, series.back().y, closed); !p.done(); p.advance()) {
      sorted = sorted && last <= p.t();
      last = p.t();
      ++total;
    }
  }
  reserve_in_huge_pages(out.t, total);
  reserve_in_huge_pages(out.signal, total);
  reserve_in_huge_pages(out.v, total);
  if (sorted) {
    // A heap of each series' next point by (time, signal): ties go to the signal earlier in
    // `names`, and a signal's points of one time stay together, since its next point has the
    // same key until its time moves on.
    struct Head {
      double t;
      uint32_t k;
    };
    auto before = [](const Head& a, const Head& b) {
      return a.t < b.t || (a.t == b.t && a.k < b.k);
    };
    std::vector<StepPoints> points;
    points.reserve(n);
    std::vector<Head> heap;
    heap.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      points.emplace_back(series[k].x, series[k].y, closed);
      if (!points.back().done()) heap.push_back({points.back().t(), static_cast<uint32_t>(k)});
    }
    auto sift_down = [&](size_t i) {
      const size_t m = heap.size();
      Head h = heap[i];
      for (;;) {
        size_t c = 2 * i + 1;
        if (c >= m) break;
        if (c + 1 < m && before(heap[c + 1], heap[c])) ++c;
        if (!before(heap[c], h)) break;
        heap[i] = heap[c];
        i = c;
      }
      heap[i] = h;
    };
    for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
    while (!heap.empty()) {
      const uint32_t k = heap[0].k;
      StepPoints& p = points[k];
      out.t.push_back(p.t());
      out.signal.push_back(static_cast<int32_t>(k));
      out.v.push_back(p.v());
      p.advance();
      if (p.done()) {
        heap[0] = heap.back();
        heap.pop_back();
        if (heap.empty()) break;
      } else {
        heap[0].t = p.t();
      }
      sift_down(0);
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      for (StepPoints p(series[k].x, series[k].y, closed); !p.done(); p.advance()) {
        out.t.push_back(p.t());
        out.signal.push_back(static_cast<int32_t>(k));
        out.v.push_back(p.v());
      }
    }
    std::vector<size_t> order(total);
    for (size_t j = 0; j < total; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return out.t[a] < out.t[b]; });
    LongFrame sorted_out;
    sorted_out.names = std::move(out.names);
    sorted_out.t.reserve(total);
    sorted_out.signal.reserve(total);
    sorted_out.v.reserve(total);
    for (size_t j : order) {
      sorted_out.t.push_back(out.t[j]);
      sorted_out.signal.push_back(out.signal[j]);
      sorted_out.v.push_back(out.v[j]);
    }
    out = std::move(sorted_out);
  }
  return out;
}

WideFrame wide_frame(const LoadResult& r, const std::vector<std::string>& names) {
  WideFrame out;
  out.names = frame_signals(r, names);
  if (!r.lo || !r.hi) return out;
  std::vector<StepSeries> series;
  series.reserve(out.names.size());
  for (const auto& k : out.names) series.push_back(series_of(r, k));
  // Two walks: the first counts the rows, so that each column is one block of the result.
  {
    HeldRows rows(series, *r.lo, *r.hi);
    while (rows.next()) out.t.push_back(rows.t());
  }
  const size_t m = out.t.size();
  out.values.resize(m * out.names.size());
  HeldRows rows(std::move(series), *r.lo, *r.hi);
  for (size_t j = 0; rows.next(); ++j) {
    const auto& v = rows.values();
    for (size_t k = 0; k < v.size(); ++k) out.values[k * m + j] = v[k];
  }
  return out;
}

}  // namespace tracelens
