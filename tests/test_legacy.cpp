// The legacy binary format: record layouts, the writer pieces byte for byte, and the reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <ctime>

#include "koralib/core/error.h"
#include "koralib/signals/legacy.h"
#include "koralib/core/text.h"
#include "testutil.h"

using namespace koralib;
using namespace koralib::signals;
using testutil::TempDir;

using testutil::ScopedTz;

namespace {

// Takes each char as unsigned, so that a byte of 0x80 or more prints as two digits and not as a
// negative number. Every byte but the first adds three characters, so the first 8 characters cover
// three bytes.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// Takes ints so that bytes above 127 can stand in a braced list without a narrowing error, and so
// that zero bytes count like others, where a plain C literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

using testutil::Outcome;

// Goes through a real file, so the tests cover opening and reading as well as decoding. A failure
// comes back as text in the outcome's error, next to the items read before it.
Outcome read_bytes(const TempDir& dir, const std::string& data, Time since = std::nullopt,
                   Time till = std::nullopt) {
  std::string fn = dir / "r.dat";
  testutil::write_file(fn, data);
  return testutil::drain(read(fn, since, till));
}

// 84 bytes: a 17-byte header and a 67-byte declaration that gives the name the id 1. Records
// appended to it start at offset 84, which the expected error messages count on.
const std::string HEADER_AND_VAR1 = encode_variables(Map{{"IORSH_LastData", 1}});

}  // namespace

