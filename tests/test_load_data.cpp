// Loading recordings into step series, without a window.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "analysis/load_data.h"
#include "core/plot_logic.h"
#include "core/table_filter.h"
#include "koralib/core/error.h"
#include "koralib/core/read_ahead.h"
#include "koralib/core/text.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/streams.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::write_file;
using tracelens::load_data;

namespace {


const char* RECORDING =
    R"({"type": "header", "t": 1.0, "aggregated_keys": ["IORSH_AI_03"]}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "v_prev": null, "t": 10, "t_prev": null}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 0, "t": 20, "t_prev": 10}
junk {"type": "range_integer", "k": "IORSH_AI_03", "min": 0, "max": 300, "avg": 100, "t": 25, "t_prev": 24}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 1, "t": 30, "t_prev": 20}
{"type": "value_float", "k": "IORSH_AI_04", "v": 2.5, "v_prev": null, "t": 40, "t_prev": null}
{"type": "footer", "t": 99.0}
)";

}  // namespace

TEST(LoadData, StaircaseClosingPointsRecalcAndBounds) {
  TempDir d;
  write_file(d / "a.jsons", RECORDING);
  testutil::LogCapture log;
  tracelens::CoeffMap coeffs{{"IORSH_AI_03", 0.5}, {"IORSH_AI_04", 2.0}};
  tracelens::OffsMap offs{{"IORSH_AI_03", 10}};  // IORSH_AI_04 has no offset: no recalc
  auto r = load_data({d / "a.jsons"}, std::nullopt, std::nullopt, &coeffs, &offs);
  EXPECT_EQ(r.vars, (std::set<std::string>{"IORSH_AI_03", "IORSH_AI_03_recalc", "IORSH_AI_04",
                                           "IORSH_DI_001"}));
  EXPECT_EQ(r.xdata.at("IORSH_DI_001"), (std::vector<double>{10, 20, 20, 30, 30, 40}));
  EXPECT_EQ(r.data.at("IORSH_DI_001"), (std::vector<double>{0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(r.data.at("IORSH_AI_03"), (std::vector<double>{100, 100}));  // the average
  EXPECT_EQ(r.data.at("IORSH_AI_03_recalc"), (std::vector<double>{60, 60}));
  EXPECT_EQ(r.xdata.at("IORSH_AI_03_recalc"), (std::vector<double>{25, 40}));
  EXPECT_EQ(r.xdata.at("IORSH_AI_04"), (std::vector<double>{40, 40}));
  // Header and footer times are not data times.
  EXPECT_EQ(r.lo, 10);
  EXPECT_EQ(r.hi, 40);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEBUG: reading data from 1 files");
  EXPECT_EQ(lines[1],
            "DEBUG: coeffs: {'IORSH_AI_03': 0.5, 'IORSH_AI_04': 2.0}, offs: {'IORSH_AI_03': 10}");
  // Header, five data records and footer; the gap marker before the range record is skipped.
  EXPECT_EQ(lines[2], "DEBUG: data has been read (8 records)");
}

TEST(LoadData, EmptyCalibrationEmptyLoadAndTimeWindow) {
  TempDir d;
  write_file(d / "a.jsons", RECORDING);
  write_file(d / "empty.jsons", "");
  tracelens::CoeffMap coeffs{{"IORSH_AI_03", 0.5}};
  tracelens::OffsMap none;
  auto r = load_data({d / "a.jsons"}, std::nullopt, std::nullopt, &coeffs, &none);
  EXPECT_FALSE(r.vars.count("IORSH_AI_03_recalc"));

  testutil::LogCapture log;
  auto e = load_data({d / "empty.jsons"}, std::nullopt, std::nullopt, nullptr, nullptr);
  EXPECT_TRUE(e.vars.empty());
  EXPECT_TRUE(e.data.empty());
  EXPECT_FALSE(e.lo);
  EXPECT_FALSE(e.hi);
  EXPECT_EQ(log.lines().back(), "DEBUG: data has been read (0 records)");

  auto w = load_data({d / "a.jsons"}, 20, 30, nullptr, nullptr);
  EXPECT_EQ(w.xdata.at("IORSH_DI_001"), (std::vector<double>{20, 30, 30, 30}));
  EXPECT_FALSE(w.vars.count("IORSH_AI_04"));
}

TEST(LoadData, ProgressIsTheShareOfBytesReadForRecordingsOfAnyAge) {
  TempDir d;
  // A recording of 2024: a share of the time up to the present would stay near 0 throughout.
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_00" + std::to_string(i % 5) +
            "\", \"v\": " + std::to_string(i % 2) + ", \"t\": " + std::to_string(1704067200 + i) + "}\n";
  write_file(d / "old.jsons", text);
  write_file(d / "old2.jsons", text);
  for (bool with_since : {true, false}) {
    std::vector<double> seen;
    auto cb = [&](double v) { seen.push_back(v); };
    std::optional<double> since;
    if (with_since) since = 1704067200;
    load_data({d / "old.jsons", d / "old2.jsons"}, since, 1.9e9, nullptr, nullptr, cb);
    // The readers take 256 KiB at a time: a dozen steps over these 2.8 MB.
    ASSERT_GE(seen.size(), 8u) << with_since;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
    // Steps of 0.01, each reported once, and the first file ends half way.
    for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    for (double v : seen) EXPECT_DOUBLE_EQ(v, std::round(v * 100) / 100);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double v) { return v > 0.3 && v < 0.7; }));
  }
}

