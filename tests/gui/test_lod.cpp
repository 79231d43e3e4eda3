// The level-of-detail layer must draw the same picture at pixel resolution: every pixel
// column keeps its lowest and highest value, in order, and short series are drawn as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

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
