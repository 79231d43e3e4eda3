// What the plot decides without a widget: the cursor readout and the time axis' ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "core/plot_logic.h"
#include "koralib/core/error.h"
#include "testutil.h"

using testutil::ScopedTz;

namespace {

}  // namespace

// The printed interval has to agree with the two times printed beside it, so it is the difference
// of the rounded times, not a rounding of the exact difference.
TEST(CursorText, IntervalIsTheDifferenceOfTheShownTimes) {
  ScopedTz utc("UTC");
  // Both times round up to the shown millisecond; the exact interval (4358.6249 s) would be cut
  // to .624 while the shown times differ by .625.
  double t1 = 1700000000.3164;
  tracelens::CursorReadout r{t1, t1 + 4358.6249, 0, 0};
  std::string text = tracelens::cursor_text(r);
  // Both values are set, so the text has a second line for them; only the time line, up to the
  // newline, is compared.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "2023-11-14 22:13:20.316 - 2023-11-14 23:25:58.941 (+1:12:38.625) f=0.229mHz");
  // Rounding across a whole second and a whole hour.
  tracelens::CursorReadout r2{1699999999.9996, 1700003599.9994, 0, 0};
  text = tracelens::cursor_text(r2);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "2023-11-14 22:13:20.000 - 2023-11-14 23:13:19.999 (+0:59:59.999) f=0.278mHz");
}

TEST(CursorText, ASlowFrequencyKeepsThreeSignificantDigits) {
  ScopedTz utc("UTC");
  const double a = 1700000000.0;
  struct Case {
    // Seconds between the cursors; the frequency is the reciprocal. The unit steps down once the
    // number would fall below 0.1: 10 s still reads 0.100Hz while 20 s reads 50.000mHz, and 10001
    // s is just past the limit for mHz. An interval of 0 reads 0.000Hz instead of dividing by
    // zero.
    double interval;
    const char* f;
  } cases[] = {
      {0, "f=0.000Hz"},
      {0.5, "f=2.000Hz"},
      {2.5, "f=0.400Hz"},
      {10, "f=0.100Hz"},
      {20, "f=50.000mHz"},
      {1020, "f=0.980mHz"},
      {10000, "f=0.100mHz"},
      {10001, "f=99.990\u00b5Hz"},
      {86400, "f=11.574\u00b5Hz"},
      {30 * 86400, "f=0.386\u00b5Hz"},
  };
  for (const auto& c : cases) {
    // Without values there is neither a second line nor a rate, so the frequency is the last word
    // of the text.
    std::string text = tracelens::cursor_text({a, a + c.interval, std::nullopt, std::nullopt});
    EXPECT_EQ(text.substr(text.rfind(' ') + 1), c.f) << c.interval;
  }
}

namespace {

// Drops the 11 characters of "YYYY-MM-DD ". In what is left, substr(2) starts at the minutes'
// colon and substr(5) at the seconds' colon, which the tick tests rely on. The result follows the
// time zone in force at the call.
std::string local_hms(double t) {
  std::string s = tracelens::local_time_text(t);
  return s.substr(11);
}

// Neighbouring ticks are at least `spacing` apart and at least `n` fall in the range.
void expect_spaced(const std::vector<double>& ticks, double lo, double hi, double spacing,
                   size_t n) {
  EXPECT_GE(ticks.size(), n);
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i], lo);
    EXPECT_LE(ticks[i], hi);
    // The first tick has no neighbour before it. As the spacing is positive, this check also
    // demands ascending ticks without duplicates.
    if (i) {
      EXPECT_GE(ticks[i] - ticks[i - 1], spacing);
    }
  }
}

}  // namespace

TEST(TimeTicks, RoundLocalStepsForSpansFromASecondToAMonth) {
  ScopedTz prague("Europe/Prague");
  struct Case {
    double span;
    const char* step_unit;  // what every tick's local time is a whole multiple of
  };
  // A plot that takes seven and a half labels side by side: three always show.
  const Case cases[] = {{1.3, ""},       {10, ""},       {65, ""},       {25 * 60, "min"},
                        {3600, "min"},   {6 * 3600, "h"}, {86400, "h"},   {3 * 86400, "h"},
                        {7 * 86400, "d"}, {31 * 86400, "d"}};
  // This start lies 23.456 s past a minute, so ticks counted from the start of the range instead
  // of from round local times would fail the checks below.
  double lo = 1718000123.456;  // summer time
  for (const auto& c : cases) {
    // An hour gives 480 s, too wide for ticks every 5 minutes; seven days give 22.4 h, which still
    // lets a tick fall on each midnight.
    double spacing = c.span / 7.5;
    auto ticks = tracelens::time_ticks(lo, lo + c.span, spacing);
    SCOPED_TRACE(c.span);
    expect_spaced(ticks, lo, lo + c.span, spacing, 3);
    // An empty step_unit matches none of the branches: the shortest spans are checked for range,
    // spacing and count only.
    for (double t : ticks) {
      std::string hms = local_hms(t);
      if (std::string(c.step_unit) == "min") {
        EXPECT_EQ(hms.substr(5), ":00.000") << hms;
      }
      if (std::string(c.step_unit) == "h") {
        EXPECT_EQ(hms.substr(2), ":00:00.000") << hms;
      }
      if (std::string(c.step_unit) == "d") {
        EXPECT_EQ(hms, "00:00:00.000") << hms;
      }
    }
  }
}

