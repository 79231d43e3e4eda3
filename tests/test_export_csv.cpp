// The CSV export: rows and cells read back as a spreadsheet reads them, the file written beside
// its target and renamed, failures and cancelling, and koratool export end to end.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "analysis/export_csv.h"
#include "core/plot_logic.h"
#include "koralib/core/error.h"
#include "testutil.h"

using testutil::ScopedTz;
using testutil::TempDir;
using testutil::write_file;
using tracelens::ExportColumn;

namespace {

using Table = std::vector<std::vector<std::string>>;

// An RFC 4180 reader, strict where a spreadsheet would be lenient, so that a stray quote or a
// missing line end fails the test instead of being read around.
Table parse_csv(const std::string& text) {
  Table rows;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  bool at_field_start = true;
  while (i < text.size()) {
    char c = text[i];
    if (at_field_start && c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) throw std::runtime_error("unterminated quoted field");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n')
        throw std::runtime_error("text after a closing quote");
      at_field_start = false;
      continue;
    }
    if (c == '"') throw std::runtime_error("quote inside an unquoted field");
    if (c == '\r') throw std::runtime_error("CR in the output");
    ++i;
    if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      at_field_start = true;
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      at_field_start = true;
    } else {
      field += c;
      at_field_start = false;
    }
  }
  if (!row.empty() || !field.empty()) throw std::runtime_error("last line not ended by LF");
  return rows;
}

std::string to_csv(const std::vector<ExportColumn>& cols, double a, double b) {
  std::string out;
  EXPECT_TRUE(tracelens::write_csv(cols, a, b, [&](std::string_view s) { out += s; }));
  return out;
}

// Staircases as a load builds them: the old value and the new one at each change, and every
// series carried on to the load's end.
const std::vector<double> AX = {100, 110, 110, 140}, AY = {0, 0, 1, 1};
const std::vector<double> BX = {105, 120, 120, 120, 120, 140}, BY = {2.5, 2.5, 7, 7, 0.1, 0.1};
const std::vector<double> CX = {130, 140}, CY = {-3, -3};

std::vector<ExportColumn> columns() {
  return {{"IORSH_DO_017", {AX, AY}}, {"IORSH_AI_02", {BX, BY}}, {"late", {CX, CY}}};
}

std::vector<std::string> files_in(const TempDir& d) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WriteCsv, RowsAndCells) {
  ScopedTz tz("UTC");
  struct Case {
    double a, b;
    Table want;
  } cases[] = {
      // The whole span: a row for A, then each time with a point once; the value after all
      // points at a time; empty cells before a signal's first point.
      {100,
       140,
       {{"t", "time", "IORSH_DO_017", "IORSH_AI_02", "late"},
        {"100", "1970-01-01 00:01:40.000", "0", "", ""},
        {"105", "1970-01-01 00:01:45.000", "0", "2.5", ""},
        {"110", "1970-01-01 00:01:50.000", "1", "2.5", ""},
        {"120", "1970-01-01 00:02:00.000", "1", "0.1", ""},
        {"130", "1970-01-01 00:02:10.000", "1", "0.1", "-3"},
        {"140", "1970-01-01 00:02:20.000", "1", "0.1", "-3"}}},
      // A window inside: the first row holds the values at A (a change exactly at A already
      // taken), points after B are left out, B itself is in.
      {110,
       120,
       {{"t", "time", "IORSH_DO_017", "IORSH_AI_02", "late"},
        {"110", "1970-01-01 00:01:50.000", "1", "2.5", ""},
        {"120", "1970-01-01 00:02:00.000", "1", "0.1", ""}}},
      // A between points, with a fraction of a second; nothing up to B.
      {112.25,
       119,
       {{"t", "time", "IORSH_DO_017", "IORSH_AI_02", "late"},
        {"112.25", "1970-01-01 00:01:52.250", "1", "2.5", ""}}},
      // A window before every point: one row of empty cells.
      {50,
       60,
       {{"t", "time", "IORSH_DO_017", "IORSH_AI_02", "late"},
        {"50", "1970-01-01 00:00:50.000", "", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
    EXPECT_EQ(parse_csv(to_csv(columns(), c.a, c.b)), c.want);
  }
}

TEST(WriteCsv, NumbersReadBackExactly) {
  std::vector<double> x = {1, 2, 3, 4, 5, 6};
  std::vector<double> y = {0.1, 1e-05, 123456789.125, -2, 1e16, 1.0 / 3};
  auto rows = parse_csv(to_csv({{"v", {x, y}}}, 1, 6));
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> cells;
  for (size_t i = 1; i < rows.size(); ++i) {
    cells.push_back(rows[i][2]);
    EXPECT_EQ(std::stod(rows[i][2]), y[i - 1]);
    EXPECT_EQ(std::stod(rows[i][0]), x[i - 1]);
  }
  EXPECT_EQ(cells, (std::vector<std::string>{"0.1", "1e-05", "123456789.125", "-2", "1e+16",
                                             "0.3333333333333333"}));
  // Epoch seconds with a fraction keep all of their digits.
  std::vector<double> tx = {1765791234.123456};
  std::vector<double> ty = {1};
  auto t = parse_csv(to_csv({{"v", {tx, ty}}}, tx[0], tx[0]));
  EXPECT_EQ(t[1][0], "1765791234.123456");
}

TEST(WriteCsv, NamesNeedingQuotesAndLocalTime) {
  // Names with commas, quotes and a line break come back whole.
  std::vector<double> x = {0}, y = {1};
  std::vector<ExportColumn> cols = {
      {"a,b", {x, y}}, {"say \"hi\"", {x, y}}, {"two\nlines", {x, y}}, {"plain", {x, y}}};
  auto rows = parse_csv(to_csv(cols, 0, 0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"t", "time", "a,b", "say \"hi\"", "two\nlines", "plain"}));

  // The time column is local time in the readout's form, across a daylight-saving change.
  std::vector<double> sx = {1774746000, 1774746000.5, 1774749600.999};  // 2026-03-29 01:00 UTC
  std::vector<double> sy = {1, 2, 3};
  for (const char* zone : {"Europe/Prague", "America/New_York"}) {
    ScopedTz tz(zone);
    auto r = parse_csv(to_csv({{"s", {sx, sy}}}, sx[0], sx[2]));
    ASSERT_EQ(r.size(), 4u);
    for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i][1], tracelens::local_time_text(sx[i - 1]));
  }
  ScopedTz tz("Europe/Prague");
  auto r = parse_csv(to_csv({{"s", {sx, sy}}}, sx[0], sx[2]));
  EXPECT_EQ(r[1][1], "2026-03-29 03:00:00.000");  // summer time from 02:00
  EXPECT_EQ(r[2][1], "2026-03-29 03:00:00.500");
  EXPECT_EQ(r[3][1], "2026-03-29 04:00:00.999");
}

