// The level-of-detail layer must draw the same picture at pixel resolution: every pixel
// column keeps its lowest and highest value, in order, and short series are drawn as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "gui/lod.h"

using tracelens::LodTrace;

namespace {

std::vector<QCPGraphData> points(const QSharedPointer<QCPGraphDataContainer>& c) {
  return std::vector<QCPGraphData>(c->constBegin(), c->constEnd());
}

}  // namespace

TEST(LodTrace, ShortSeriesAndUnsortedSeriesAreDrawnWhole) {
  LodTrace short_one({10, 20, 20, 30, 30, 40}, {0, 0, 1, 1, 1, 1}, 400, 500);
  auto c = short_one.for_view(0, 50, 800);
  ASSERT_EQ(c->size(), 6);
  EXPECT_EQ(c->at(2)->value, 900);  // lane transform applied: 1 * 400 + 500
  LodTrace back({30, 10, 20}, {1, 2, 3}, 1, 0);
  EXPECT_FALSE(back.sorted());
  EXPECT_EQ(back.raw_x(), (QVector<double>{30, 10, 20}));  // joined in array order
}

TEST(LodTrace, EveryPixelColumnKeepsItsExtremes) {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 5);
  std::vector<double> x, y;
  double v = 0;
  for (int i = 0; i < 400000; ++i) {
    x.push_back(i * 0.01);
    v += noise(rng);
    y.push_back(v);
  }
  y[123457] = 1e6;  // a single spike must survive
  LodTrace t(x, y, 1, 0);
  EXPECT_GT(t.levels(), 3u);
  const int px = 700;
  for (auto [lo, hi] : {std::pair{0.0, 4000.0}, {1000.0, 1300.0}, {1234.0, 1235.5}}) {
    auto drawn = points(t.for_view(lo, hi, px));
    auto col = [&](double key) {
      return static_cast<long>(std::floor((key - lo) * px / (hi - lo)));
    };
    using Ext = std::map<long, std::pair<double, double>>;
    auto extremes = [&](const std::vector<double>& xs, const std::vector<double>& ys) {
      Ext e;
      for (size_t i = 0; i < xs.size(); ++i) {
        if (xs[i] < lo || xs[i] > hi) continue;
        auto& w = e.try_emplace(col(xs[i]), ys[i], ys[i]).first->second;
        w.first = std::min(w.first, ys[i]);
        w.second = std::max(w.second, ys[i]);
      }
      return e;
    };
    std::vector<double> dx, dy;
    for (const auto& p : drawn) {
      dx.push_back(p.key);
      dy.push_back(p.value);
    }
    Ext want = extremes(x, y), got = extremes(dx, dy);
    size_t in_view = 0;
    for (double k : dx) in_view += k >= lo && k <= hi;
    EXPECT_LE(in_view, static_cast<size_t>(4 * px)) << lo;
    // A summary bucket may straddle two columns, so a value may be drawn one pixel beside its
    // own column, never further, and nothing that is not in the data is drawn.
    auto span = [](const Ext& e, long c) {
      std::pair<double, double> r{1e300, -1e300};
      for (long k = c - 1; k <= c + 1; ++k) {
        auto it = e.find(k);
        if (it == e.end()) continue;
        r.first = std::min(r.first, it->second.first);
        r.second = std::max(r.second, it->second.second);
      }
      return r;
    };
    for (const auto& [c, w] : want) {
      auto g = span(got, c);
      EXPECT_LE(g.first, w.first) << lo << " column " << c;
      EXPECT_GE(g.second, w.second) << lo << " column " << c;
    }
    for (const auto& [c, g] : got) {
      auto w = span(want, c);
      EXPECT_GE(g.first, w.first) << lo << " column " << c;
      EXPECT_LE(g.second, w.second) << lo << " column " << c;
    }
    // Neighbours outside the view are kept so lines run to the edges.
    if (lo > 0) {
      EXPECT_LT(drawn.front().key, lo);
    }
    if (hi < 3999) {
      EXPECT_GT(drawn.back().key, hi);
    }
    for (size_t i = 1; i < drawn.size(); ++i) ASSERT_LE(drawn[i - 1].key, drawn[i].key);
  }
  auto whole = points(t.for_view(0, 4000, px));
  double top = -1e300;
  for (const auto& p : whole) top = std::max(top, p.value);
  EXPECT_EQ(top, 1e6);
}

namespace {

// A digital input as the archive holds it, loaded into a step series: weeks of days whose
// working hours have a short drop to 0 every half minute or so, quiet nights of hours, a
// forced record of the unchanged value at every midnight, and a break where a recording was
// damaged.
void archive_shaped(std::vector<double>& x, std::vector<double>& y) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> gap(20, 60), drop(5, 12);
  double v = 1;
  auto step = [&](double t, double nv) {
    if (!x.empty()) {
      x.push_back(t);
      y.push_back(y.back());
    }
    x.push_back(t);
    y.push_back(nv);
    v = nv;
  };
  const double day = 86400, t0 = 1796860800;
  for (int d = 0; d < 60; ++d) {
    double midnight = t0 + d * day;
    step(midnight, v);  // forced: the value as it stands
    for (double t = midnight + 6 * 3600; t < midnight + 18 * 3600; t += gap(rng)) {
      if (d == 30 && t > midnight + 12 * 3600) break;  // damaged here: the rest of the day lost
      step(t, 0);
      t += drop(rng);
      step(t, 1);
      if (rng() % 40 == 0) t += 3 * 3600;  // a long pause within the day
    }
    if (d == 30) {
      x.push_back(x.back());
      y.push_back(std::nan(""));
    }
  }
  x.push_back(t0 + 60 * day);
  y.push_back(y.back());
}