// A recording whose first record lies after the present time (its computer's clock ran
// ahead) gives a window that ends before it starts: nothing to read, and no failure.
TEST(LoadData, WindowThatEndsBeforeItStartsReadsNothing) {
  TempDir d;
  write_file(d / "a.jsons", RECORDING);
  std::vector<double> seen;
  auto cb = [&](double v) { seen.push_back(v); };
  testutil::LogCapture log;
  // The missing second file shows that nothing is opened.
  auto r = load_data({d / "a.jsons", d / "missing.jsons"}, 41, 40, nullptr, nullptr, cb);
  EXPECT_TRUE(r.starts_after_till);
  EXPECT_TRUE(r.vars.empty() && r.data.empty() && r.xdata.empty());
  EXPECT_FALSE(r.lo);
  EXPECT_FALSE(r.hi);
  EXPECT_EQ(seen, std::vector<double>{1.0});
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "DEBUG: reading data from 2 files");
  EXPECT_EQ(lines.back(), "DEBUG: data has been read (0 records)");

  // A window of one instant is no empty window: the records at that time are read.
  auto one = load_data({d / "a.jsons"}, 20, 20, nullptr, nullptr, cb);
  EXPECT_FALSE(one.starts_after_till);
  EXPECT_EQ(one.xdata.at("IORSH_DI_001"), (std::vector<double>{20, 20}));
  EXPECT_EQ(one.lo, 20);
  EXPECT_FALSE(load_data({d / "a.jsons"}, 1, 41, nullptr, nullptr, cb).starts_after_till);
}

TEST(LoadData, FailuresReachTheCaller) {
  TempDir d;
  write_file(d / "a.jsons", RECORDING);
  write_file(d / "b.txt", "");
  EXPECT_THROW(load_data({d / "a.jsons", d / "b.txt"}, std::nullopt, std::nullopt, nullptr,
                         nullptr),
               koralib::KoraError);
  EXPECT_EQ(tracelens::load_starting_t(d / "a.jsons"), 1.0);  // the header's time
  write_file(d / "empty.jsons", "");
  EXPECT_EQ(tracelens::load_starting_t(d / "empty.jsons"), std::nullopt);
}

