#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "analysis/dosings.h"
#include "analysis/health.h"

namespace tracelens::dosings {

namespace {

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return health::percentile(v, 50);
}

// The local day `days` - 1 days before "YYYY-MM-DD", by the calendar.
std::string days_before(const std::string& day, int days) {
  using namespace std::chrono;
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(day.c_str(), "%d-%u-%u", &y, &m, &d);
  year_month_day first{sys_days(year_month_day(year(y), month(m), std::chrono::day(d))) -
                       std::chrono::days(days - 1)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(first.year()),
                     static_cast<unsigned>(first.month()), static_cast<unsigned>(first.day()));
}

}  // namespace

std::vector<Trend> trends(const std::vector<Dosing>& ds, size_t feeders, int days) {
  struct Day {
    std::vector<double> in_flight, flow;
  };
  std::map<size_t, std::map<std::string, Day>> by_feeder;
  for (const auto& d : ds) {
    if (d.feeder >= feeders) continue;
    Day& day = by_feeder[d.feeder][period_of(d.t, false)];
    // A dosing the next event cut short was weighed before the scale settled: its in-flight
    // says nothing of the gate.
    if (!d.interrupted && d.dosed && d.in_flight) day.in_flight.push_back(*d.in_flight);
    if (d.flow) day.flow.push_back(*d.flow);
  }
  std::string oldest;
  if (days > 0) {
    std::string newest;
    for (const auto& [f, ds_of] : by_feeder)
      if (!ds_of.empty()) newest = std::max(newest, ds_of.rbegin()->first);
    if (!newest.empty()) oldest = days_before(newest, days);
  }
  std::vector<Trend> out;
  for (const auto& [f, ds_of] : by_feeder) {
    Trend t;
    t.feeder = f;
    // The in-flight values of the days that have any, day by day: what the growth pools.
    std::vector<const std::vector<double>*> weighed;
    for (auto it = ds_of.lower_bound(oldest); it != ds_of.end(); ++it) {
      t.days.push_back(it->first);
      t.in_flight.push_back(median(it->second.in_flight));
      t.flow.push_back(median(it->second.flow));
      if (!it->second.in_flight.empty()) weighed.push_back(&it->second.in_flight);
    }
    if (t.days.empty()) continue;
    auto pooled = [&](size_t from, size_t to) {
      std::vector<double> v;
      for (size_t i = from; i < to; ++i) v.insert(v.end(), weighed[i]->begin(), weighed[i]->end());
      return median(std::move(v));
    };
    auto early = pooled(0, std::min<size_t>(14, weighed.size()));
    auto recent = pooled(weighed.size() > 7 ? weighed.size() - 7 : 0, weighed.size());
    // A difference, not a ratio: the medians of a well-set gate lie near 0.
    if (early && recent) t.growth = *recent - *early;
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const Trend& a, const Trend& b) {
    if (a.growth && b.growth) return *a.growth > *b.growth;
    return a.growth.has_value() && !b.growth.has_value();
  });
  return out;
}

}  // namespace tracelens::dosings