TEST(WriteCsv, StreamsInChunksWithProgressAndCancel) {
  // 150,000 rows of two signals: the sink gets bounded chunks of whole rows.
  const size_t n = 100000;
  std::vector<double> x(n), y(n), x2(n / 2), y2(n / 2);
  for (size_t i = 0; i < n; ++i)
    x[i] = 1000 + static_cast<double>(i), y[i] = static_cast<double>(i % 7);
  for (size_t i = 0; i < n / 2; ++i) x2[i] = 1000.5 + 2.0 * static_cast<double>(i), y2[i] = 1;
  std::vector<ExportColumn> cols = {{"a", {x, y}}, {"b", {x2, y2}}};
  size_t chunks = 0, biggest = 0, lines = 0, whole = 0;
  std::vector<double> shares;
  bool ok = tracelens::write_csv(
      cols, x.front(), x.back(),
      [&](std::string_view s) {
        ++chunks;
        whole += s.size();
        biggest = std::max(biggest, s.size());
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), '\n');
        lines += static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
      },
      [&](double v) { shares.push_back(v); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines, 1 + n + n / 2);
  EXPECT_GT(chunks, 10u);
  EXPECT_LT(biggest, 128u * 1024);
  ASSERT_FALSE(shares.empty());
  EXPECT_EQ(shares.front(), 0.0);
  EXPECT_EQ(shares.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_GT(shares.size(), 50u);

  // Cancelled from the progress callback half-way: false, and no further output.
  std::atomic<bool> cancel{false};
  size_t written = 0;
  ok = tracelens::write_csv(
      cols, x.front(), x.back(), [&](std::string_view s) { written += s.size(); },
      [&](double v) {
        if (v >= 0.5) cancel = true;
      },
      &cancel);
  EXPECT_FALSE(ok);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, whole * 6 / 10);
}

TEST(ExportCsvFile, WritesBesideAndRenames) {
  ScopedTz tz("UTC");
  TempDir d;
  std::string fn = d / "out.csv";
  write_file(fn, "old contents\n");
  EXPECT_TRUE(tracelens::export_csv_file(fn, columns(), 100, 140));
  EXPECT_EQ(parse_csv(testutil::read_file(fn)).size(), 7u);
  EXPECT_EQ(files_in(d), std::vector<std::string>{"out.csv"});

  // Cancelled: the old file stays as it was, nothing else is left behind.
  write_file(fn, "old contents\n");
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(tracelens::export_csv_file(fn, columns(), 100, 140, {}, &cancel));
  EXPECT_EQ(testutil::read_file(fn), "old contents\n");
  EXPECT_EQ(files_in(d), std::vector<std::string>{"out.csv"});
}