// A record the load cannot use fails it with a message that says where: the file, the line
// (JSON lines) or the byte offset (MessagePack), the field and the offending text. A value that
// is no number is damage of its file, which fails only a strict load, with the same message.
TEST(LoadData, BadRecordsNameFileLineFieldAndText) {
  const std::string header = R"({"type": "header", "t": 1.0})";
  const std::string good = R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 10})";
  struct Case {
    const char* name;
    std::string bad;
    std::vector<std::string> parts;  // besides the file and the position
    bool window_only = false;        // the load itself skips headers and footers whole
  } cases[] = {
      {"no k", R"({"type": "value_integer", "v": 1, "t": 20})",
       {"field 'k' missing", R"("v": 1, "t": 20)"}},
      {"no t", R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1})",
       {"field 't' missing", R"("k": "IORSH_DI_001")"}},
      {"text v", R"({"type": "value_float", "k": "IORSH_AI_00", "v": "12,5", "t": 20})",
       {"field 'v'", "expected float, got text", R"("12,5")"}},
      {"text t", R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": "20:00"})",
       {"field 't'", "expected float, got text", R"("20:00")"}},
      {"text avg", R"({"type": "range_integer", "k": "IORSH_AI_01", "avg": "x", "t": 20})",
       {"field 'avg'", "expected float, got text", R"("x")"}},
      {"number k", R"({"type": "value_integer", "k": 7, "v": 1, "t": 20})",
       {"field 'k'", "expected text, got int", ": 7"}},
      {"footer without t", R"({"type": "footer"})", {"field 't' missing", R"("footer")"}, true},
  };
  TempDir d;
  for (const auto& c : cases) {
    // A value that is no number is the file's damage, unless the load is strict.
    const bool damage = c.name == std::string("text v") || c.name == std::string("text avg");
    std::vector<koralib::Value> recs{koralib::parse_json(header), koralib::parse_json(good),
                                     koralib::parse_json(c.bad)};
    std::string msgs;
    for (size_t i = 0; i + 1 < recs.size(); ++i) koralib::utils::append_msgpack(msgs, recs[i]);
    const std::string offset = "byte offset " + std::to_string(msgs.size());
    koralib::utils::append_msgpack(msgs, recs.back());
    write_file(d / "a.jsons", "\n" + header + "\n" + good + "\n" + c.bad + "\n");
    write_file(d / "a.msgpack", msgs);
    for (const auto& [fn, pos] : {std::pair{d / "a.jsons", std::string("line 4")},
                                  std::pair{d / "a.msgpack", offset}}) {
      // With a window the time filter meets the record first; without, the load does.
      for (bool window : {false, true}) {
        if (c.window_only && !window) continue;
        std::string err;
        auto load = [&](bool strict) {
          return load_data(
              {fn}, window ? std::optional<double>(1) : std::nullopt,
              window ? std::optional<double>(100) : std::nullopt, nullptr, nullptr, [](double) {},
              nullptr, tracelens::LoadThreads::pipelined, strict);
        };
        try {
          load(damage);
          err = "(no failure)";
        } catch (const koralib::KoraError& e) {
          err = e.what();
        }
        if (damage) {
          auto r = load(false);
          ASSERT_EQ(r.damages.size(), 1u) << c.name;
          EXPECT_EQ(r.damages[0].fn, fn);
          EXPECT_NE(r.damages[0].message.find(c.parts[0] + " is not a number: " + c.parts[2]),
                    std::string::npos)
              << c.name << ": " << r.damages[0].message;
          EXPECT_EQ(r.records, 2u) << c.name;  // the header and the good record
        }
        EXPECT_EQ(err.rfind(fn + ": " + pos + ": ", 0), 0u) << c.name << ": " << err;
        for (const auto& p : c.parts)
          EXPECT_NE(err.find(p), std::string::npos) << c.name << ": " << err << " / " << p;
      }
    }
  }
  // A time that is no finite number (MessagePack can hold one) is a bad record too.
  for (double t : {std::nan(""), HUGE_VAL}) {
    std::string msgs;
    koralib::utils::append_msgpack(msgs, koralib::parse_json(good));
    const std::string offset = "byte offset " + std::to_string(msgs.size());
    koralib::utils::append_msgpack(
        msgs, koralib::Map{{"type", "value_integer"}, {"k", "IORSH_DI_001"}, {"v", 1}, {"t", t}});
    write_file(d / "nan.msgpack", msgs);
    for (bool window : {false, true}) {
      std::string err = testutil::error_of([&] {
        load_data({d / "nan.msgpack"}, window ? std::optional<double>(1) : std::nullopt,
                  window ? std::optional<double>(100) : std::nullopt, nullptr, nullptr, {});
      });
      EXPECT_EQ(
          err.rfind(d / "nan.msgpack: " + offset + ": field 't': expected a finite number", 0), 0u)
          << err;
    }
  }
  // The first record of a recording gives the load its start.
  write_file(d / "t.jsons", R"({"type": "header", "t": "noon"})" "\n");
  try {
    tracelens::load_starting_t(d / "t.jsons");
    ADD_FAILURE();
  } catch (const koralib::KoraError& e) {
    EXPECT_EQ(std::string(e.what()),
              d / "t.jsons" + ": line 1: field 't': expected float, got text: \"noon\"");
  }
  // koratool's load says the same.
  write_file(d / "k.jsons", good + "\n" + cases[0].bad + "\n");
  auto r = testutil::run({KORATOOL_PATH, "series", d / "k.jsons"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(d / "k.jsons: line 2: field 'k' missing"), std::string::npos) << r.err;
}

// Letter case is ignored by Unicode's rules on both sides, not for ASCII letters alone.
TEST(Koratool, SeriesRunsTheViewersLoad) {
  TempDir d;
  write_file(d / "a.jsons", RECORDING);
  write_file(d / "settings.ini",
             "[AnalogInput_Coefficients]\nCoefficient3=0.5\n[AnalogInput_Offsets]\nOffset3=10\n");
  auto r = testutil::run({KORATOOL_PATH, "series", "--settings-ini=" + (d / "settings.ini"),
                          "--since=20", d / "a.jsons"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"vars": ["IORSH_AI_03", "IORSH_AI_03_recalc", "IORSH_AI_04", "IORSH_DI_001"], )"
            R"("bounds": [20.0, 40.0], "xdata": {"IORSH_AI_03": [25.0, 40.0], )"
            R"("IORSH_AI_03_recalc": [25.0, 40.0], "IORSH_AI_04": [40.0, 40.0], )"
            R"("IORSH_DI_001": [20.0, 30.0, 30.0, 40.0]}, "data": {"IORSH_AI_03": [100.0, 100.0], )"
            R"("IORSH_AI_03_recalc": [60.0, 60.0], "IORSH_AI_04": [2.5, 2.5], )"
            R"("IORSH_DI_001": [1.0, 1.0, 1.0, 1.0]}})"
            "\n");
  auto bad = testutil::run({KORATOOL_PATH, "series", d / "a.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unkown file type"), std::string::npos) << bad.err;
}