TEST(TimeTicks, AcrossDaylightSavingChangesAndHalfHourZones) {
  {
    ScopedTz prague("Europe/Prague");
    // 2024-10-27: 03:00 summer time falls back to 02:00; the day has 25 hours.
    double lo = 1729980000;  // 2024-10-27 00:00 CEST
    // Because of the extra hour, lo + 86400 is 23:00 on the same date, not the next midnight.
    for (double span : {6 * 3600.0, 86400.0, 3 * 86400.0}) {
      SCOPED_TRACE(span);
      double spacing = span / 7.5;
      auto ticks = tracelens::time_ticks(lo - 1800, lo + span, spacing);
      expect_spaced(ticks, lo - 1800, lo + span, spacing, 3);
      for (double t : ticks) EXPECT_EQ(local_hms(t).substr(2), ":00:00.000") << local_hms(t);
    }
    // 2024-03-31: 02:00 springs to 03:00.
    double spring = 1711843200;  // 2024-03-31 01:00 CET
    // The window runs from 00:00 CET to 06:00 CEST: six hours on the clock but five in real time.
    // Ticks for the skipped 02:00 and for 03:00 that landed on one instant would break the
    // spacing.
    auto ticks = tracelens::time_ticks(spring - 3600, spring + 4 * 3600, 3000);
    expect_spaced(ticks, spring - 3600, spring + 4 * 3600, 3000, 3);
    for (double t : ticks) EXPECT_EQ(local_hms(t).substr(2), ":00:00.000") << local_hms(t);
  }
  {
    ScopedTz kolkata("Asia/Kolkata");  // UTC+5:30: hour ticks fall at :30 UTC
    // 11:43:20 local time. Ticks on whole UTC hours would read :30 here and fail; the first full
    // local hour is 12:00, 06:30 UTC.
    double lo = 1718000000;
    auto ticks = tracelens::time_ticks(lo, lo + 6 * 3600, 3600);
    expect_spaced(ticks, lo, lo + 6 * 3600, 3600, 3);
    for (double t : ticks) EXPECT_EQ(local_hms(t).substr(2), ":00:00.000") << local_hms(t);
  }
}

TEST(TimeTicks, DegenerateRanges) {
  EXPECT_TRUE(tracelens::time_ticks(5, 5, 1).empty());
  EXPECT_TRUE(tracelens::time_ticks(5, 4, 1).empty());
  EXPECT_TRUE(tracelens::time_ticks(0, INFINITY, 1).empty());
  // A plot narrower than one label still gets at most one tick.
  EXPECT_LE(tracelens::time_ticks(1718000000, 1718000001, 5).size(), 1u);
}

TEST(PlotLogic, DigitalNamesLanesAndReadout) {
  // MEMSH_M_F10 is digital and MEMSH_M_X is not, so the prefix they share cannot decide it.
  for (const char* d : {"IORSH_DI_001", "IORSH_DO_002", "MEMSH_M_F10"})
    EXPECT_TRUE(tracelens::is_digital(d)) << d;
  for (const char* a : {"IORSH_AI_00", "IORSH_AI_00_recalc", "MEMSH_M_X"})
    EXPECT_FALSE(tracelens::is_digital(a)) << a;
  EXPECT_EQ(tracelens::find_lowest_unused_number({}), 0);
  EXPECT_EQ(tracelens::find_lowest_unused_number({0, 1, 3}), 2);
  std::set<int> all;
  // With 0 to 999 all taken the search gives up and returns nothing, rather than going on to 1000.
  for (int i = 0; i < 1000; ++i) all.insert(i);
  EXPECT_EQ(tracelens::find_lowest_unused_number(all), std::nullopt);
  EXPECT_EQ(tracelens::color_pool_colors().size(), 59u);
  // Index 58 is the last of the 59, so a colour added or removed ahead of it shows up here.
  EXPECT_EQ(tracelens::color_pool_colors()[58], "#E85EBE");
}