// The series' value just after t (sample-and-hold; at a step, the new value).
double held_after(const std::vector<double>& x, const std::vector<double>& y, double t) {
  auto it = std::upper_bound(x.begin(), x.end(), t);
  return y[static_cast<size_t>(it - x.begin()) - 1];
}

}  // namespace

TEST(LodTrace, AStepTraceStaysAStepAtEveryDetail) {
  std::vector<double> x, y;
  archive_shaped(x, y);
  LodTrace t(x, y, 400, 500);
  ASSERT_GT(t.levels(), 2u);  // the summaries are used
  const double t0 = x.front(), day = 86400;
  struct View {
    double lo, hi;
    int px;
  } views[] = {
      {t0, t0 + 60 * day, 400},
      {t0, t0 + 60 * day, 1800},
      {t0 + 3 * day, t0 + 10 * day, 700},
      {t0 + 30 * day, t0 + 31 * day, 400},
      {t0 + 5 * day, t0 + 6 * day, 900},
      {t0 + 5 * day + 7 * 3600, t0 + 5 * day + 9 * 3600, 300},
      {t0 + 29.9 * day, t0 + 31.1 * day, 500},
  };
  for (const auto& w : views) {
    SCOPED_TRACE(testing::Message() << "view " << (w.lo - t0) / day << " to " << (w.hi - t0) / day
                                    << " days at " << w.px << " px");
    auto drawn = points(t.for_view(w.lo, w.hi, w.px));
    const double scale = w.px / (w.hi - w.lo);
    int slanted = 0;
    for (size_t i = 1; i < drawn.size(); ++i) {
      const auto &p = drawn[i - 1], &q = drawn[i];
      if (std::isnan(p.value) || std::isnan(q.value)) continue;  // no line is drawn
      // Within one pixel column any line is a vertical one; wider, it must be level and the
      // series must hold its value all along it.
      if ((q.key - p.key) * scale < 1) continue;
      double mid = held_after(x, y, p.key) * 400 + 500;
      if (p.value != q.value || mid != p.value) {
        if (++slanted <= 3)
          ADD_FAILURE() << "a line across " << (q.key - p.key) << " s from " << p.value << " to "
                        << q.value << " where the series holds " << mid;
      }
    }
    EXPECT_EQ(slanted, 0);
  }
}

TEST(LodTrace, EveryColumnKeepsItsFirstAndLastPoint) {
  // Bursts of steps between long pauses: columns of very different lengths, so a column's end
  // is rarely where the last one's length puts it.
  std::mt19937 rng(3);
  std::exponential_distribution<double> quick(50), pause(0.01);
  std::vector<double> x, y;
  double t = 1e9;
  for (int i = 0; i < 300000; ++i) {
    t += i % 5000 < 4000 ? quick(rng) : pause(rng);
    x.push_back(t);
    y.push_back(static_cast<double>(rng() % 1000));
  }
  LodTrace trace(x, y, 1, 0);
  const double lo0 = x.front(), span = x.back() - x.front();
  for (auto [lo, hi, px] : {std::tuple{lo0, lo0 + span, 1600},
                            {lo0 + span / 3, lo0 + span / 2, 800},
                            {lo0 + 0.1 * span, lo0 + 0.101 * span, 300}}) {
    SCOPED_TRACE(testing::Message() << "view " << lo << " to " << hi << " at " << px);
    auto drawn = points(trace.for_view(lo, hi, px));
    std::set<std::pair<double, double>> got;
    for (const auto& p : drawn) got.insert({p.key, p.value});
    const double scale = px / (hi - lo);
    auto col = [&](double key) { return std::min(std::floor((key - lo) * scale), px - 1.0); };
    int missing = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i] < lo || x[i] > hi) continue;
      bool first = i == 0 || x[i - 1] < lo || col(x[i - 1]) != col(x[i]);
      bool last = i + 1 == x.size() || x[i + 1] > hi || col(x[i + 1]) != col(x[i]);
      if ((first || last) && !got.count({x[i], y[i]}) && ++missing <= 3)
        ADD_FAILURE() << "point " << i << " at column " << col(x[i]) << " is not drawn";
    }
    EXPECT_EQ(missing, 0);
  }
}

TEST(LodTrace, KeepsNoCopyOfTheSeries) {
  std::vector<double> x(1 << 20), y(1 << 20);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<double>(i);
    y[i] = static_cast<double>(i % 977);
  }
  LodTrace t(x, y, 1, 0);
  t.for_view(0, static_cast<double>(x.size()), 1600);
  // The summaries and one view's points, not another 16 bytes a point.
  EXPECT_LT(t.bytes(), x.size() * 4);
}