// The same load, counted: header, five data records, footer and a gap marker; four series of
// 6 + 2 + 2 + 2 points.
// A load that runs out of memory names the file it had reached, at whatever point memory ends
// (limits swept across the load's needs; the address-space limit cannot work under ASan).
TEST(Koratool, LoadOutOfMemoryNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit here";
#endif
  TempDir d;
  std::string fn = d / "day.jsons";
  std::string text;
  for (int i = 0; i < 100000; ++i)
    text +=
        fmt::format(R"({{"type": "value_integer", "k": "IORSH_DI_{:03d}", "t": {}.5, "v": {}}})",
                    i % 50, i, i % 2) +
        "\n";
  write_file(fn, text);
  int named = 0;
  for (int mb = 40; mb <= 120; mb += 2) {
    auto r = testutil::run({"/bin/sh", "-c",
                            "ulimit -v " + std::to_string(mb * 1024) + "; exec " +
                                std::string(KORATOOL_PATH) + " series --summary " + fn},
                           "", "", {"MALLOC_ARENA_MAX=1"});
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << mb << " MB: " << r.err;
    if (r.err == "koratool: out of memory\n") continue;  // before the arguments were read
    if (r.err.find("out of memory") != std::string::npos) {
      EXPECT_EQ(r.err, fn + ": out of memory\n") << mb << " MB";
      ++named;
    }
  }
  EXPECT_GT(named, 0);
}

TEST(Koratool, SeriesSummaryCountsTheLoad) {
  TempDir d;
  write_file(d / "a.jsons", RECORDING);
  write_file(d / "empty.jsons", "");
  write_file(d / "settings.ini",
             "[AnalogInput_Coefficients]\nCoefficient3=0.5\n[AnalogInput_Offsets]\nOffset3=10\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--settings-ini=" + (d / "settings.ini"), d / "a.jsons"},
       R"({"records": 8, "vars": 4, "points": 12, "bounds": [10.0, 40.0]})"},
      {{d / "a.jsons"}, R"({"records": 8, "vars": 3, "points": 10, "bounds": [10.0, 40.0]})"},
      // A file given twice loads as one: its data records count once, the items that carry
      // none (header, footer, gap) twice.
      {{d / "a.jsons", d / "empty.jsons", d / "a.jsons"},
       R"({"records": 11, "vars": 3, "points": 10, "bounds": [10.0, 40.0]})"},
      {{"--since=25", "--till=30", d / "a.jsons"},
       R"({"records": 3, "vars": 2, "points": 4, "bounds": [25.0, 30.0]})"},
      {{d / "empty.jsons"}, R"({"records": 0, "vars": 0, "points": 0, "bounds": [null, null]})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KORATOOL_PATH, "series", "--summary"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testutil::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.args.back();
  }
  auto bad = testutil::run({KORATOOL_PATH, "series", "--summary", d / "a.jsons", d / "a.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("unkown file type"), std::string::npos) << bad.err;
}

namespace {

// Recordings of every format for the pipelined load, written once: 20,000 records each, so
// that the readers take several chunks, the XZ stages several hand-overs and the progress
// many steps.
struct Mixed {
  TempDir d;
  Mixed() {
    std::string text = R"({"type": "header", "t": 1000.0, "aggregated_keys": ["IORSH_AI_01"]})" "\n";
    for (int i = 0; i < 20000; ++i) {
      double t = 1000 + i * 0.1;
      std::string ts = koralib::float_repr(t);
      if (i % 5 == 0)
        text += R"({"type": "range_integer", "k": "IORSH_AI_0)" + std::to_string(i % 3) +
                R"(", "min": 0, "max": 900, "avg": )" + std::to_string(i % 700) + ", \"t\": " + ts + "}\n";
      else if (i % 7 == 0)
        text += R"({"type": "value_float", "k": "IORSH_AO_01", "v": )" +
                koralib::float_repr(i * 0.25) + ", \"t\": " + ts + "}\n";
      else
        text += R"({"type": "value_integer", "k": "IORSH_DI_0)" + std::to_string(10 + i % 40) +
                R"(", "v": )" + std::to_string(i / 3 % 2) + ", \"t\": " + ts + "}\n";
    }
    text += R"({"type": "footer", "t": 3000.0})" "\n";
    write_file(d / "a.jsons", text);
    for (const char* out : {"a.jsons.xz", "a.msgpack", "a.msgpack.xz", "a.dat"}) {
      auto r = testutil::run({KORATOOL_PATH, "convert", d / "a.jsons", d / out});
      if (r.status != 0) throw std::runtime_error("convert: " + r.err);
    }
    write_file(d / "empty.jsons.xz", "");
    // A record without its signal name in the middle of a file.
    std::string bad = text;
    size_t mid = bad.find("\"k\": ", bad.size() / 2);
    bad.replace(mid, 5, "\"q\": ");
    write_file(d / "bad_k.jsons", bad);
    // XZ cut off after 60 % of its bytes.
    std::string xz = testutil::read_file(d / "a.msgpack.xz");
    write_file(d / "cut.msgpack.xz", xz.substr(0, xz.size() * 6 / 10));
    write_file(d / "a.txt", "no recording");
  }
  std::string operator/(const std::string& rel) const { return d / rel; }
};

const Mixed& mixed() {
  static const Mixed m;
  return m;
}

struct Outcome {
  tracelens::LoadResult r;
  std::vector<double> progress;
  std::vector<std::string> log;
  std::string error;
};

std::map<std::string, std::vector<uint64_t>> bits_of(const tracelens::SeriesMap& m) {
  std::map<std::string, std::vector<uint64_t>> out;
  for (const auto& [k, v] : m)
    for (double d : v) out[k].push_back(std::bit_cast<uint64_t>(d));
  return out;
}