TEST(Layouts, PayloadSizesAndCodeByteInFront) {
  struct Case {
    const char* kind;
    uint8_t code;
    size_t size;
  } cases[] = {
      {"year", CODE_YEAR, 11},        {"month", CODE_MONTH, 9},       {"day", CODE_DAY, 8},
      {"hour", CODE_HOUR, 7},         {"minute", CODE_MINUTE, 6},     {"second", CODE_SECOND, 5},
      {"microsecond", CODE_MICROSECOND, 4}, {"new_variable", CODE_NEW_VARIABLE, 66},
      {"value", CODE_VALUE, 4},       {"range", CODE_RANGE, 8},       {"header", CODE_HEADER, 16},
      {"value_float", CODE_VALUE_FLOAT, 6}, {"range_float", CODE_RANGE_FLOAT, 14},
  };
  // A kind added to either table without a row here fails the test.
  EXPECT_EQ(structs().size(), std::size(cases));
  EXPECT_EQ(structs_w().size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(structs().at(c.kind).size(), c.size) << c.kind;
    EXPECT_EQ(structs_w().at(c.kind).size(), c.size + 1) << c.kind;
    EXPECT_EQ(code_of(c.kind), c.code) << c.kind;
  }
  // The payload alone, without its code byte. Numbers are big-endian: 00 07 is the id 7, 3F C0 00
  // 00 is 1.5 and BF 80 00 00 is -1.0.
  List fields = structs().at("range_float").unpack(bytes({0, 7, 0x3f, 0xc0, 0, 0, 0xbf, 0x80, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(to_json(fields), "[7, 1.5, -1.0, 0.0]");
}

TEST(EncodeTime, OneRecordPerCoarsestChangedUnit) {
  LocalDateTime cur{2024, 3, 5, 10, 20, 30, 5};
  EXPECT_EQ(hex(encode_time(cur)), "01 07 E8 03 05 0A 14 1E 00 00 00 05");
  // Minute, second and microsecond all differ, yet one record is written: code 05 for the minute,
  // the coarsest of them, followed by every finer field (14 is 20, 1E is 30).
  EXPECT_EQ(hex(encode_time(cur, LocalDateTime{2024, 3, 5, 10, 21, 0, 0})), "05 14 1E 00 00 00 05");
  struct Case {
    LocalDateTime prev;
    const char* out;
  } cases[] = {
      {{2023, 3, 5, 10, 20, 30, 5}, "01 07 E8 03 05 0A 14 1E 00 00 00 05"},
      {{2024, 4, 5, 10, 20, 30, 5}, "02 03 05 0A 14 1E 00 00 00 05"},
      {{2024, 3, 6, 10, 20, 30, 5}, "03 05 0A 14 1E 00 00 00 05"},
      {{2024, 3, 5, 9, 20, 30, 5}, "04 0A 14 1E 00 00 00 05"},
      {{2024, 3, 5, 10, 20, 31, 5}, "06 1E 00 00 00 05"},  // a step back encodes like one forward
      {{2024, 3, 5, 10, 20, 30, 999999}, "07 00 00 00 05"},
      {{2024, 3, 5, 10, 20, 30, 5}, ""},  // no change, no record
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode_time(cur, c.prev)), c.out) << c.out;
  // Each date breaks one limit: month 13, 29 February outside a leap year, a year too large for
  // two bytes, hour 24, and a full million of microseconds.
  for (LocalDateTime bad : {LocalDateTime{2024, 13, 1}, LocalDateTime{2023, 2, 29}, LocalDateTime{65536, 1, 1},
                            LocalDateTime{2024, 1, 1, 24}, LocalDateTime{2024, 1, 1, 0, 0, 0, 1000000}})
    EXPECT_THROW(encode_time(bad), ValueError);
  EXPECT_EQ(hex(encode_time(LocalDateTime{65535, 12, 31})).substr(0, 8), "01 FF FF");
}

TEST(EncodeVariables, HeaderThenDeclarations) {
  std::string b = HEADER_AND_VAR1;
  ASSERT_EQ(b.size(), 84u);
  // The 17 header bytes, then the start of the declaration: code 08 and the id in two bytes. The
  // name field therefore begins at offset 20.
  EXPECT_EQ(hex(b.substr(0, 20)), "0B 55 AA 55 AA 55 AA 55 AA 55 AA 55 AA 55 AA 55 AA 08 00 01");
  EXPECT_EQ(b.substr(20, 14), "IORSH_LastData");
  // The name takes 14 of its 64 bytes and zeros fill the remaining 50.
  EXPECT_EQ(b.substr(34), std::string(50, '\0'));
  std::string name64(64, 'n'), name70(70, 'm');
  // Sorted by name, the second entry would come first, so the offsets below also fix that
  // declarations follow the order in which the map was written. The second record starts at 17 +
  // 67 = 84.
  std::string two = encode_variables(Map{{name64, 2}, {name70, 65535}});
  ASSERT_EQ(two.size(), 17u + 2 * 67);
  EXPECT_EQ(two.substr(20, 64), name64);
  EXPECT_EQ(hex(two.substr(84, 3)), "08 FF FF");
  EXPECT_EQ(two.substr(87, 64), std::string(64, 'm'));  // cut after 64 bytes
  // Ids are unsigned 16-bit numbers; 65535 above is the largest that fits. Others are refused, not
  // wrapped round.
  EXPECT_THROW(encode_variables(Map{{"x", 65536}}), ValueError);
  EXPECT_THROW(encode_variables(Map{{"x", -1}}), ValueError);
}

TEST(EncodeRecords, BytesAndRefusedNumbers) {
  // Values are signed 16-bit numbers in two's complement, so -2 is FF FE, while the id before them
  // is unsigned.
  EXPECT_EQ(hex(encode_value(1, -2)), "09 00 01 FF FE");
  EXPECT_EQ(hex(encode_value_float(1, 1.5)), "0C 00 01 3F C0 00 00");
  // Ranges are written as id, minimum, average, maximum. The reading test below gets them back in
  // that order.
  EXPECT_EQ(hex(encode_range(1, -1, 0, 1)), "0A 00 01 FF FF 00 00 00 01");
  EXPECT_EQ(hex(encode_range_float(2, -1.0, 0.0, 1.5)), "0D 00 02 BF 80 00 00 00 00 00 00 3F C0 00 00");
  EXPECT_EQ(hex(encode_value(65535, 32767)), "09 FF FF 7F FF");
  EXPECT_EQ(hex(encode_value(0, -32768)), "09 00 00 80 00");
  // The calls are wrapped in functions so that they throw inside EXPECT_THROW and not while the
  // array is built. 1e39 is refused because the largest 32-bit float is about 3.4e38.
  std::function<std::string()> refused[] = {
      [] { return encode_value(1, 32768); },          [] { return encode_value(1, -32769); },
      [] { return encode_value(65536, 0); },          [] { return encode_value(-1, 0); },
      [] { return encode_range(1, 0, 0, 40000); },    [] { return encode_value_float(1, 1e39); },
      [] { return encode_range_float(70000, 0, 0, 0); },
  };
  for (auto& f : refused) EXPECT_THROW(f(), ValueError);
}

TEST(ReadLegacy, RecordsTimesAndPreviousValues) {
  ScopedTz z("Europe/Prague");
  TempDir dir;
  // A record before any time code gets local midnight of 1970-01-01. Prague was then an hour ahead
  // of UTC, hence -3600 below. The second time code holds only second and microsecond; date, hour
  // and minute carry over from the first.
  std::string data = HEADER_AND_VAR1 + encode_value(1, 5) +  // before any time code
                     encode_time({2024, 7, 1, 12, 0, 0, 250000}) + encode_value(1, -2) +
                     encode_time({2024, 7, 1, 12, 0, 1, 0}, LocalDateTime{2024, 7, 1, 12, 0, 0, 250000}) +
                     encode_range(1, -1, 0, 1) + encode_value_float(1, 1.5) + encode_range_float(1, 1, 2, 3);
  auto o = read_bytes(dir, data);
  EXPECT_EQ(o.error, "");
  // t_prev is the time of the variable's preceding record, whatever its type. The float value
  // follows a range, which has no single value to hand on, so its v_prev is null though its t_prev
  // is set.
  std::vector<std::string> want = {
      R"({"t": -3600.0, "k": "IORSH_LastData", "v": 5, "type": "value_integer", "t_prev": null, "v_prev": null})",
      R"({"t": 1719828000.25, "k": "IORSH_LastData", "v": -2, "type": "value_integer", "t_prev": -3600.0, "v_prev": 5})",
      R"({"t": 1719828001.0, "k": "IORSH_LastData", "avg": 0, "min": -1, "max": 1, "type": "range_integer", "t_prev": 1719828000.25})",
      R"({"t": 1719828001.0, "k": "IORSH_LastData", "v": 1.5, "type": "value_float", "t_prev": 1719828001.0, "v_prev": null})",
      R"({"t": 1719828001.0, "k": "IORSH_LastData", "avg": 2.0, "min": 1.0, "max": 3.0, "type": "range_float", "t_prev": 1719828001.0})",
  };
  EXPECT_EQ(o.items, want);
  // The same leading record now lands on 0.0, so the starting time depends on the zone in force
  // when the file is read.
  ScopedTz utc("UTC");
  EXPECT_EQ(read_bytes(dir, HEADER_AND_VAR1 + encode_value(1, 5)).items[0].substr(0, 10), R"({"t": 0.0,)");
}

// Local times at the changes of summer time convert the same way whatever was converted
// before: the repeated hour takes its first occurrence (still summer time), the skipped hour
// moves forward by the gap. A zone given as a rule rather than by name behaves alike.
const char* const PRAGUE_ZONES[] = {"Europe/Prague", "CET-1CEST,M3.5.0,M10.5.0/3"};
const double AMBIGUOUS_0230 = 1729989000;  // 2024-10-27 00:30 UTC, 02:30 summer time
const double SKIPPED_0230 = 1711848600;    // 2024-03-31 01:30 UTC, 03:30 summer time

TEST(LocalToEpoch, SummerTimeChangesDoNotDependOnEarlierConversions) {
  // Summer, winter, and moments within an hour or so of each change: conversions that could leave
  // a different summer-time state behind in the C library.
  const LocalDateTime before[] = {{2024, 7, 1, 12}, {2024, 12, 1, 12}, {2024, 10, 27, 3, 30},
                                  {2024, 10, 27, 1, 30}, {2024, 3, 31, 3, 30}};
  // In the rule form, CET-1 means one hour east of UTC, as POSIX counts westward. M3.5.0 and
  // M10.5.0/3 are the last Sundays of March and October, the latter at 03:00.
  for (const char* tz : PRAGUE_ZONES) {
    ScopedTz z(tz);
    for (const auto& b : before) {
      // The result is dropped, as only a possible after-effect matters. The call is repeated
      // before each check because the check itself is a conversion and would replace that effect.
      local_to_epoch(b);
      EXPECT_EQ(local_to_epoch({2024, 10, 27, 2, 30}), AMBIGUOUS_0230) << tz << " after " << b.month;
      local_to_epoch(b);
      EXPECT_EQ(local_to_epoch({2024, 10, 27, 2, 30, 0, 500000}), AMBIGUOUS_0230 + 0.5) << tz;
      local_to_epoch(b);
      EXPECT_EQ(local_to_epoch({2024, 3, 31, 2, 30}), SKIPPED_0230) << tz << " after " << b.month;
    }
    // 03:00 exists once, in winter time, and is 02:00 UTC: an hour and a half after 00:30 UTC,
    // although the local clock moved only half an hour.
    EXPECT_EQ(local_to_epoch({2024, 10, 27, 3, 0}), AMBIGUOUS_0230 + 1.5 * 3600) << tz;  // winter
    EXPECT_EQ(local_to_epoch({2024, 10, 27, 1, 59, 59}), AMBIGUOUS_0230 - 1801) << tz;
    EXPECT_EQ(local_to_epoch({2024, 3, 31, 1, 59, 59}), SKIPPED_0230 - 1801) << tz;
    // 03:00 summer time is 01:00 UTC, so the skipped 02:30, moved on to 03:30, ends up later than
    // 03:00.
    EXPECT_EQ(local_to_epoch({2024, 3, 31, 3, 0}), SKIPPED_0230 - 1800) << tz;
    // Back to local time: both occurrences of the repeated hour read 02:30, and a local time
    // that exists reads back to the instant it came from.
    EXPECT_EQ(epoch_to_local(AMBIGUOUS_0230), (LocalDateTime{2024, 10, 27, 2, 30}));
    EXPECT_EQ(epoch_to_local(AMBIGUOUS_0230 + 3600), (LocalDateTime{2024, 10, 27, 2, 30}));
    EXPECT_EQ(epoch_to_local(SKIPPED_0230), (LocalDateTime{2024, 3, 31, 3, 30}));
    // The step crosses the change with fractional seconds. Quarters are exact both in binary and
    // in microseconds, so the results can be compared for equality.
    for (double t = AMBIGUOUS_0230 - 4 * 3600; t < AMBIGUOUS_0230 + 4 * 3600; t += 900.25) {
      // The second pass through 02:00 to 03:00 runs from 01:00 to 02:00 UTC, which is 1800 to 5400
      // seconds after the constant. Those instants come back an hour early, since the first
      // occurrence is chosen.
      bool second_occurrence = t >= AMBIGUOUS_0230 + 1800 && t < AMBIGUOUS_0230 + 5400;
      EXPECT_EQ(local_to_epoch(epoch_to_local(t)), second_occurrence ? t - 3600 : t) << tz << " " << t;
    }
  }
}

TEST(ReadLegacy, SummerTimeChangesDoNotDependOnOtherFilesOrEarlierTimeCodes) {
  TempDir dir;
  // Each time is encoded against the one before it, so later records hold only the changed units
  // and the reader must rebuild the rest from its running state. The first has no predecessor and
  // is written in full.
  auto file = [&](const std::string& name, const std::vector<LocalDateTime>& times) {
    std::string data = HEADER_AND_VAR1;
    std::optional<LocalDateTime> prev;
    for (const auto& t : times) {
      data += encode_time(t, prev) + encode_value(1, 1);
      prev = t;
    }
    testutil::write_file(dir / name, data);
    return dir / name;
  };
  auto times = [](const std::string& fn) {
    std::vector<double> out;
    auto r = read(fn);
    Value item;
    while (r->next(item)) out.push_back(item.get("t")->as_number());
    return out;
  };
  std::string amb = file("amb.dat", {{2024, 10, 27, 2, 30}});
  std::string summer = file("summer.dat", {{2024, 7, 1, 12}});
  std::string winter = file("winter.dat", {{2024, 12, 1, 12}});
  // Stepping back from winter time into the repeated hour, then on through it.
  std::string back = file("back.dat", {{2024, 10, 27, 3, 30}, {2024, 10, 27, 2, 30},
                                       {2024, 10, 27, 2, 30, 30}, {2024, 10, 27, 3, 0}});
  std::string gap = file("gap.dat", {{2024, 3, 31, 1, 59, 59}, {2024, 3, 31, 2, 30},
                                     {2024, 3, 31, 2, 30, 1}, {2024, 3, 31, 3, 0}});
  for (const char* tz : PRAGUE_ZONES) {
    ScopedTz z(tz);
    // Each file is read just before the ambiguous one, so any state kept between reads would shift
    // its single time.
    for (const auto& first : {summer, winter, back, gap}) {
      times(first);
      EXPECT_EQ(times(amb), std::vector<double>{AMBIGUOUS_0230}) << tz << " after " << first;
    }
    // 03:30 in winter time is 02:30 UTC, two hours after the constant. Stepping back to 02:30 must
    // still choose summer time, and 02:30:30 must stay with it.
    EXPECT_EQ(times(back), (std::vector<double>{AMBIGUOUS_0230 + 2 * 3600, AMBIGUOUS_0230,
                                                AMBIGUOUS_0230 + 30, AMBIGUOUS_0230 + 5400}))
        << tz;
    // The last time is smaller than the two before it although the local times rise, because the
    // skipped ones were moved forward by an hour.
    EXPECT_EQ(times(gap), (std::vector<double>{SKIPPED_0230 - 1801, SKIPPED_0230,
                                               SKIPPED_0230 + 1, SKIPPED_0230 - 1800}))
        << tz;
  }
  // The offset may change within a minute: Prague's mean solar time (+0:57:44) gave way to
  // CET at midnight, 1891-10-01, so local 00:00:00 to 00:02:15 never were.
  ScopedTz z("Europe/Prague");
  std::string lmt = file("1891.dat", {{1891, 10, 1, 0, 2, 0}, {1891, 10, 1, 0, 2, 30},
                                      {1891, 10, 1, 0, 3, 0}});
  const double cet_0230 = -2469401850;  // 1891-09-30 23:02:30 UTC
  // The gap is 2 min 16 s, so the missing 00:02:00 becomes 00:04:16, 106 seconds after 00:02:30.
  // The next record changes only the second, yet needs another offset, so the offset cannot be
  // kept for a whole minute.
  EXPECT_EQ(times(lmt), (std::vector<double>{cet_0230 + 106, cet_0230, cet_0230 + 30}));
}

TEST(ReadLegacy, NamesAndRedeclaration) {
  ScopedTz z("UTC");
  TempDir dir;
  // The accented letter takes two bytes, 60 + 2 + 2 in all. The name fills its field, so the
  // reader must stop at the field's end without finding a zero.
  std::string name64 = std::string(60, 'x') + "\xc3\xa9yz";  // 64 bytes, no NUL
  // The second call puts another header in the middle of the data, which the reader must accept,
  // and gives id 1 to the name that had id 2.
  std::string data = encode_variables(Map{{name64, 1}, {"a", 2}}) + encode_value(1, 1) + encode_value(2, 2) +
                     encode_variables(Map{{"a", 1}}) + encode_value(1, 3);
  auto o = read_bytes(dir, data);
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.items.size(), 3u);
  EXPECT_NE(o.items[0].find(std::string(60, 'x') + "\\u00e9yz\""), std::string::npos) << o.items[0];
  // Id 1 now names "a": its history continues from the record of "a".
  EXPECT_EQ(o.items[2], R"({"t": 0.0, "k": "a", "v": 3, "type": "value_integer", "t_prev": 0.0, "v_prev": 2})");
}

TEST(ReadLegacy, TimeWindow) {
  ScopedTz z("UTC");
  TempDir dir;
  auto at = [](int s) { return LocalDateTime{2024, 1, 1, 0, 0, s, 0}; };
  double t0 = 1704067200;
  // The values 1 to 5 fall on seconds 1, 2, 3, 4 and 2, so each digit returned tells which record
  // was let through.
  std::string data = HEADER_AND_VAR1 + encode_time(at(1)) + encode_value(1, 1) + encode_value(7, 99) +  // id 7 unknown
                     encode_time(at(2), at(1)) + encode_value(1, 2) + encode_time(at(3), at(2)) + encode_value(1, 3) +
                     encode_time(at(4), at(3)) + encode_value(1, 4) + encode_time(at(2), at(4)) + encode_value(1, 5);
  // Picks the one character after the "v" key, so it works only for values of a single digit. The
  // closing quote in the search keeps v_prev from matching.
  auto vs = [](const Outcome& o) {
    std::string s;
    for (const auto& i : o.items) s += i.substr(i.find("\"v\": ") + 5, 1);
    return s;
  };
  auto o = read_bytes(dir, data, t0 + 2, t0 + 3);
  // The undeclared id 7 lies at second 1, before the window, and is passed over without an error.
  // The full read below does reach it and fails.
  EXPECT_EQ(o.error, "");
  // Both ends of the window are included.
  EXPECT_EQ(vs(o), "23");  // the step back to second 2 lies after the time code beyond till
  EXPECT_NE(o.items[0].find("\"t_prev\": null, \"v_prev\": null"), std::string::npos);  // first inside the window
  EXPECT_EQ(read_bytes(dir, data, std::nullopt, t0).items.size(), 0u);  // first time code beyond till
  EXPECT_NE(read_bytes(dir, data).error.find("variable id 7 is not declared"), std::string::npos);
}

TEST(ReadLegacy, Failures) {
  ScopedTz z("UTC");
  TempDir dir;
  const std::string v = HEADER_AND_VAR1;  // 84 bytes
  // A record that cannot be completed is reported as cut off, unless the remaining data ends in
  // zeros; then their count and first offset are given. A zero code followed by other data is
  // simply an unknown code.
  struct Case {
    std::string data;
    size_t items;
    std::string error;  // "" for a quiet end
    // Only one row sets this. Its cut value stands at time 0, long before 1e9, so its missing
    // bytes are never asked for.
    Time since = std::nullopt;
  } cases[] = {
      {v + encode_value(1, 1) + "\x0e", 1, "byte offset 89: unknown code 0xe"},
      {std::string("\x00\x0b", 2), 0, "byte offset 0: unknown code 0x0"},
      {std::string("\xff"), 0, "unknown code 0xff"},
      {v + encode_value(2, 1), 0, "byte offset 84: variable id 2 is not declared"},
      {v + encode_value(1, 1).substr(0, 3), 0, "byte offset 84: record cut off"},
      {v + encode_time({2024, 1, 1}).substr(0, 5), 0, "record cut off"},
      {v.substr(0, 30), 0, "record cut off"},
      // Where what is left ends in zeros, they may be a tail that was never written.
      {std::string("\x00", 1), 0, "byte offset 0: the data ends in 1 zero byte (from byte 0)"},
      {v + encode_time({2024, 1, 1}).substr(0, 6), 0,
       "byte offset 84: the data ends in 1 zero byte (from byte 89)"},
      {v.substr(0, 50), 0, "byte offset 17: the data ends in 16 zero bytes (from byte 34)"},
      {v.substr(0, 10), 0, ""},                           // a cut header is skipped unread
      {v + encode_value(1, 1).substr(0, 3), 0, "", 1e9},  // so is a value before since
      {v + bytes({CODE_MONTH, 2, 30, 0, 0, 0, 0, 0, 0, 0}), 0, "not a valid date-time"},
      {v + bytes({CODE_HOUR, 24, 0, 0, 0, 0, 0, 0}), 0, "not a valid date-time"},
      {v + bytes({CODE_MICROSECOND, 0, 0x0f, 0x42, 0x40}), 0, "microsecond 1000000"},
      {v + bytes({CODE_YEAR, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}), 0, "not a valid date-time"},
      {bytes({8, 0, 3, 0xff, 0xfe}) + std::string(62, '\0'), 0,
       "name of variable id 3 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto o = read_bytes(dir, c.data, c.since);
    // Records ahead of the damage are still delivered: the first row yields one item and then the
    // error.
    EXPECT_EQ(o.items.size(), c.items) << c.error;
    // An empty text is found in any string, so a quiet end needs its own exact comparison.
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_NE(o.error.find(dir / "r.dat"), std::string::npos) << o.error;
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
  }
}