TEST(PlotLogic, CursorReadoutText) {
  // tzset must follow each change of TZ, since the C library may otherwise go on using the zone it
  // read before.
  setenv("TZ", "UTC", 1);
  tzset();
  // The first cursor is the later one, yet the text puts the earlier time and the lower value
  // first. Figures in angle brackets are value * 0.5 + 10: 30 gives 25 and 10 gives 15.
  // Differences take the factor but not the offset, so 20 gives 10, and over 2.5 s the rates are 8
  // and 4.
  tracelens::CursorReadout r{1700000002.5, 1700000000.0, 30, 10, 0.5, 10};
  EXPECT_EQ(tracelens::cursor_text(r),
            "2023-11-14 22:13:20.000 - 2023-11-14 22:13:22.500 (+0:00:02.500) f=0.400Hz\n"
            "10.000<15.000> - 30.000<25.000> (+20.000<10.000>) rate=8.000<4.000>/s");
  // With equal times and values, plain division would give infinity for the frequency and NaN for
  // the rate; both must read zero.
  tracelens::CursorReadout same{5, 5, 1, 1};
  EXPECT_NE(tracelens::cursor_text(same).find("f=0.000Hz"), std::string::npos);
  EXPECT_NE(tracelens::cursor_text(same).find("rate=0.000<0.000>/s"), std::string::npos);
  setenv("TZ", "Europe/Prague", 1);
  tzset();
  EXPECT_EQ(tracelens::local_time_text(1700000000.0), "2023-11-14 23:13:20.000");
  unsetenv("TZ");
  tzset();
}

// Times and values form separate lines, and the newline appears only when both lines exist. A
// difference needs both ends of its own line; the rate needs all four fields, so two values with a
// single time show a difference but no rate.
TEST(CursorText, ACursorThatIsNotPlacedTakesNoPart) {
  ScopedTz utc("UTC");
  const double a = 1700000000.0, b = 1700000002.5;
  struct Case {
    std::optional<double> t1, t2, v1, v2;
    const char* text;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, b, std::nullopt, std::nullopt, "2023-11-14 22:13:22.500"},
      {a, std::nullopt, std::nullopt, std::nullopt, "2023-11-14 22:13:20.000"},
      {a, b, std::nullopt, std::nullopt,
       "2023-11-14 22:13:20.000 - 2023-11-14 22:13:22.500 (+0:00:02.500) f=0.400Hz"},
      {std::nullopt, std::nullopt, std::nullopt, 30.0, "30.000<25.000>"},
      {std::nullopt, b, 30.0, 10.0,
       "2023-11-14 22:13:22.500\n10.000<15.000> - 30.000<25.000> (+20.000<10.000>)"},
      {a, b, 10.0, std::nullopt,
       "2023-11-14 22:13:20.000 - 2023-11-14 22:13:22.500 (+0:00:02.500) f=0.400Hz\n"
       "10.000<15.000>"},
      {a, b, 30.0, 10.0,
       "2023-11-14 22:13:20.000 - 2023-11-14 22:13:22.500 (+0:00:02.500) f=0.400Hz\n"
       "10.000<15.000> - 30.000<25.000> (+20.000<10.000>) rate=8.000<4.000>/s"},
  };
  for (const auto& c : cases) {
    tracelens::CursorReadout r{c.t1, c.t2, c.v1, c.v2, 0.5, 10};
    EXPECT_EQ(tracelens::cursor_text(r), c.text);
  }
}