Outcome load_with(tracelens::LoadThreads threads, const std::vector<std::string>& fns,
                  const std::atomic<bool>* cancel = nullptr,
                  const std::function<void(double)>& also = {}) {
  Outcome o;
  tracelens::CoeffMap coeffs{{"IORSH_AI_01", 0.5}};
  tracelens::OffsMap offs{{"IORSH_AI_01", 10}};
  testutil::LogCapture log;
  auto cb = [&](double v) {
    o.progress.push_back(v);
    if (also) also(v);
  };
  try {
    o.r = load_data(fns, 1000, 2500, &coeffs, &offs, cb, cancel, threads);
  } catch (const koralib::KoraError& e) {
    o.error = e.what();
  }
  o.log = log.lines();
  return o;
}

}  // namespace

// The pipelined load reads ahead on other threads; whatever the files, it must give what the
// one-thread load gives: the series, the record count, every progress step, and a failure
// with the same message after the same records, with no thread left behind.
TEST(LoadData, PipelinedLoadEqualsOneThreadLoad) {
  testutil::ScopedTz tz("Europe/Prague");
  const Mixed& m = mixed();
  struct Case {
    const char* name;
    std::vector<std::string> fns;
    const char* error;  // a part of the failure, or "" for none
  } cases[] = {
      {"all formats", {m / "a.jsons.xz", m / "a.msgpack", m / "empty.jsons.xz", m / "a.msgpack.xz",
                       m / "a.dat", m / "a.jsons"}, ""},
      {"one xz file", {m / "a.jsons.xz"}, ""},
      {"empty", {m / "empty.jsons.xz"}, ""},
      {"bad record", {m / "a.msgpack.xz", m / "bad_k.jsons", m / "a.jsons.xz"}, "field 'k' missing"},
      // A cut file is damaged, not a failure: read up to its damage, the next one read too.
      {"cut xz", {m / "a.jsons", m / "cut.msgpack.xz", m / "a.jsons.xz"}, ""},
      {"cut xz first", {m / "cut.msgpack.xz"}, ""},
      {"missing", {m / "a.jsons.xz", m / "gone.msgpack.xz", m / "a.msgpack"}, "cannot open"},
      {"unknown kind", {m / "a.msgpack.xz", m / "a.txt", m / "a.jsons.xz"}, "unkown file type"},
  };
  for (const auto& c : cases) {
    Outcome one = load_with(tracelens::LoadThreads::one, c.fns);
    Outcome pip = load_with(tracelens::LoadThreads::pipelined, c.fns);
    EXPECT_EQ(koralib::read_ahead_threads().load(), 0) << c.name;
    EXPECT_NE(one.error.find(c.error), std::string::npos) << c.name << ": " << one.error;
    EXPECT_EQ(pip.error, one.error) << c.name;
    EXPECT_EQ(pip.progress, one.progress) << c.name;
    EXPECT_EQ(pip.log, one.log) << c.name;
    EXPECT_EQ(pip.r.records, one.r.records) << c.name;
    EXPECT_EQ(pip.r.vars, one.r.vars) << c.name;
    EXPECT_EQ(pip.r.xdata, one.r.xdata) << c.name;
    // Breaks are NaN, which no comparison of values finds equal: the bits must be.
    EXPECT_EQ(bits_of(pip.r.data), bits_of(one.r.data)) << c.name;
    EXPECT_EQ(pip.r.damages.size(), one.r.damages.size()) << c.name;
    EXPECT_EQ(one.r.damages.size(), std::string(c.name).starts_with("cut") ? 1u : 0u) << c.name;
    for (size_t i = 0; i < std::min(pip.r.damages.size(), one.r.damages.size()); ++i)
      EXPECT_EQ(koralib::damage_line(pip.r.damages[i]), koralib::damage_line(one.r.damages[i]));
    EXPECT_EQ(pip.r.lo, one.r.lo) << c.name;
    EXPECT_EQ(pip.r.hi, one.r.hi) << c.name;
    if (std::string(c.name) == "all formats") {
      // The formats hold the same records, and a record the same as one already taken counts
      // once: the load is that of the JSON lines and the legacy file (whose local times and
      // rounded values differ in part) with three more headers.
      Outcome two = load_with(tracelens::LoadThreads::one, {m / "a.jsons.xz", m / "a.dat"});
      EXPECT_GT(two.r.records, 15002u);
      EXPECT_EQ(one.r.records, two.r.records + 3);
      EXPECT_EQ(one.r.xdata, two.r.xdata);
      EXPECT_GT(one.progress.size(), 10u);
      EXPECT_TRUE(one.r.vars.count("IORSH_AI_01_recalc"));
    }
  }
}

