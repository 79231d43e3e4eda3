// The find bar's logic over a load: the events of a condition, its errors, stepping and the
// name being completed.
#include <gtest/gtest.h>

#include "core/find_events.h"
#include "testutil.h"

using tracelens::LoadedSeries;

TEST(FindInLoad, EventsErrorsAndSymbolicNames) {
  LoadedSeries s;
  s.xdata["DO_1"] = {0, 10, 20};
  s.data["DO_1"] = {0, 1, 0};
  s.xdata["DI_1"] = {0, 15};
  s.data["DI_1"] = {1, 0};
  s.bounds = std::make_pair(std::optional<double>(0), std::optional<double>(30));
  koralib::Map structure{{"Bin1", koralib::Map{{"sig_open", "DO_1"}, {"sig_is_closed", "DI_1"}}}};
  auto r = tracelens::find_in_load("Bin1.sig_open & Bin1.sig_is_closed", s, structure, {});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].start, 10);
  EXPECT_EQ(r.events[0].end, 15);
  EXPECT_EQ(tracelens::events_summary(r.events), "1 event, 5.0 s in all");
  r = tracelens::find_in_load("DO_1 &", s, structure, {});
  EXPECT_EQ(r.column, 7u);
  r = tracelens::find_in_load("Bin1.sig_opn", s, structure, {});
  EXPECT_EQ(r.error.rfind("unknown signal Bin1.sig_opn; closest: Bin1.sig_open", 0), 0u);
  EXPECT_TRUE(tracelens::find_in_load("  ", s, structure, {}).error.empty());
}

TEST(StepEvent, FromCurrentOrFromTheViewsMiddle) {
  std::vector<tracelens::find::Event> es{{10, 12}, {20, 22}, {30, 32}};
  struct Case {
    std::optional<size_t> current;
    double middle;
    bool forward;
    std::optional<size_t> want;
  } cases[] = {
      {std::nullopt, 15, true, 1},
      {std::nullopt, 15, false, 0},
      {std::nullopt, 35, true, std::nullopt},
      {std::nullopt, 5, false, std::nullopt},
      {1, 0, true, 2},
      {2, 0, true, std::nullopt},
      {0, 0, false, std::nullopt},
      {2, 0, false, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tracelens::step_event(es, c.current, c.middle, c.forward), c.want)
        << c.middle << " " << c.forward;
}

TEST(NameAt, TheNameAroundTheCursor) {
  using P = std::pair<size_t, size_t>;
  EXPECT_EQ(tracelens::name_at("a & Bin1.sig_op", 15), P(4, 15));
  EXPECT_EQ(tracelens::name_at("a & Bin1.sig_op", 6), P(4, 15));
  EXPECT_EQ(tracelens::name_at("a & ", 4), P(4, 4));
  EXPECT_EQ(tracelens::name_at("x | \"odd na", 11), P(5, 11));
}

// The day an archive event is listed under and what a click on it loads, in local time: the
// days that daylight saving time shortens and lengthens included.
TEST(EventsByDay, LocalDaysAndTheLoadOfAClick) {
  testutil::ScopedTz tz("Europe/Prague");
  const double mar31 = 1711839600;  // 2024-03-31 00:00 CET, a day of 23 h
  const double oct27 = 1729980000;  // 2024-10-27 00:00 CEST, a day of 25 h
  struct Case {
    tracelens::find::Event e;
    const char* day;
    double since, till;
  };
  const std::vector<Case> cases = {
      {{mar31 + 3600, mar31 + 3700}, "2024-03-31", mar31 - 60, mar31 + 23 * 3600 + 60},
      {{oct27 + 24 * 3600, oct27 + 24 * 3600 + 10},
       "2024-10-27",
       oct27 - 60,
       oct27 + 25 * 3600 + 60},
      // Across midnight: under the day it starts on, the load stretched to its end.
      {{mar31 - 30, mar31 + 7200}, "2024-03-30", mar31 - 86400 - 60, mar31 + 7200 + 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    auto days = tracelens::events_by_day({c.e});
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].day, c.day);
    EXPECT_EQ(days[0].total, c.e.end - c.e.start);
    EXPECT_EQ(tracelens::event_day_load(c.e), std::make_pair(c.since, c.till));
  }
  // Two days, their events in order, each day's count and total.
  auto days = tracelens::events_by_day(
      {{mar31 - 7200, mar31 - 7000}, {mar31 - 30, mar31 + 30}, {mar31 + 60, mar31 + 90}});
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].events, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(days[0].total, 260);
  EXPECT_EQ(days[1].events, (std::vector<size_t>{2}));
}
