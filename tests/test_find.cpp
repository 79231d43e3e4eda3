// The condition language of find: its parser (precedence, names, numbers, the columns of its
// errors), the events over small step series computed by hand, and the names' resolution.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "analysis/find.h"
#include "koralib/core/error.h"

namespace find = tracelens::find;
using tracelens::StepSeries;

namespace {

// A NaN value marks a break in a series: from that point until the next one the signal has no
// value, so no condition that names it holds there.
const double NaN = std::nan("");

// Whether the condition holds where each named signal has the given constant value.
bool holds_with(const std::string& text, const std::map<std::string, double>& values) {
  // Each name gets a series of a single point at time 0, which keeps its value from then on.
  // Evaluating over 0 to 1 then yields one interval if the condition is true for these values and
  // none if it is false.
  find::Condition c = find::parse(text);
  std::vector<std::vector<double>> xs, ys;
  for (const auto& n : c.names()) {
    xs.push_back({0});
    // The map's at() throws for a name it lacks, so a name the parser read wrongly fails the test
    // instead of counting as 0.
    ys.push_back({values.at(n)});
  }
  // The series refer to the points in xs and ys, so they are made in a second loop, when neither
  // vector grows any more. Their order is that of c.names(), which is how the evaluation matches a
  // series to its name.
  std::vector<StepSeries> series;
  for (size_t i = 0; i < xs.size(); ++i) series.push_back({xs[i], ys[i]});
  return !find::intervals(c, series, 0, 1).empty();
}

// Series given as (time, value) points, kept alive for the StepSeries that refer to them.
struct Data {
  // The two vectors run in parallel: x[i] holds the times and y[i] the values of series i.
  std::vector<std::vector<double>> x, y;
  // Each call adds one series, so the calls must follow the order in which the condition first
  // mentions its names.
  void add(std::vector<std::pair<double, double>> points) {
    x.emplace_back();
    y.emplace_back();
    for (auto [t, v] : points) x.back().push_back(t), y.back().push_back(v);
  }
  // The result refers to x and y, so this object must outlive it, and add() must not run while it
  // is in use.
  std::vector<StepSeries> series() const {
    std::vector<StepSeries> out;
    for (size_t i = 0; i < x.size(); ++i) out.push_back({x[i], y[i]});
    return out;
  }
};

// The flags default to false, so a row such as {10, 12} stands for an event that ended within the
// data and was not shortened by a limit.
struct Ev {
  double start, end;
  bool open = false, cut = false;
};

void expect_events(const std::vector<find::Event>& got, const std::vector<Ev>& want) {
  // ASSERT_EQ leaves this helper at once when the counts differ, which keeps the loop from
  // indexing past the end of want. The calling test goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // The comparison is exact, without a tolerance, because the expected times are points of the
    // series or given limits, not results of arithmetic.
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].end, want[i].end);
    EXPECT_EQ(got[i].open, want[i].open);
    EXPECT_EQ(got[i].cut, want[i].cut);
  }
}

}  // namespace

TEST(Parse, PrecedenceAndParentheses) {
  struct Case {
    const char* text;
    // C++'s own operators give the expected truth. For "a | b & c" with a true and the others
    // false the result is true; grouping from left to right, as (a | b) & c, would give false.
    bool (*expect)(bool a, bool b, bool c);
  } cases[] = {
      {"a | b & c", [](bool a, bool b, bool c) { return a || (b && c); }},
      {"a & b | c", [](bool a, bool b, bool c) { return (a && b) || c; }},
      {"!a & b", [](bool a, bool b, bool) { return !a && b; }},
      {"!a | b & c", [](bool a, bool b, bool c) { return !a || (b && c); }},
      {"!(a | b) & c", [](bool a, bool b, bool c) { return !(a || b) && c; }},
      {"(a | b) & c", [](bool a, bool b, bool c) { return (a || b) && c; }},
      {"!!a&((b))|!c", [](bool a, bool b, bool c) { return (a && b) || !c; }},
      {" a\t|\tb  &c ", [](bool a, bool b, bool c) { return a || (b && c); }},
  };
  for (const auto& cs : cases) {
    // The three low bits of the counter are the truth values of a, b and c, so the eight rounds
    // cover the whole truth table.
    for (int bits = 0; bits < 8; ++bits) {
      bool a = bits & 1, b = bits & 2, c = bits & 4;
      SCOPED_TRACE(testing::Message() << cs.text << " a=" << a << " b=" << b << " c=" << c);
      // A true a is given as 3, not 1, since a bare name holds for a value other than 0.
      std::map<std::string, double> v{{"a", a ? 3 : 0}, {"b", b}, {"c", c}};
      EXPECT_EQ(holds_with(cs.text, v), cs.expect(a, b, c));
    }
  }
}