// Closing the window cancels a load: every stage stops and the load returns early.
TEST(LoadData, CancelledPipelinedLoadStopsEveryStage) {
  const Mixed& m = mixed();
  std::vector<std::string> fns;
  for (int i = 0; i < 4; ++i) {
    fns.push_back(m / "a.jsons.xz");
    fns.push_back(m / "a.msgpack.xz");
  }
  Outcome full = load_with(tracelens::LoadThreads::pipelined, fns);
  ASSERT_EQ(full.error, "");
  std::atomic<bool> cancel{false};
  // Cancelled at the first step of progress, from the loading thread itself.
  Outcome cut = load_with(tracelens::LoadThreads::pipelined, fns, &cancel, [&](double v) {
    if (v > 0) cancel = true;
  });
  EXPECT_EQ(cut.error, "");
  EXPECT_TRUE(cancel.load());
  // The copies load as one, so the bytes read tell how early it stopped.
  ASSERT_GE(cut.progress.size(), 2u);
  EXPECT_LT(cut.progress[cut.progress.size() - 2], 0.25);
  EXPECT_EQ(cut.progress.back(), 1.0);
  EXPECT_EQ(koralib::read_ahead_threads().load(), 0);
}

// Three recordings with the middle one cut off (a power cut): the load holds the first, the
// second up to its damage and the third; each series the damaged file touched breaks at that
// file's last good time (a point whose value is NaN), so it is not drawn across the unknown
// span; the damage is reported. Both ways of using the cores agree; --strict fails as before.
TEST(LoadData, DamagedFileInTheMiddleIsReadUpToItsDamage) {
  TempDir d;
  write_file(d / "1.jsons", R"({"type": "value_integer", "k": "A", "v": 1, "t": 10}
{"type": "value_integer", "k": "B", "v": 5, "t": 11}
)");
  write_file(d / "2.jsons", R"({"type": "value_integer", "k": "A", "v": 0, "t": 20}
{"type": "value_integer", "k": "C", "v": 7, "t": 21}
{"type": "value_integer", "k": "A", "v": 1, "t": 2)");
  write_file(d / "3.jsons", R"({"type": "value_integer", "k": "A", "v": 0, "t": 30}
{"type": "value_integer", "k": "B", "v": 6, "t": 31}
)");
  const std::vector<std::string> fns = {d / "1.jsons", d / "2.jsons", d / "3.jsons"};
  tracelens::CoeffMap coeffs{{"A", 2.0}};
  tracelens::OffsMap offs{{"A", 1}};
  for (auto threads : {tracelens::LoadThreads::one, tracelens::LoadThreads::pipelined}) {
    auto r = load_data(fns, std::nullopt, std::nullopt, &coeffs, &offs, {}, nullptr, threads);
    ASSERT_EQ(r.damages.size(), 1u);
    EXPECT_EQ(r.damages[0].fn, d / "2.jsons");
    EXPECT_EQ(r.damages[0].line, 3u);
    EXPECT_EQ(r.damages[0].records, 2u);
    EXPECT_EQ(r.damages[0].last_t, 21.0);
    EXPECT_EQ(r.records, 6u);
    auto show = [](const std::vector<double>& v) {
      std::string s;
      for (double x : v) s += (s.empty() ? "" : " ") + (std::isnan(x) ? "-" : koralib::float_repr(x));
      return s;
    };
    // A: 1 from 10, 0 from 20, unknown after 21 (the damaged file's last record), 0 from 30.
    EXPECT_EQ(show(r.xdata["A"]), "10.0 20.0 20.0 21.0 21.0 30.0 30.0 31.0");
    EXPECT_EQ(show(r.data["A"]), "1.0 1.0 0.0 0.0 - - 0.0 0.0");
    EXPECT_EQ(show(r.data["A_recalc"]), "3.0 3.0 1.0 1.0 - - 1.0 1.0");
    // B was not touched by the damaged file: no break.
    EXPECT_EQ(show(r.data["B"]), "5.0 5.0 6.0 6.0");
    // C only by the damaged file: it ends there, unknown to the load's end.
    EXPECT_EQ(show(r.xdata["C"]), "21.0 21.0 31.0");
    EXPECT_EQ(show(r.data["C"]), "7.0 - -");
  }
  EXPECT_THROW(load_data(fns, std::nullopt, std::nullopt, nullptr, nullptr, {}, nullptr,
                         tracelens::LoadThreads::pipelined, true),
               koralib::DamageError);
  // A file that cannot be opened still fails the load: a wrong selection, not damage.
  EXPECT_THROW(load_data({d / "1.jsons", d / "missing.jsons"}, std::nullopt, std::nullopt,
                         nullptr, nullptr),
               koralib::IoError);
}

// Several recordings load as one, whatever order they are given in: in the time order of their
// first records, merged by time where they overlap, a record the same as one already taken
// counted once, and a damaged file's break left out where another file goes on through it.
TEST(LoadData, SeveralRecordingsLoadAsOne) {
  auto rec = [](const char* k, int v, double t) {
    return fmt::format("{{\"type\": \"value_integer\", \"k\": \"{}\", \"v\": {}, \"t\": {}}}\n", k,
                       v, t);
  };
  auto show = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : " ") + (std::isnan(x) ? "-" : koralib::float_repr(x));
    return s;
  };
  const std::string whole = rec("A", 1, 10) + rec("A", 0, 20) + rec("A", 1, 30);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // in the order given
    const char* x;
    const char* y;
    const char* recalc;
    size_t records;
  } cases[] = {
      {"the later file given first",
       {{"a/signals_20261210.jsons", rec("A", 1, 100) + rec("A", 0, 110)},
        {"b/signals_20261101.jsons", rec("A", 0, 10) + rec("A", 1, 20)}},
       "10.0 20.0 20.0 100.0 100.0 110.0 110.0 110.0",
       "0.0 0.0 1.0 1.0 1.0 1.0 0.0 0.0",
       "1.0 1.0 3.0 3.0 3.0 3.0 1.0 1.0",
       4},
      {"overlapping files merged by time, the same record once",
       {{"p.jsons", rec("A", 0, 10) + rec("A", 1, 20) + rec("A", 0, 30)},
        {"q.jsons", rec("A", 5, 15) + rec("A", 1, 20) + rec("A", 7, 25)}},
       "10.0 15.0 15.0 20.0 20.0 25.0 25.0 30.0 30.0 30.0",
       "0.0 0.0 5.0 5.0 1.0 1.0 7.0 7.0 0.0 0.0",
       "1.0 1.0 11.0 11.0 3.0 3.0 15.0 15.0 1.0 1.0",
       5},
      {"the next file repeats the last record",
       {{"p.jsons", rec("A", 0, 10) + rec("A", 1, 20)},
        {"q.jsons", rec("A", 1, 20) + rec("A", 0, 30)}},
       "10.0 20.0 20.0 30.0 30.0 30.0",
       "0.0 0.0 1.0 1.0 0.0 0.0",
       "1.0 1.0 3.0 3.0 1.0 1.0",
       3},
      {"a file beside its own copy",
       {{"w.jsons", whole}, {"w_copy.jsons", whole}},
       "10.0 20.0 20.0 30.0 30.0 30.0",
       "1.0 1.0 0.0 0.0 1.0 1.0",
       "3.0 3.0 1.0 1.0 3.0 3.0",
       3},
      // The copy cut off by a power cut, read before or after the whole file: no break.
      {"a damaged copy read first",
       {{"w.jsons", whole}, {"a_copy.jsons", rec("A", 1, 10) + rec("A", 0, 20) + "{\"type\": "}},
       "10.0 20.0 20.0 30.0 30.0 30.0",
       "1.0 1.0 0.0 0.0 1.0 1.0",
       "3.0 3.0 1.0 1.0 3.0 3.0",
       3},
      {"a damaged copy read after",
       {{"w.jsons", whole}, {"z_copy.jsons", rec("A", 1, 10) + rec("A", 0, 20) + "{\"type\": "}},
       "10.0 20.0 20.0 30.0 30.0 30.0",
       "1.0 1.0 0.0 0.0 1.0 1.0",
       "3.0 3.0 1.0 1.0 3.0 3.0",
       3},
      // An overlapping file that holds the signal only after the break does not go on through it.
      {"a damaged file's break inside another file's records",
       {{"p.jsons", rec("A", 1, 10) + rec("A", 0, 20) + "{\"type\": "},
        {"q.jsons", rec("B", 3, 12) + rec("A", 4, 25)}},
       "10.0 20.0 20.0 20.0 25.0 25.0 25.0",
       "1.0 1.0 0.0 - - 4.0 4.0",
       "3.0 3.0 1.0 - - 9.0 9.0",
       4},
  };
  tracelens::CoeffMap coeffs{{"A", 2.0}};
  tracelens::OffsMap offs{{"A", 1}};
  for (const auto& c : cases) {
    TempDir d;
    std::vector<std::string> fns;
    for (const auto& [name, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(d / name).parent_path());
      write_file(d / name, text);
      fns.push_back(d / name);
    }
    for (auto threads : {tracelens::LoadThreads::one, tracelens::LoadThreads::pipelined})
      for (bool reversed : {false, true}) {
        std::vector<std::string> given = fns;
        if (reversed) std::reverse(given.begin(), given.end());
        auto r = load_data(given, std::nullopt, std::nullopt, &coeffs, &offs, {}, nullptr, threads);
        std::string what = std::string(c.name) + (reversed ? ", reversed" : "");
        EXPECT_EQ(show(r.xdata["A"]), c.x) << what;
        EXPECT_EQ(show(r.data["A"]), c.y) << what;
        EXPECT_EQ(show(r.xdata["A_recalc"]), c.x) << what;
        EXPECT_EQ(show(r.data["A_recalc"]), c.recalc) << what;
        EXPECT_EQ(r.records, c.records) << what;
        // Damage is still reported, against the file as given.
        for (const auto& dmg : r.damages) EXPECT_EQ(given[dmg.file], dmg.fn) << what;
      }
  }
}