TEST(ExportCsvFile, FailuresLeaveNoFile) {
  TempDir d;
  // A directory that is not there, and a target that is a directory.
  std::filesystem::create_directory(d / "adir");
  for (const std::string& fn : {d / "missing/out.csv", d / "adir"}) {
    SCOPED_TRACE(fn);
    std::string msg =
        testutil::error_of([&] { tracelens::export_csv_file(fn, columns(), 100, 140); });
    EXPECT_NE(msg.find("cannot write " + fn + ": "), std::string::npos) << msg;
  }
  EXPECT_EQ(files_in(d), std::vector<std::string>{"adir"});
  EXPECT_TRUE(std::filesystem::is_empty(d / "adir"));

  // The disk fills up half-way (a file-size limit stands in for a full disk): the error names
  // the target, and neither it nor the temporary file remains.
  const size_t n = 100000;
  std::vector<double> x(n), y(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i), y[i] = 0.5;
  std::vector<ExportColumn> big = {{"v", {x, y}}};
  std::string fn = d / "big.csv";
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string msg = testutil::error_of([&] { tracelens::export_csv_file(fn, big, 0, n); });
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_NE(msg.find("cannot write " + fn + ": File too large"), std::string::npos) << msg;
  EXPECT_EQ(files_in(d), std::vector<std::string>{"adir"});
}

TEST(Koratool, Export) {
  TempDir d;
  write_file(d / "a.jsons",
             R"({"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 100}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 1, "t": 100}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 1, "t": 110}
{"type": "value_integer", "k": "IORSH_DI_012", "v": 0, "t": 110.5}
{"type": "value_float", "k": "IORSH_AI_02", "v": 2.5, "t": 135}
{"type": "value_float", "k": "IORSH_AI_02", "v": 0.1, "t": 136}
{"type": "value_integer", "k": "IORSH_DO_017", "v": 0, "t": 140}
)");
  write_file(d / "settings.ini",
             "[AnalogInput_Coefficients]\nCoefficient2=0.5\n[AnalogInput_Offsets]\nOffset2=10\n");
  std::vector<std::string> env = {"TZ=Europe/Prague"};

  // Every signal sorted by name, "_recalc" series included.
  auto all = testutil::run(
      {KORATOOL_PATH, "export", "--settings-ini=" + (d / "settings.ini"), d / "a.jsons"}, "", "",
      env);
  ASSERT_EQ(all.status, 0) << all.err;
  auto rows = parse_csv(all.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "time", "IORSH_AI_02", "IORSH_AI_02_recalc",
                                               "IORSH_DI_012", "IORSH_DO_017"}));
  EXPECT_EQ(rows[5],
            (std::vector<std::string>{"136", "1970-01-01 01:02:16.000", "0.1", "10.05", "0", "1"}));
  EXPECT_EQ(rows.back().front(), "140");
  EXPECT_EQ(rows[1], (std::vector<std::string>{"100", "1970-01-01 01:01:40.000", "", "", "1", "0"}))
      << all.out;

  // Chosen signals in the order given, within a window.
  auto some = testutil::run({KORATOOL_PATH, "export", "--from=105", "--to=136",
                             "--signals=IORSH_DO_017,IORSH_AI_02", d / "a.jsons"},
                            "", "", env);
  ASSERT_EQ(some.status, 0) << some.err;
  EXPECT_EQ(parse_csv(some.out), (Table{{"t", "time", "IORSH_DO_017", "IORSH_AI_02"},
                                        {"105", "1970-01-01 01:01:45.000", "0", ""},
                                        {"110", "1970-01-01 01:01:50.000", "1", ""},
                                        {"135", "1970-01-01 01:02:15.000", "1", "2.5"},
                                        {"136", "1970-01-01 01:02:16.000", "1", "0.1"}}));

  // A name the load lacks: one line naming it, status 1, nothing on standard output.
  auto bad =
      testutil::run({KORATOOL_PATH, "export", "--signals=IORSH_DO_017,IORSH_XX_99", d / "a.jsons"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(testutil::lines(bad.err).size(), 1u);
  EXPECT_NE(bad.err.find("IORSH_XX_99"), std::string::npos) << bad.err;
}