TEST(Parse, ComparisonsAndNumbers) {
  struct Case {
    const char* text;
    double value;
    // Among the rows, 1.5e3 reads as 1500, so 1501 is above it, and +3E-1 reads as 0.3, so 0.25 is
    // below it. A bare x holds for -0.5 too, because it tests for nonzero and not for positive.
    bool holds;
  } cases[] = {
      {"x > 1500", 1500, false}, {"x >= 1500", 1500, true}, {"x < 2", 1.5, true},
      {"x <= 1.5", 1.5, true},   {"x == 1.", 1, true},      {"x != 1", 1, false},
      {"x > 1.5e3", 1501, true}, {"x<-2", -3, true},        {"x >= .5", 0.5, true},
      {"x < +3E-1", 0.25, true}, {"!x > 0", 1, false},      {"x == 0", 0, true},
      {"x", -0.5, true},         {"x", 0, false},           {"!x", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(holds_with(c.text, {{"x", c.value}}), c.holds);
  }
}

TEST(Parse, NamesAsWrittenOnceEach) {
  find::Condition c = find::parse(
      "\"odd name (1)\" & Mixer1.sigs_is_open.1 > 2 | \"odd name (1)\" & IORSH_AI_00_recalc"
      " | WaterBin1.sig_open");
  // Names come in the order of first mention, without their quotes, and a repeated one is listed
  // once. In "Mixer1.sigs_is_open.1 > 2" the 1 belongs to the name and the 2 is the number
  // compared with.
  EXPECT_EQ(c.names(), (std::vector<std::string>{"odd name (1)", "Mixer1.sigs_is_open.1",
                                                 "IORSH_AI_00_recalc", "WaterBin1.sig_open"}));
}

TEST(Parse, ErrorColumns) {
  const std::string operand = "a signal name, \"!\" or \"(\"";
  struct Case {
    const char* text;
    // Columns count from 1, and an error at the end of the text points one past its last
    // character: "a &" has three characters and fails at 4. In "a > 1.2.3" the number ends after
    // 1.2, so the second dot, at 8, is the error.
    size_t column;
    std::string expected;
  } cases[] = {
      {"", 1, operand},
      {"   ", 4, operand},
      {"a &", 4, operand},
      {"a & | b", 5, operand},
      {"3 > a", 1, operand},
      {"(a | b", 7, "a comparison, \"&\", \"|\" or \")\""},
      {"(a > 1", 7, "\"&\", \"|\" or \")\""},
      {"a b", 3, "a comparison, \"&\", \"|\" or the end"},
      {"a & b)", 6, "a comparison, \"&\", \"|\" or the end"},
      {"a > 1.2.3", 8, "\"&\", \"|\" or the end"},
      {"a > ", 5, "a number"},
      {"a > b", 5, "a number"},
      {"a > -x", 6, "a digit"},
      {"a > 1e", 7, "a digit"},
      {"a = 1", 4, "\"=\""},
      {"\"abc", 5, "\"\\\"\" (the end of the quoted name)"},
      {"a & \"\"", 6, "a name inside the quotes"},
      {"Node.", 6, "a field name"},
      {"Node.field.x", 12, "an entry number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      find::parse(c.text);
      // Reached when parse accepts the text. The failure is recorded without a throw, so the
      // remaining cases still run.
      ADD_FAILURE() << "parsed";
    } catch (const find::SyntaxError& e) {
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(e.expected(), c.expected);
      EXPECT_EQ(std::string(e.what()),
                "column " + std::to_string(c.column) + ": expected " + c.expected);
    }
  }
}

TEST(Events, ByHand) {
  // a: raw intervals [10, 12), [13, 14), [30, 31), then on from 35 to the end of the data.
  Data a;
  a.add({{0, 0}, {10, 1}, {12, 0}, {13, 1}, {14, 0}, {30, 1}, {31, 0}, {35, 1}});
  find::Condition c = find::parse("a");
  struct Case {
    const char* what;
    // The braces give min, join, from and to in that order. A gap is joined when it is shorter
    // than join: the gap from 12 to 13 closes with 2 but stays with 1. A limit of 36 shortens the
    // last event, which still holds there and so is both open and cut.
    find::Options options;
    std::vector<Ev> want;
  } cases[] = {
      {"plain", {}, {{10, 12}, {13, 14}, {30, 31}, {35, 40, true}}},
      // Joined first, then measured: min before the join would drop [10, 12) and [13, 14).
      {"join then min", {3, 2}, {{10, 14}, {35, 40, true}}},
      {"join not reaching", {0, 1}, {{10, 12}, {13, 14}, {30, 31}, {35, 40, true}}},
      {"cut", {0, 0, 11, 36}, {{11, 12, false, true}, {13, 14}, {30, 31}, {35, 36, true, true}}},
      // Cut before the minimum: [35, 35.5) is too short once cut.
      {"cut then min", {0.9, 0, 11, 35.5}, {{11, 12, false, true}, {13, 14}, {30, 31}}},
      {"from only", {0, 0, 30.5, std::nullopt}, {{30.5, 31, false, true}, {35, 40, true}}},
      {"to at the end", {0, 0, std::nullopt, 40}, {{10, 12}, {13, 14}, {30, 31}, {35, 40, true}}},
      {"to before all", {0, 0, std::nullopt, 10}, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    expect_events(find::events(c, a.series(), 40, cs.options), cs.want);
  }
}

TEST(Events, JudgedOnlyWhereEverySignalHasAValue) {
  struct Case {
    const char* text;
    // One list of points for each name, in the order the names first appear in the text. In the
    // third NaN row b is 1 throughout, yet nothing holds from 5 to 9, because a has no value
    // there.
    std::vector<std::vector<std::pair<double, double>>> series;
    double end;
    std::vector<Ev> want;
  } cases[] = {
      // b starts late: nothing holds before its first point, `!` included.
      {"a | b", {{{0, 1}}, {{10, 0}}}, 20, {{10, 20, true}}},
      {"!b", {{{10, 0}, {15, 1}}}, 20, {{10, 15}}},
      {"a & !b", {{{0, 1}}, {{10, 0}, {12, 1}, {18, 0}}}, 20, {{10, 12}, {18, 20, true}}},
      // A break (NaN) until the series' next point.
      {"a", {{{0, 1}, {5, NaN}, {8, 1}, {12, 0}}}, 20, {{0, 5}, {8, 12}}},
      {"!a", {{{0, 0}, {5, NaN}, {8, 0}, {12, 1}}}, 20, {{0, 5}, {8, 12}}},
      {"a | b", {{{0, 1}, {5, NaN}, {9, 1}}, {{0, 1}}}, 20, {{0, 5}, {9, 20, true}}},
      // Ending exactly at the end of the data is no open event.
      {"a", {{{5, 1}, {20, 0}}}, 20, {{5, 20}}},
      // Several points at one time: the last is the value there.
      {"a", {{{0, 0}, {10, 1}, {10, 0}, {15, 1}}}, 20, {{15, 20, true}}},
      // Two series changing at the same time: no event between their changes.
      {"a & !b", {{{0, 0}, {10, 1}}, {{0, 0}, {10, 1}}}, 20, {}},
      {"a > 1500 & b",
       {{{0, 1000}, {4, 1600}, {9, 1400}}, {{0, 1}, {6, 0}, {7, 1}}},
       20,
       {{4, 6}, {7, 9}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.text);
    // The points live in a named object for the whole case, since the series passed to events()
    // refer to them.
    Data d;
    for (const auto& s : cs.series) d.add(s);
    expect_events(find::events(find::parse(cs.text), d.series(), cs.end, {}), cs.want);
  }
}

TEST(Intervals, BetweenLoAndHi) {
  Data a;
  // The signal is on over [10, 12) and [13, 20). Between 11 and 15 the first interval starts at 11
  // without being marked as cut. Between 12 and 13 the signal is off, and the neighbours that
  // touch those limits leave no empty intervals.
  a.add({{0, 0}, {10, 1}, {12, 0}, {13, 1}, {20, 0}});
  find::Condition c = find::parse("a");
  // Held at lo: starts at lo; held at hi: ends there and is marked as still holding.
  expect_events(find::intervals(c, a.series(), 11, 15), {{11, 12}, {13, 15, true}});
  expect_events(find::intervals(c, a.series(), 12, 13), {});
}

// The second argument of finish is the end of the data. The open flag it returns depends on that:
// an interval marked as held to 5 loses the mark when the data goes on to 8.
TEST(Finish, TouchingIntervalsAreOneEvent) {
  // Two files' intervals meeting at the boundary: one event, open at the end.
  expect_events(find::finish({{0, 5}, {5, 8, true}}, 8, {}), {{0, 8, true}});
  // Held to the end of an interval that is not the end of the data: not open.
  expect_events(find::finish({{0, 5, true}}, 8, {}), {{0, 5}});
}

TEST(Resolve, RawAndSymbolicNames) {
  koralib::Map structure{
      {"Mixer1", koralib::Map{{"sig_open", "DO_2"},
                              {"sigs_is_open", koralib::List{"DI_17", "DI_2"}},
                              {"sig_pc", nullptr},
                              {"sig_gone", "DO_99"}}},
      {"WaterBin1", koralib::Map{{"sig_open", "DO_10"}, {"sig_is_closed", "DI_7"}}},
      {"Scale1", koralib::Map{{"sig", "AI_00"}, {"coefficient", 0.5}}},
  };
  // DO_99 is not in this set, so Mixer1.sig_gone fails to resolve although the structure has the
  // field.
  std::set<std::string> raw{"DO_2", "DI_17", "DI_2", "DO_10", "DI_7", "AI_00", "AI_00_recalc"};
  struct Case {
    const char* name;
    const char* raw;
  } ok[] = {
      {"DO_2", "DO_2"},
      {"AI_00_recalc", "AI_00_recalc"},
      {"Mixer1.sig_open", "DO_2"},
      {"Mixer1.sigs_is_open.0", "DI_17"},
      {"Mixer1.sigs_is_open.1", "DI_2"},
      {"WaterBin1.sig_is_closed", "DI_7"},
      {"Scale1.sig", "AI_00"},
  };
  for (const auto& c : ok) EXPECT_EQ(find::resolve(c.name, structure, raw), c.raw) << c.name;

  struct Bad {
    const char* name;
    // The start of the message, up to the first suggestion or just before it; the rest of the
    // suggestions are left unchecked.
    const char* message;
  } bad[] = {
      {"Mixer1.sig_opn", "unknown signal Mixer1.sig_opn; closest: Mixer1.sig_open, "},
      {"DO_3", "unknown signal DO_3; closest: DO_2, "},
      {"Mixer1.sig_pc", "unknown signal Mixer1.sig_pc; closest: "},
      {"Mixer1.sigs_is_open.2", "unknown signal Mixer1.sigs_is_open.2; closest: "},
      {"Mixer1.sig_gone", "unknown signal Mixer1.sig_gone; closest: "},  // in no recording
      {"Mixer1.coefficient", "unknown signal Mixer1.coefficient; closest: "},
  };
  for (const auto& c : bad) {
    try {
      find::resolve(c.name, structure, raw);
      ADD_FAILURE() << c.name;
    } catch (const koralib::KeyError& e) {
      // rfind with position 0 can match at the very beginning alone, which makes this a test for a
      // prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // With nothing to suggest, an unknown name still ends in the same exception.
  EXPECT_THROW(find::resolve("x", {}, {}), koralib::KeyError);

  auto sym = find::symbolic_names(structure, raw);
  // Pairs come sorted by symbolic name, so Scale1 precedes WaterBin1 although the structure above
  // lists it later. Each list entry has its own pair, while the null field, the number and the
  // signal in no recording have none.
  std::vector<std::pair<std::string, std::string>> want{
      {"Mixer1.sig_open", "DO_2"},         {"Mixer1.sigs_is_open.0", "DI_17"},
      {"Mixer1.sigs_is_open.1", "DI_2"},   {"Scale1.sig", "AI_00"},
      {"WaterBin1.sig_is_closed", "DI_7"}, {"WaterBin1.sig_open", "DO_10"}};
  EXPECT_EQ(sym, want);
}