// The analysing commands read damaged files up to their damage and say so on standard error;
// a break has no value in each of them; --strict fails on the damage.
TEST(Koratool, DamagedRecordingsAreReadUpToTheDamage) {
  TempDir d;
  write_file(d / "1.jsons", R"({"type": "value_integer", "k": "A", "v": 1, "t": 10}
{"type": "value_integer", "k": "A", "v": 0, "t": 12}
)");
  write_file(d / "2.jsons", "{\"type\": \"value_integer\", \"k\": \"A\", \"v\": 1, \"t\": 30}\n" +
                                std::string(64, '\0'));
  write_file(d / "3.jsons", R"({"type": "value_integer", "k": "A", "v": 0, "t": 40}
{"type": "value_integer", "k": "A", "v": 1, "t": 50}
)");
  const std::string damage = d / "2.jsons" +
                             ": damaged at byte 53, line 2: the data ends in 64 zero bytes (from "
                             "byte 53); the data after it is not used\n";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KORATOOL_PATH);
    for (const char* f : {"1.jsons", "2.jsons", "3.jsons"}) args.push_back(d / f);
    return testutil::run(args);
  };
  auto series = run({"series"});
  EXPECT_EQ(series.status, 0);
  EXPECT_EQ(series.err, damage);
  // The value 1 from 30 holds no time: the file's data ends with it.
  EXPECT_NE(series.out.find(R"("A": [1.0, 1.0, 0.0, 0.0, 1.0, null, null, 0.0, 0.0, 1.0, 1.0])"),
            std::string::npos)
      << series.out;
  auto stats = run({"stats", "--from=10", "--to=50"});
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(stats.err, damage);
  // Time with a value: 10 to 30 and 40 to 50; on from 10 to 12 only.
  EXPECT_NE(stats.out.find(R"("mean": 0.06666666666666667)"), std::string::npos) << stats.out;
  auto csv = run({"export", "--from=10", "--to=50"});
  EXPECT_EQ(csv.status, 0);
  EXPECT_NE(csv.out.find(",1\n"), std::string::npos);
  EXPECT_NE(csv.out.find("30,"), std::string::npos);
  // The break at 30 leaves the cell empty.
  std::string at_break;
  for (const auto& l : testutil::lines(csv.out))
    if (l.rfind("30,", 0) == 0) at_break = l;
  EXPECT_EQ(at_break.back(), ',') << csv.out;
  auto strict = run({"series", "--strict"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(testutil::lines(strict.err).size(), 1u);
  EXPECT_NE(strict.err.find(d / "2.jsons: line 2"), std::string::npos) << strict.err;

  // Every file damaged at its start: nothing to work on.
  write_file(d / "z.jsons", std::string(10, '\0'));
  auto none = testutil::run({KORATOOL_PATH, "stats", d / "z.jsons"});
  EXPECT_EQ(none.status, 1);

  auto check = testutil::run({KORATOOL_PATH, "check", d / "1.jsons", d / "2.jsons"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(
      testutil::lines(check.out),
      (std::vector<std::string>{
          R"({"fn": ")" + d / "1.jsons" +
              R"(", "kind": "jsons", "records": 2, "first": 10.0, "last": 12.0, "ok": true})",
          R"({"fn": ")" + d / "2.jsons" +
              R"x(", "kind": "jsons", "records": 1, "first": 30.0, "last": 30.0, "ok": false, "damage": {"offset": 53, "line": 2, "message": "the data ends in 64 zero bytes (from byte 53)"}})x"}));
  EXPECT_EQ(testutil::run({KORATOOL_PATH, "check", d / "1.jsons"}).status, 0);
}