TEST(PlotLogic, EveryPoolColourStandsOutFromTheBackground) {
  const auto& pool = tracelens::color_pool_colors();
  ASSERT_EQ(pool.size(), 59u);
  // Darkening must not turn two pool entries into the same colour.
  EXPECT_EQ(std::set<std::string>(pool.begin(), pool.end()).size(), 59u);
  for (const auto& c : pool) EXPECT_GE(tracelens::contrast_ratio(c, "#FFFFFF"), 2.0) << c;
  // The hue of "#RRGGBB" in degrees.
  auto hue = [](const std::string& c) {
    double r = std::stoi(c.substr(1, 2), nullptr, 16), g = std::stoi(c.substr(3, 2), nullptr, 16),
           b = std::stoi(c.substr(5, 2), nullptr, 16);
    double hi = std::max({r, g, b}), d = hi - std::min({r, g, b});
    // A grey has no hue; returning here also avoids dividing by zero.
    if (d == 0) return 0.0;
    // With red highest and blue above green the quotient is negative, which the + 360 below
    // corrects: #FF0080 gives about -30 and ends near 330.
    double h = hi == r ? std::fmod((g - b) / d, 6) : hi == g ? (b - r) / d + 2 : (r - g) / d + 4;
    return std::fmod(h * 60 + 360, 360);
  };
  // Colours that stand out keep their place; faint ones are darkened in their own hue, no
  // further than needed.
  struct Case {
    size_t at;
    const char* was;
    bool faint;
  } cases[] = {{1, "#0000FF", false}, {5, "#FFDB66", true},  {11, "#FFEEE8", true},
               {13, "#90FB92", true}, {41, "#DEFF74", true}, {55, "#A5FFD2", true},
               {0, "#00FF00", true},  {58, "#E85EBE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.was);
    if (!c.faint) {
      EXPECT_EQ(pool[c.at], c.was);
      continue;
    }
    EXPECT_NE(pool[c.at], c.was);
    // Rounding channels to whole bytes shifts the hue a little, hence the tolerance. None of the
    // faint cases has a hue near 0 or 360, so a plain difference needs no wrap-around.
    EXPECT_NEAR(hue(pool[c.at]), hue(c.was), 2.0);
    // Together with the minimum of 2.0 checked for the whole pool, this holds a darkened colour to
    // a narrow band.
    EXPECT_LT(tracelens::contrast_ratio(pool[c.at], "#FFFFFF"), 2.1);
  }
  EXPECT_DOUBLE_EQ(tracelens::contrast_ratio("#000000", "#FFFFFF"), 21);
  EXPECT_DOUBLE_EQ(tracelens::contrast_ratio("#777777", "#777777"), 1);
  // Black already has enough contrast and comes back unchanged; white on white has to be darkened,
  // and having no hue it must turn grey.
  EXPECT_EQ(tracelens::readable_on("#000000", "#FFFFFF", 2), "#000000");
  const std::string grey = tracelens::readable_on("#FFFFFF", "#FFFFFF", 2);
  EXPECT_EQ(grey.substr(1, 2), grey.substr(3, 2));
  EXPECT_GE(tracelens::contrast_ratio(grey, "#FFFFFF"), 2.0);
  EXPECT_THROW(tracelens::contrast_ratio("white", "#FFFFFF"), koralib::ValueError);
}

TEST(NextChange, SkipsRepeatedValuesAndStopsAtTheEnds) {
  // Changes at 2 (0 -> 1) and 5 (1 -> 0); 3 and 4 repeat the value; NaN to NaN is no change.
  const std::vector<double> x{1, 2, 3, 4, 5, 6, 7};
  // The step from 0 to NaN at 6 counts as a change. NaN compares unequal to itself, so a bare !=
  // would wrongly report 7 as well.
  const std::vector<double> y{0, 1, 1, 1, 0, NAN, NAN};
  struct Case {
    // The search is strict on both sides: from 2 forward the answer is 5, not 2. It need not be a
    // sample, and the first point is never a change because nothing precedes it.
    double t;
    bool forward;
    std::optional<double> want;
  } cases[] = {
      {0, true, 2},  {2, true, 5},  {2.5, true, 5},  {5, true, 6},   {6, true, std::nullopt},
      {9, false, 6}, {6, false, 5}, {5, false, 2},   {2, false, std::nullopt},
      {1, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tracelens::next_change(x, y, c.t, c.forward), c.want) << c.t << " " << c.forward;
  EXPECT_EQ(tracelens::next_change({}, {}, 0, true), std::nullopt);
}

TEST(ParseLocalTime, DateTimesAndTimesOfDay) {
  testutil::ScopedTz tz("Europe/Prague");
  // 2026-12-15 10:00:00 local (UTC+1) as the reference.
  const double ref = 1797325200;
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"2026-12-15 10:00", ref},
      {"2026-12-15T10:00:30.25", ref + 30.25},
      {"  08:15:00 ", ref - 6300},
      {"2026-07-01 12:00:00", 1782900000},  // summer time, UTC+2
      {"10:00:60", std::nullopt},
      {"25:00", std::nullopt},
      {"2026-02-30 10:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"10:00 tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  // Out-of-range fields must be refused, not carried over as mktime would do, turning 30 February
  // into 2 March and 10:00:60 into 10:01:00. Surrounding blanks are accepted, trailing words are
  // not.
  for (const auto& c : cases) EXPECT_EQ(tracelens::parse_local_time(c.text, ref), c.want) << c.text;
}
