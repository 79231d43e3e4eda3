/*
 * Checks how values are written as text, read back and stored. Floats go through float_repr, whose
 * spelling to_json and repr build on, so the tests compare exact strings: a changed digit, space
 * or key order makes them fail. Parsing is tested together with writing, because integers, floats
 * and nulls must keep their kind on the way through. The map tests cover the insertion order that
 * the text form depends on, both for single sets and for filling through MapFiller.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/core/value.h"

using namespace koralib;

// The shortest digits that read back to the same double are expected, with ".0" added to whole
// numbers. Exponents begin at 1e16 upwards and below 0.0001: 1e15 is written out in full, 1e-05 is
// not. Negative zero keeps its sign.
TEST(FloatRepr, TableOfCases) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},           {1e-05, "1e-05"},   {1e16, "1e+16"},
      {0.0001, "0.0001"}, {1250.0, "1250.0"},     {2.0, "2.0"},       {-0.0, "-0.0"},
      {0.0, "0.0"},       {1e15, "1000000000000000.0"},               {123.456, "123.456"},
      {1.5e-05, "1.5e-05"}, {-2.5e20, "-2.5e+20"}, {1e100, "1e+100"}, {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"}, {1234567.125, "1234567.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.in), c.out) << c.out;
  EXPECT_EQ(float_repr(std::nan("")), "NaN");
  EXPECT_EQ(float_repr(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(Json, LineFormKeepsOrderSpacingAndKinds) {
  Map rec{{"type", "value_float"}, {"k", "IORSH_AI_00"}, {"v", 1.0}, {"v_prev", Value()},
          {"t", 1600000000.25}, {"n", 3}, {"ok", true}, {"l", List{1, 2.5, "x"}}};
  EXPECT_EQ(to_json(rec),
            R"({"type": "value_float", "k": "IORSH_AI_00", "v": 1.0, "v_prev": null, )"
            R"("t": 1600000000.25, "n": 3, "ok": true, "l": [1, 2.5, "x"]})");
  // A Gap prints just like an empty map, so the text alone cannot tell the two apart.
  EXPECT_EQ(to_json(Value(Gap{})), "{}");
  EXPECT_EQ(to_json(Value(Map{})), "{}");
}

TEST(Json, EscapesEverythingOutsideAscii) {
  EXPECT_EQ(to_json(Value("caf\xc3\xa9")), R"("caf\u00e9")");
  // The code point U+1F600 does not fit in four hex digits and is written as the surrogate pair
  // d83d and de00.
  EXPECT_EQ(to_json(Value("\xf0\x9f\x98\x80")), R"("\ud83d\ude00")");  // outside the BMP
  EXPECT_EQ(to_json(Value("a\"b\\c\n\t\x01")), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(to_json(Value("\xff")), R"("\ufffd")");  // broken text never leaks out
}

TEST(Json, ParseKeepsIntegerFloatNull) {
  // The decimal point decides the kind: 1 becomes an integer and 1.0 a float, though both have the
  // same size.
  Value v = parse_json(R"({"a": 1, "b": 1.0, "c": null, "d": [true, "x"], "e": {"z": 1, "y": 2}})");
  const Map& m = v.as_map();
  EXPECT_TRUE(m.at("a").is_int());
  EXPECT_TRUE(m.at("b").is_float());
  EXPECT_TRUE(m.at("c").is_none());
  EXPECT_EQ(m.at("d"), Value(List{true, "x"}));
  EXPECT_EQ(to_json(m.at("e")), R"({"z": 1, "y": 2})");
  EXPECT_THROW(parse_json("{\"a\": "), FormatError);
}

TEST(Repr, BracketedFormForLogs) {
  EXPECT_EQ(repr(Value(List{"a", "b"})), "['a', 'b']");
  EXPECT_EQ(repr(Value(Map{{"IORSH_AI_00", 0.5}, {"x", 10}})), "{'IORSH_AI_00': 0.5, 'x': 10}");
  EXPECT_EQ(repr(Value(List{})), "[]");
  // Text holding a single quote switches to double quotes, so nothing needs escaping.
  EXPECT_EQ(repr(Value("it's")), "\"it's\"");
  EXPECT_EQ(repr(Value(List{Value(), true})), "[None, True]");
}

TEST(MapType, SetReplacesInPlaceAndKeepsOrder) {
  Map m;
  m.set("b", 1);
  m.set("a", 2);
  // A second set on "b" changes the value where it stands; the key does not move behind "a".
  m.set("b", 3);
  EXPECT_EQ(to_json(m), R"({"b": 3, "a": 2})");
  EXPECT_THROW(m.at("zz"), KeyError);
  EXPECT_TRUE(m.erase("b"));
  EXPECT_EQ(to_json(m), R"({"a": 2})");
}

// The readers fill maps through MapFiller: a repeated key keeps its first place and takes the
// later value, below and above the size where the filler starts hashing, also over a map
// that already holds members (a record's map refilled for the next one).
TEST(MapFiller, RepeatedKeyKeepsItsPlaceAndTakesTheLaterValue) {
  for (int n : {3, 16, 17, 200}) {
    // "pre" is in the map before the filler is created, so the filler must know about existing
    // members too, or the later "pre" would be added twice.
    Map m{{"pre", "x"}};
    MapFiller f(m);
    for (int i = 0; i < n; ++i) f.slot("k" + std::to_string(i)) = i;
    f.slot("pre") = "y";
    f.slot("k1") = -1;
    f.slot("k" + std::to_string(n - 1)) = -2;
    // Holds "pre" and n new keys; the three repeated slots must add nothing. For n = 3 that makes
    // 4 members.
    ASSERT_EQ(m.size(), static_cast<size_t>(n + 1)) << n;
    EXPECT_EQ(m.begin()->first, "pre");
    EXPECT_EQ(m.at("pre"), Value("y"));
    EXPECT_EQ((m.begin() + 2)->first, "k1");
    EXPECT_EQ(m.at("k1"), Value(-1));
    EXPECT_EQ(m.back().second, Value(-2)) << n;
    EXPECT_EQ(m.at("k0"), Value(0));
  }
  Map m{{"a", 1}, {"b", 2}, {"c", 3}};
  m.truncate(1);
  EXPECT_EQ(to_json(m), R"({"a": 1})");
  // A count above the size leaves the map as it is; it never grows.
  m.truncate(5);
  EXPECT_EQ(m.size(), 1u);
}

TEST(ValueKinds, IntegersAndFloatsNeverBlur) {
  // Equality compares the kind as well as the number. Code that accepts either kind has to use
  // as_number, since as_float refuses an integer.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_THROW(Value(1).as_float(), TypeError);
  EXPECT_EQ(Value(1).as_number(), 1.0);
  EXPECT_TRUE(Value(Gap{}).is_gap());
  EXPECT_FALSE(Value(Gap{}).is_map());
}

TEST(Json, ReadsBackWhatTheWritersWrite) {
  Value v = parse_json(R"({"a": NaN, "b": Infinity, "c": [-Infinity, 1]})");
  // NaN is unequal even to itself, so it cannot be checked by comparison.
  EXPECT_TRUE(std::isnan(v.as_map().at("a").as_float()));
  EXPECT_EQ(to_json(v), R"({"a": NaN, "b": Infinity, "c": [-Infinity, 1]})");
  // Only the exact spellings NaN, Infinity and -Infinity are read. Other letter case or short
  // forms, a trailing comma and extra text after a value are all format errors.
  for (const char* bad : {"{\"a\": nan}", "{\"a\": Inf}", "{\"a\": 1,}", "NaNx"})
    EXPECT_THROW(parse_json(bad), FormatError) << bad;
}