// A value that is no number is damage of its file for the loading commands, like any other:
// the file is read up to it, its series break there, the next file is read, and one line on
// standard error says where. cat prints the records as they are.
TEST(Koratool, ValueThatIsNoNumberIsDamageOfTheLoadingCommands) {
  TempDir d;
  const std::string first = R"({"type": "value_integer", "k": "A", "v": 1, "t": 10})";
  const std::string bad = R"({"type": "value_integer", "k": "A", "v": null, "t": 20})";
  const std::string later = R"({"type": "value_integer", "k": "A", "v": 0, "t": 30})";
  write_file(d / "a.jsons", first + "\n" + bad + "\n" + later + "\n");
  // The same file damaged at the same place by a line that does not parse.
  write_file(d / "cut.jsons", first + "\n" + "{\"type\": \n" + later + "\n");
  write_file(d / "b.jsons",
             std::string(R"({"type": "value_integer", "k": "A", "v": 1, "t": 40})") + "\n");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KORATOOL_PATH);
    return testutil::run(args);
  };
  auto series = run({"series", d / "a.jsons", d / "b.jsons"});
  EXPECT_EQ(series.status, 0);
  EXPECT_EQ(series.err, d / "a.jsons" +
                            ": damaged at byte 53, line 2: field 'v' is not a number: null; the "
                            "data after it is not used\n");
  EXPECT_EQ(series.out, run({"series", d / "cut.jsons", d / "b.jsons"}).out);
  auto stats = run({"stats", d / "a.jsons", d / "b.jsons"});
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(stats.out, run({"stats", d / "cut.jsons", d / "b.jsons"}).out);
  auto strict = run({"series", "--strict", d / "a.jsons", d / "b.jsons"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find(d / "a.jsons: line 2: field 'v'"), std::string::npos) << strict.err;
  auto cat = run({"cat", d / "a.jsons"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, first + "\n" + bad + "\n" + later + "\n");
}
