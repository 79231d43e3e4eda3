// Recording readers, the time window, progress, the JSON-lines writers and koratool's
// recording commands.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <map>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/signals/legacy.h"
#include "koralib/signals/read.h"
#include "koralib/utils/streams.h"
#include "testutil.h"

using namespace koralib;
namespace u = koralib::utils;
using testutil::TempDir;
using testutil::write_file;

namespace {

using testutil::drain;
using testutil::Outcome;

Reading records(std::vector<Value> items) { return std::make_unique<VectorStream<Value>>(std::move(items)); }

Value rec_at(double t) { return Map{{"t", t}}; }

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

std::string xz_of(const TempDir& dir, const std::string& text) {
  std::string fn = dir / "tmp.xz";
  u::XzFileWriter w(fn);
  w.write(text);
  w.finish();
  return testutil::read_file(fn);
}

std::string msgpack_of(const std::vector<Value>& vs) {
  std::string s;
  for (const auto& v : vs) u::append_msgpack(s, v);
  return s;
}

const char REC[] = R"({"t": 5, "k": "IORSH_DI_001", "v": 1})";

}  // namespace

TEST(ReadJsonsRaw, LinesGarbageAndLineEnds) {
  const std::string rec = REC;
  struct Case {
    std::string text;
    std::vector<std::string> items;
    std::string error;  // part of the failure message, "" for none
  } cases[] = {
      {"xx" + rec + "yy\n", {"{}", rec, "{}"}, ""},
      {"  \t" + rec + "  \n", {rec}, ""},
      {"\n   \n\t\n", {}, ""},
      {"", {}, ""},
      {"xx" + rec + "\n", {"{}", rec}, ""},
      {rec + "yy", {rec, "{}"}, ""},
      {rec + "\r\n" + rec + "\r" + rec, {rec, rec, rec}, ""},
      {"\n\nno braces here\n", {"{}"}, ": line 3: invalid JSON"},
      {rec + "\n{\"t\": 1, \"k\": \"x\"", {rec}, ": line 2: invalid JSON"},
      {"{\"a\": 1} {\"b\": 2}\n", {}, "line 1: invalid JSON"},
      {R"({"i": 1, "f": 1.0, "n": null, "b": true, "l": [1, "x"], "m": {"z": -2}})",
       {R"({"i": 1, "f": 1.0, "n": null, "b": true, "l": [1, "x"], "m": {"z": -2}})"}, ""},
      {"{\"k\": \"caf\xc3\xa9\"}", {R"({"k": "caf\u00e9"})"}, ""},
      {"{\"k\": \"caf\xe9\"}\n", {}, "line 1:"},
      {"\xff\xfe" + rec + "\n", {}, "line 1: invalid UTF-8"},
      // The words the writers use for floats that JSON has no number for read back.
      {R"({"i": 1, "f": 1.0, "n": null, "b": false, "m": {"z": -2}, "v": NaN, "l": [Infinity, -Infinity], "s": "NaN \u00e9\ud83d\ude00"})",
       {R"({"i": 1, "f": 1.0, "n": null, "b": false, "m": {"z": -2}, "v": NaN, "l": [Infinity, -Infinity], "s": "NaN \u00e9\ud83d\ude00"})"}, ""},
      {"xx{\"v\": -Infinity}yy\n", {"{}", "{\"v\": -Infinity}", "{}"}, ""},
      {"{\"v\": nan}\n", {}, "line 1: invalid JSON"},
      {"{\"v\": NaN,}\n", {}, "line 1: invalid JSON"},
      {"{\"v\": NaNa}\n", {}, "line 1: invalid JSON"},
      {"{\"v\": \"\\ud800\", \"w\": NaN}\n", {}, "line 1: invalid JSON"},
  };
  for (const auto& c : cases) {
    auto o = drain(u::read_jsons_raw(u::memory_source(c.text, "mem.jsons")));
    EXPECT_EQ(o.items, c.items) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "") << c.text;
    } else {
      EXPECT_NE(o.error.find("mem.jsons"), std::string::npos) << o.error;
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
  }
}

// Lines are trimmed of Unicode's white space, not only of ASCII blanks.
TEST(ReadJsonsRaw, UnicodeWhiteSpaceAroundALine) {
  const std::string rec = REC;
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"\u00a0" + rec + "\u00a0\n", {rec}},
      {"\u3000\u3000" + rec + "\u3000\r\n", {rec}},
      {"\u2003 \u202f" + rec + "\t\u205f\n", {rec}},
      {"\u00a0\u3000\n\u2028\n", {}},
      // Other letters before or after the braces are garbage, as in ASCII.
      {"\u00a0\u00e9" + rec + "\u00e9\u00a0\n", {"{}", rec, "{}"}},
      {"\u200b" + rec + "\n", {"{}", rec}},
  };
  for (const auto& c : cases) {
    auto o = drain(u::read_jsons_raw(u::memory_source(c.text, "mem.jsons")));
    EXPECT_EQ(o.items, c.items) << c.text;
    EXPECT_EQ(o.error, "") << c.text;
  }
  // A broken sequence at either end is no white space: the line is not UTF-8.
  auto bad = drain(u::read_jsons_raw(u::memory_source(rec + "\xc2\n", "mem.jsons")));
  EXPECT_NE(bad.error.find("line 1: invalid UTF-8"), std::string::npos) << bad.error;
}

// Hands out its data a few bytes per read, so every line end falls on a read boundary.
class Trickle : public u::ByteSource {
 public:
  explicit Trickle(std::string data) : data_(std::move(data)) {}
  size_t read(char* dst, size_t n) override {
    size_t k = std::min({n, data_.size() - pos_, size_t{1} + pos_ % 3});
    memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  const std::string& name() const override { return name_; }

 private:
  std::string data_, name_ = "trickle";
  size_t pos_ = 0;
};

TEST(ReadJsonsRaw, LinesAcrossReadBoundaries) {
  std::string big(600000, 'a');  // longer than the reader's chunk
  std::string text = "{\"s\": \"" + big + "\"}\r\n";
  for (int i = 0; i < 200; ++i) text += std::string(REC) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\r" : "\n");
  for (int trickle = 0; trickle < 2; ++trickle) {
    auto src = trickle ? u::ByteSourcePtr(new Trickle(text)) : u::memory_source(text, "m");
    auto o = drain(u::read_jsons_raw(std::move(src)));
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(o.items.size(), 201u);
    EXPECT_EQ(o.items[0].size(), big.size() + 9);
    EXPECT_EQ(o.items[200], REC);
  }
  std::string msgs = msgpack_of({parse_json(REC), parse_json(REC), parse_json(REC)});
  auto o = drain(u::read_msgpacks_raw(u::ByteSourcePtr(new Trickle(msgs))));
  EXPECT_EQ(o.items, (std::vector<std::string>{REC, REC, REC}));
}

TEST(ReadJsons, PlainXzAndZipMember) {
  TempDir dir;
  std::string text = std::string(REC) + "\n" + REC + "\n";
  write_file(dir / "a.jsons", text);
  write_file(dir / "a.jsons.xz", xz_of(dir, text));
  write_file(dir / "b.msgpack", msgpack_of({parse_json(REC), parse_json(REC)}));
  write_file(dir / "b.msgpack.xz", xz_of(dir, msgpack_of({parse_json(REC), parse_json(REC)})));
  {
    int err = 0;
    zip_t* z = zip_open((dir / "arch.zip").c_str(), ZIP_CREATE, &err);
    ASSERT_TRUE(z);
    for (const char* m : {"sub/c.jsons.xz", "d.msgpack"}) {
      std::string data = std::string(m) == "d.msgpack" ? testutil::read_file(dir / "b.msgpack")
                                                         : testutil::read_file(dir / "a.jsons.xz");
      char* copy = static_cast<char*>(malloc(data.size()));
      memcpy(copy, data.data(), data.size());
      zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
      ASSERT_GE(zip_file_add(z, m, src, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  for (std::string name : {"a.jsons", "a.jsons.xz", "b.msgpack", "b.msgpack.xz", "arch.zip/sub/c.jsons.xz",
                           "arch.zip/d.msgpack"}) {
    auto o = drain(signals::read(dir / name));
    EXPECT_EQ(o.error, "") << name;
    EXPECT_EQ(o.items, (std::vector<std::string>{REC, REC})) << name;
  }
  auto o = drain(signals::read(dir / "arch.zip/missing.jsons"));
  EXPECT_NE(o.error.find("missing.jsons"), std::string::npos) << o.error;
}

TEST(Read, CountsTheBytesOfTheFilesAsStored) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::string(REC) + "\n";
  write_file(dir / "a.jsons.xz", xz_of(dir, text));
  write_file(dir / "b.msgpack", msgpack_of({parse_json(REC), parse_json(REC)}));
  write_file(dir / "c.dat", "");
  {
    int err = 0;
    zip_t* z = zip_open((dir / "arch.zip").c_str(), ZIP_CREATE, &err);
    ASSERT_TRUE(z);
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    ASSERT_GE(zip_file_add(z, "m.jsons", src, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  struct Case {
    std::string name;
    uint64_t size;  // what the bar measures: compressed bytes for XZ, the member's own for ZIP
  } cases[] = {{"a.jsons.xz", std::filesystem::file_size(dir / "a.jsons.xz")},
               {"b.msgpack", std::filesystem::file_size(dir / "b.msgpack")},
               {"c.dat", 0},
               {"arch.zip/m.jsons", text.size()}};
  for (const auto& c : cases) {
    signals::ByteProgress bytes;
    auto o = drain(signals::read({dir / c.name}, std::nullopt, std::nullopt, &bytes));
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(bytes.total, c.size) << c.name;
    EXPECT_EQ(bytes.consumed.load(), c.size) << c.name;
  }
  // All together, and a name whose size cannot be told counts nothing until it fails.
  signals::ByteProgress bytes;
  auto o = drain(signals::read({dir / "a.jsons.xz", dir / "b.msgpack", dir / "gone.jsons"},
                               std::nullopt, std::nullopt, &bytes));
  EXPECT_NE(o.error.find("gone.jsons"), std::string::npos);
  EXPECT_EQ(bytes.total, cases[0].size + cases[1].size);
  EXPECT_EQ(bytes.consumed.load(), bytes.total);
}

TEST(Read, ChoosesReaderBySuffixAndFailsOnUnknown) {
  TempDir dir;
  for (std::string name : {"a.DAT", "a.json", "a.msgpack.gz", "a.txt"}) {
    write_file(dir / name, std::string(REC) + "\n");
    Reading r = signals::read(dir / name);  // nothing happens before the first pull
    auto o = drain(std::move(r));
    EXPECT_EQ(o.error, "unkown file type " + (dir / name)) << name;
  }
  write_file(dir / "a.jsons", std::string(REC) + "\n" + REC + "\n");
  auto o = drain(signals::read(std::vector<std::string>{dir / "a.jsons", dir / "b.txt", dir / "a.jsons"}));
  EXPECT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.error, "unkown file type " + (dir / "b.txt"));
  auto missing = drain(signals::read(dir / "nope.jsons"));
  EXPECT_NE(missing.error.find("nope.jsons"), std::string::npos);
}

TEST(ReadHeader, FirstItemOnlyIfHeader) {
  TempDir dir;
  write_file(dir / "h.jsons", "{\"type\": \"header\", \"t\": 1}\n{broken\n");
  write_file(dir / "e.jsons", "");
  write_file(dir / "g.jsons", "x{\"type\": \"header\", \"t\": 1}\n");
  write_file(dir / "r.jsons", std::string(REC) + "\n");
  write_file(dir / "l.dat", std::string("\x0b") + std::string(16, 'U'));
  write_file(dir / "e.jsons.xz", "");
  auto h = signals::read_header(dir / "h.jsons");
  ASSERT_TRUE(h);
  EXPECT_EQ(to_json(*h), R"({"type": "header", "t": 1})");
  for (std::string name : {"e.jsons", "g.jsons", "r.jsons", "l.dat", "e.jsons.xz"})
    EXPECT_FALSE(signals::read_header(dir / name)) << name;
}

TEST(Read, OpensAtFirstPullAndClosesWhenDoneFailedOrDropped) {
  TempDir dir;
  write_file(dir / "a.jsons", std::string(REC) + "\n" + REC + "\n");
  write_file(dir / "bad.jsons", std::string(REC) + "\n{bad}\n");
  write_file(dir / "a.msgpack", msgpack_of({parse_json(REC), parse_json(REC)}));
  write_file(dir / "a.jsons.xz", xz_of(dir, std::string(REC) + "\n" + REC + "\n"));
  for (std::string name : {"a.jsons", "a.msgpack", "a.jsons.xz", "bad.jsons"}) {
    int base = open_fds();
    Value v;
    {
      Reading r = signals::read(dir / name);
      EXPECT_EQ(open_fds(), base) << name;
      ASSERT_TRUE(r->next(v));
      EXPECT_EQ(open_fds(), base + 1) << name;
    }
    EXPECT_EQ(open_fds(), base) << name << " dropped";
    Reading r = signals::read(dir / name);
    try {
      while (r->next(v)) {
      }
    } catch (const KoraError&) {
    }
    EXPECT_EQ(open_fds(), base) << name << " ended";
  }
}

TEST(FilterSinceTill, InclusiveBoundsAndStopAfterTill) {
  auto ts = [](std::vector<double> in, std::optional<double> since, std::optional<double> till) {
    std::vector<Value> items;
    for (double t : in) items.push_back(rec_at(t));
    return drain(u::filter_since_till(records(items), since, till)).items;
  };
  auto j = [](std::vector<double> ts) {
    std::vector<std::string> out;
    for (double t : ts) out.push_back(to_json(rec_at(t)));
    return out;
  };
  EXPECT_EQ(ts({100, 200}, 100, 200), j({100, 200}));
  EXPECT_EQ(ts({90, 150, 210, 160}, 100, 200), j({150}));
  EXPECT_EQ(ts({90, 150}, std::nullopt, 100), j({90}));
  // The rest of the input is not pulled once a record lies past till.
  int pulls = 0;
  std::vector<Value> items{rec_at(1), rec_at(5), rec_at(2)};
  auto src = std::make_unique<FnStream<Value>>([&](Value& out) {
    if (pulls >= 3) return false;
    out = items[pulls++];
    return true;
  });
  EXPECT_EQ(drain(u::filter_since_till(std::move(src), std::nullopt, 3)).items.size(), 1u);
  EXPECT_EQ(pulls, 2);
  // Gap markers carry no time: handed on untouched, with or without bounds.
  EXPECT_EQ(drain(u::filter_since_till(records({Gap{}, rec_at(1), Gap{}}), 0, 10)).items,
            (std::vector<std::string>{"{}", to_json(rec_at(1)), "{}"}));
}

TEST(Progress, QuantisedReportsAndFinalOne) {
  struct Case {
    std::vector<double> ts;
    std::vector<double> reports;
  } cases[] = {
      {{100, 100, 200}, {0.0, 1.0, 1}},
      {{}, {1}},
      {{50, 300}, {0.0, 1.0, 1}},
      {{100, 100.5, 100.9, 101, 101.99, 102, 150}, {0.0, 0.01, 0.02, 0.5, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Value> items;
    for (double t : c.ts) items.push_back(rec_at(t));
    std::vector<double> got;
    auto o = drain(u::progress(records(items), 100, 200, [&](double p) { got.push_back(p); }));
    EXPECT_EQ(o.items.size(), c.ts.size());
    ASSERT_EQ(got.size(), c.reports.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.reports[i]) << i;
  }
  // A time-ordered reading of many records reports each step once.
  std::vector<Value> many;
  for (int i = 0; i <= 100000; ++i) many.push_back(rec_at(100 + i * 0.001));
  int calls = 0;
  drain(u::progress(records(many), 100, 200, [&](double) { ++calls; }));
  EXPECT_LE(calls, 102);
  EXPECT_THROW(u::progress(records({}), 5, 5, [](double) {}), KoraError);
}

TEST(ReadMsgpacksRaw, RecordsAndBadData) {
  Value rec = parse_json(R"({"t": 1.5, "k": "caf\u00e9", "v": -3, "l": [null, true, 2.5], "m": {}})");
  std::string good = msgpack_of({rec, rec});
  auto o = drain(u::read_msgpacks_raw(u::memory_source(good, "m.msgpack")));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.items, (std::vector<std::string>{to_json(rec), to_json(rec)}));

  size_t one = good.size() / 2;
  struct Case {
    std::string data;
    size_t items;
    std::string error;
  } cases[] = {
      {good.substr(0, one + 5), 1, "byte offset " + std::to_string(one) + ": MessagePack data ends inside an object"},
      {good.substr(0, one) + "\xcb\x40", 1, "ends inside an object"},
      {std::string("\xdd\xff\xff\xff\xff") + "\x01", 0, "ends inside an object"},  // array of 4G items
      {std::string("\xdf\xff\xff\xff\xff"), 0, "ends inside an object"},           // map of 4G pairs
      {std::string("\xdb\xff\xff\xff\xff") + std::string(1000, 'a'), 0, "ends inside an object"},
      {std::string("\xa2\xc3\x28"), 0, "byte offset 0: text is not valid UTF-8"},
      {std::string("\x81\x01\x02"), 0, "map key is not text"},
      {std::string("\xc1"), 0, "invalid MessagePack data"},
      {std::string(100, '\x91') + "\x01", 0, "nested deeper"},
  };
  for (const auto& c : cases) {
    auto r = drain(u::read_msgpacks_raw(u::memory_source(c.data, "m.msgpack")));
    EXPECT_EQ(r.items.size(), c.items) << c.error;
    EXPECT_NE(r.error.find("m.msgpack: "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

TEST(ReadMsgpacksRaw, LyingHeadersDoNotAllocateTheirLength) {
  // Thousands of array headers each announcing 65535 items: memory follows the bytes present.
  std::string data = "\xdc\xff\xff";
  for (int i = 0; i < 20000; ++i) data += "\xdc\xff\xff";
  auto r = drain(u::read_msgpacks_raw(u::memory_source(data, "m")));
  EXPECT_NE(r.error.find("nested deeper"), std::string::npos) << r.error;
  std::string flat = "\xdc\xff\xff";
  for (int i = 0; i < 20000; ++i) flat += "\x90";  // empty arrays as items
  r = drain(u::read_msgpacks_raw(u::memory_source(flat, "m")));
  EXPECT_NE(r.error.find("ends inside an object"), std::string::npos) << r.error;
}

TEST(ReadXz, TruncatedAndCorrupt) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(REC) + "\n";
  std::string xz = xz_of(dir, text);
  std::string flipped = xz;
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    std::string name, data, error;
  } cases[] = {
      {"cut.jsons.xz", xz.substr(0, xz.size() - 20), "truncated"},
      {"cut2.jsons.xz", xz.substr(0, 30), "truncated"},
      {"notxz.jsons.xz", text, "not XZ data"},
      {"flip.jsons.xz", flipped, "cut.jsons.xz"},
      {"cut.msgpack.xz", xz_of(dir, msgpack_of({parse_json(REC)})).substr(0, 40), "truncated"},
  };
  cases[3].error = "corrupt XZ data";
  for (const auto& c : cases) {
    write_file(dir / c.name, c.data);
    auto r = drain(signals::read(dir / c.name));
    EXPECT_NE(r.error.find(dir / c.name), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

// A damaged recording of any format, read past damage, hands on exactly the records of its
// undamaged prefix (the data up to the damage's offset, read alone) and reports the damage; the
// next file is read. Cuts fall inside records, inside an XZ stream's block, its index and its
// footer; a power cut leaves a zero-filled tail; a bad line stops a file in its middle.
TEST(ReadDamaged, EveryFormatGivesItsUndamagedPrefix) {
  TempDir dir;
  const std::string k = KORATOOL_PATH;
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += fmt::format(R"({{"type": "value_integer", "k": "IORSH_DI_{:03d}", "t": {}.5, "v": {}}})",
                        i % 7, 1000 + i, i % 2) + "\n";
  write_file(dir / "full.jsons", text);
  for (const char* f : {"full.msgpack", "full.dat"})
    ASSERT_EQ(testutil::run({k, "convert", dir / "full.jsons", dir / f}).status, 0);
  const std::string msgpack = testutil::read_file(dir / "full.msgpack");
  const std::string dat = testutil::read_file(dir / "full.dat");
  const std::string jsons_xz = xz_of(dir, text), msgpack_xz = xz_of(dir, msgpack);
  auto zeros = [](size_t n) { return std::string(n, '\0'); };
  std::string bad_middle = text;
  size_t mid_line = bad_middle.find('\n', bad_middle.size() / 2) + 1;
  bad_middle.replace(mid_line, 5, "{\"t\":");  // the line no longer parses
  struct Case {
    std::string what, kind, data;
  } cases[] = {
      {"jsons cut inside a line", ".jsons", text.substr(0, text.size() / 3 + 7)},
      {"jsons zero-filled tail", ".jsons", text.substr(0, text.size() / 2 + 3) + zeros(4096)},
      {"jsons bad middle line", ".jsons", bad_middle},
      {"jsons damaged at its start", ".jsons", zeros(100)},
      {"xz cut inside the block", ".jsons.xz", jsons_xz.substr(0, jsons_xz.size() / 2)},
      {"xz cut in the index", ".jsons.xz", jsons_xz.substr(0, jsons_xz.size() - 20)},
      {"xz cut in the footer", ".jsons.xz", jsons_xz.substr(0, jsons_xz.size() - 5)},
      {"xz zero-filled tail", ".jsons.xz",
       jsons_xz.substr(0, jsons_xz.size() * 2 / 3) + zeros(jsons_xz.size() / 3)},
      {"xz corrupt in the middle", ".jsons.xz",
       jsons_xz.substr(0, jsons_xz.size() / 2) + "garbage!" + jsons_xz.substr(jsons_xz.size() / 2 + 8)},
      {"msgpack cut inside an object", ".msgpack", msgpack.substr(0, msgpack.size() / 3 + 5)},
      {"msgpack zero-filled tail", ".msgpack", msgpack.substr(0, msgpack.size() / 2) + zeros(500)},
      {"msgpack.xz cut", ".msgpack.xz", msgpack_xz.substr(0, msgpack_xz.size() / 2)},
      {"dat cut inside a record", ".dat", dat.substr(0, dat.size() / 2 + 3)},
      {"dat zero-filled tail", ".dat", dat.substr(0, dat.size() / 2) + zeros(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fn = dir / ("damaged" + c.kind), after = dir / "after.jsons";
    write_file(fn, c.data);
    write_file(after, text.substr(0, text.find('\n') + 1));
    signals::ByteProgress bytes;
    signals::ReadReport report;
    std::vector<std::string> got;
    // Records only: the gap marker that a line of garbage gives before it fails is no record.
    auto records = [](Outcome x) {
      std::erase(x.items, std::string("{}"));
      return x;
    };
    Outcome o = records(
        drain(signals::read({fn, after}, std::nullopt, std::nullopt, &bytes, true, &report)));
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(report.damages.size(), 1u);
    const auto& d = report.damages[0];
    EXPECT_EQ(d.fn, fn);
    // The next file was read: its one record is last.
    ASSERT_FALSE(o.items.empty());
    EXPECT_EQ(o.items.back(), to_json(parse_json(text.substr(0, text.find('\n')))));
    o.items.pop_back();
    EXPECT_EQ(d.records, o.items.size());
    // The prefix up to the damage, read alone as a plain file, gives the same records whole.
    // Of a compressed file that is what the decoder gave before it failed: corrupt data may
    // decode to other bytes before the failure shows, and only the parse guards those.
    bool xz = c.kind.ends_with(".xz");
    std::string kind = xz ? c.kind.substr(0, c.kind.size() - 3) : c.kind, data = c.data;
    if (xz) {
      data.clear();
      auto src = u::open_xz(u::memory_source(c.data));
      char buf[4096];
      try {
        for (size_t k; (k = src->read(buf, sizeof buf)) > 0;) data.append(buf, k);
      } catch (const CorruptDataError&) {
      }
    }
    std::string prefix_fn = dir / ("prefix" + kind);
    ASSERT_LE(d.offset, data.size());
    write_file(prefix_fn, data.substr(0, d.offset));
    Outcome p = drain(signals::read(prefix_fn));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(o.items, p.items);
    if (!o.items.empty()) {
      EXPECT_EQ(d.last_t, parse_json(o.items.back()).get("t")->as_number());
    }
    EXPECT_FALSE(d.message.empty());
    // Read plainly, the damage fails the reading after the same records.
    Outcome strict = records(drain(signals::read(fn)));
    EXPECT_NE(strict.error, "");
    EXPECT_EQ(strict.items, o.items);
  }
}

namespace {

// A recording in every format, with where each of its records begins and ends as stored (for
// the legacy format: every record of the file, time codes and declarations included).
struct Stored {
  std::string data;
  std::vector<std::pair<size_t, size_t>> spans;
};

// Values that end in zero bytes as stored (0, 2.0, whole times) beside some that do not.
std::vector<Value> zero_prone_records() {
  std::vector<Value> recs;
  for (int i = 0; i < 40; ++i) {
    double t = 1700000000 + i * 0.5;
    if (i % 3 == 2)
      recs.push_back(
          Map{{"type", "value_float"}, {"k", "IORSH_AI_01"}, {"t", t}, {"v", i % 2 ? 876.5 : 2.0}});
    else
      recs.push_back(Map{{"type", "value_integer"}, {"k", "IORSH_DI_001"}, {"t", t}, {"v", i % 2}});
  }
  return recs;
}

Stored stored_jsons(const std::vector<Value>& recs) {
  Stored s;
  for (const auto& r : recs) {
    size_t a = s.data.size();
    u::append_jsons_line(s.data, r);
    s.spans.emplace_back(a, s.data.size());
  }
  return s;
}

Stored stored_msgpack(const std::vector<Value>& recs) {
  Stored s;
  for (const auto& r : recs) {
    size_t a = s.data.size();
    u::append_msgpack(s.data, r);
    s.spans.emplace_back(a, s.data.size());
  }
  return s;
}

Stored stored_dat(const std::vector<Value>& recs) {
  Stored s;
  auto add = [&](const std::string& bytes) {
    s.spans.emplace_back(s.data.size(), s.data.size() + bytes.size());
    s.data += bytes;
  };
  add(signals::encode_variables(Map{}));  // the header
  add(signals::encode_variables(Map{{"IORSH_DI_001", 1}}).substr(17));
  add(signals::encode_variables(Map{{"IORSH_AI_01", 2}}).substr(17));
  std::optional<signals::LocalDateTime> prev;
  for (const auto& r : recs) {
    auto dt = signals::epoch_to_local(r.get("t")->as_number());
    add(signals::encode_time(dt, prev));
    prev = dt;
    const Value& v = *r.get("v");
    add(v.is_int() ? signals::encode_value(1, v.as_int())
                   : signals::encode_value_float(2, v.as_number()));
  }
  return s;
}

}  // namespace

// A recording whose tail is zeros (the file system reserved the space, the power cut kept the
// data from the disk) is damaged from the record in which the zeros begin, even where they
// would complete that record: every record before it is handed on, that one and nothing after.
TEST(ReadDamaged, ZeroTailIsDamageFromTheRecordInWhichItBegins) {
  TempDir dir;
  testutil::ScopedTz tz("UTC");
  const auto recs = zero_prone_records();
  struct Format {
    std::string kind;
    Stored stored;
    bool lines;
  } formats[] = {{".jsons", stored_jsons(recs), true},
                 {".msgpack", stored_msgpack(recs), false},
                 {".dat", stored_dat(recs), false}};
  const std::string after = dir / "after.jsons";
  write_file(after, std::string(REC) + "\n");
  for (const auto& f : formats) {
    const std::string& full = f.stored.data;
    const auto& spans = f.stored.spans;
    // Cuts around the 21st record (a float whose stored form ends in zeros) and the next (in the
    // legacy file, the 21st value record and the time code after it).
    const size_t k = f.kind == ".dat" ? 3 + 2 * 20 + 1 : 20;
    struct Cut {
      const char* what;
      size_t at;
    } cuts[] = {
        {"at a record's start", spans[k].first},
        {"one byte into a record", spans[k].first + 1},
        {"in the middle of a record", (spans[k].first + spans[k].second) / 2},
        {"one byte before a record's end", spans[k].second - 1},
        {"inside the next record", spans[k + 1].first + 2},
        {"at the end of the data", full.size()},
        {"nothing written", 0},
    };
    for (const auto& c : cuts) {
      for (size_t n : {2, 9, 4096}) {
        SCOPED_TRACE(fmt::format("{} cut {} ({}), {} zeros", f.kind, c.what, c.at, n));
        // The zeros begin where the data's own last bytes that are not zero end.
        size_t z = c.at;
        while (z > 0 && full[z - 1] == '\0') --z;
        size_t begin = z, end = z, line = 1;
        for (size_t i = 0; i < spans.size(); ++i) {
          if (spans[i].first <= z && z < spans[i].second) std::tie(begin, end) = spans[i];
          if (spans[i].second <= z) line = i + 2;
        }
        ASSERT_NE(c.at + n, end) << "zeros that end the record to the byte are another test";
        const std::string fn = dir / ("tail" + f.kind);
        write_file(fn, full.substr(0, c.at) + std::string(n, '\0'));
        const std::string prefix = dir / ("prefix" + f.kind);
        write_file(prefix, full.substr(0, begin));
        const Outcome expected = drain(signals::read(prefix));
        ASSERT_EQ(expected.error, "");

        signals::ByteProgress bytes;
        signals::ReadReport report;
        Outcome o =
            drain(signals::read({fn, after}, std::nullopt, std::nullopt, &bytes, true, &report));
        ASSERT_EQ(o.error, "");
        ASSERT_FALSE(o.items.empty());
        EXPECT_EQ(o.items.back(), REC);  // the next file is read
        o.items.pop_back();
        EXPECT_EQ(o.items, expected.items);
        ASSERT_EQ(report.damages.size(), 1u);
        const auto& d = report.damages[0];
        EXPECT_EQ(d.offset, begin);
        EXPECT_EQ(d.line, f.lines ? std::optional<uint64_t>(line) : std::nullopt);
        EXPECT_EQ(d.records, expected.items.size());
        EXPECT_NE(d.message.find("zero bytes"), std::string::npos) << d.message;
        // Read plainly, the damage fails the reading after the same records.
        Outcome plain = drain(signals::read(fn));
        EXPECT_NE(plain.error, "");
        EXPECT_EQ(plain.items, expected.items);
        // So does health's scan.
        size_t scanned = 0;
        std::optional<uint64_t> scan_damage;
        try {
          auto scan = signals::scan_one(fn);
          u::RecordFields fields;
          while (scan->next(fields)) ++scanned;
        } catch (const DamageError& e) {
          scan_damage = e.offset();
        }
        EXPECT_EQ(scanned, expected.items.size());
        EXPECT_EQ(scan_damage, begin);
      }
    }
  }
}

// Under XZ the zeros are compressed bytes: what the bytes before them decompress to is read,
// its whole lines or objects handed on, and the file is damaged there, also where the stream
// was complete before the zeros (which the decoder would take as padding).
TEST(ReadDamaged, ZeroTailOfACompressedRecording) {
  TempDir dir;
  const auto recs = zero_prone_records();
  struct Format {
    std::string kind;
    Stored stored;
  } formats[] = {{".jsons", stored_jsons(recs)}, {".msgpack", stored_msgpack(recs)}};
  for (const auto& f : formats) {
    const std::string xz = xz_of(dir, f.stored.data);
    for (size_t cut : {size_t{0}, xz.size() / 4, xz.size() / 2, xz.size() * 3 / 4, xz.size()}) {
      for (size_t n : {2, 4, 4096}) {
        SCOPED_TRACE(fmt::format("{}.xz cut at {} of {}, {} zeros", f.kind, cut, xz.size(), n));
        size_t z = cut;
        while (z > 0 && xz[z - 1] == '\0') --z;
        // What the bytes before the zeros decompress to, and the whole records in it. Where
        // that ends in zeros itself, they are where the data ends for a reader.
        std::string out;
        auto src = u::open_xz(u::memory_source(xz.substr(0, z)));
        char buf[4096];
        try {
          for (size_t k; (k = src->read(buf, sizeof buf)) > 0;) out.append(buf, k);
        } catch (const CorruptDataError&) {
        }
        while (!out.empty() && out.back() == '\0') out.pop_back();
        size_t whole = 0, line = 1;
        for (const auto& [a, b] : f.stored.spans)
          if (b <= out.size()) {
            whole = b;
            ++line;
          }
        const std::string prefix = dir / ("prefix" + f.kind);
        write_file(prefix, f.stored.data.substr(0, whole));
        const Outcome expected = drain(signals::read(prefix));
        ASSERT_EQ(expected.error, "");

        const std::string fn = dir / ("tail" + f.kind + ".xz");
        write_file(fn, xz.substr(0, cut) + std::string(n, '\0'));
        signals::ByteProgress bytes;
        signals::ReadReport report;
        Outcome o = drain(signals::read({fn}, std::nullopt, std::nullopt, &bytes, true, &report));
        ASSERT_EQ(o.error, "");
        EXPECT_EQ(o.items, expected.items);
        ASSERT_EQ(report.damages.size(), 1u);
        EXPECT_EQ(report.damages[0].offset, whole);
        EXPECT_EQ(report.damages[0].line,
                  f.kind == ".jsons" ? std::optional<uint64_t>(line) : std::nullopt);
        EXPECT_NE(report.damages[0].message.find("compressed data ends in"), std::string::npos)
            << report.damages[0].message;
        if (cut == xz.size()) {
          EXPECT_EQ(o.items.size(), recs.size());
        }
      }
    }
  }
}

// A record may end in zero bytes as it was written (a value 0, a float of few digits, a whole
// time, a name's padding): where the data ends with such a record, it is whole. One zero more
// than the record holds makes the zeros a tail again, and that record damaged.
TEST(ReadDamaged, RecordsThatEndInZeroBytesAreNoTail) {
  TempDir dir;
  testutil::ScopedTz tz("UTC");
  auto recs = zero_prone_records();
  // The last value record stores the integer 0 (.dat: 09 00 01 00 00); as MessagePack, its
  // whole time, its last field, ends in zero bytes.
  recs.back() =
      Map{{"type", "value_integer"}, {"k", "IORSH_DI_001"}, {"v", 0}, {"t", 1700000100.0}};
  struct Case {
    std::string kind;
    Stored stored;
  } cases[] = {{".msgpack", stored_msgpack(recs)},
               {".dat", stored_dat(recs)},
               // A legacy file of its header and variable table only: the names' padding ends it.
               {".dat", stored_dat({})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " of " + std::to_string(c.stored.spans.size()) + " records");
    const std::string& full = c.stored.data;
    ASSERT_EQ(full.back(), '\0');
    write_file(dir / ("whole" + c.kind), full);
    // The same records as when something that is no zero follows them: a legacy header, a
    // MessagePack record of no fields.
    bool dat = c.kind == ".dat";
    write_file(dir / ("reference" + c.kind), full + (dat ? "\x0b" + std::string(16, 'U') : "\x80"));
    Outcome reference = drain(signals::read(dir / ("reference" + c.kind)));
    ASSERT_EQ(reference.error, "");
    if (!dat) reference.items.pop_back();
    signals::ByteProgress bytes;
    signals::ReadReport report;
    Outcome whole = drain(signals::read({dir / ("whole" + c.kind)}, std::nullopt, std::nullopt,
                                        &bytes, false, &report));
    EXPECT_EQ(whole.error, "");
    EXPECT_TRUE(report.damages.empty());
    EXPECT_EQ(whole.items, reference.items);

    write_file(dir / ("more" + c.kind), full + std::string(1, '\0'));
    signals::ReadReport more_report;
    Outcome more = drain(signals::read({dir / ("more" + c.kind)}, std::nullopt, std::nullopt,
                                       &bytes, false, &more_report));
    ASSERT_EQ(more_report.damages.size(), 1u);
    EXPECT_EQ(more_report.damages[0].offset, c.stored.spans.back().first);
    std::vector<std::string> all_but_last = reference.items;
    if (c.kind == ".msgpack" || c.stored.spans.size() > 3) all_but_last.pop_back();
    EXPECT_EQ(more.items, all_but_last);
  }
}

// A data record whose value is no number cannot be loaded: a load (and check) reads the file up
// to it and reports it as the file's damage, with its line; a plain reading hands it on as it
// is, and so does cat. Headers and footers carry no value; a range record's value is its avg.
TEST(ReadDamaged, ValueThatIsNoNumberIsDamageOfALoad) {
  TempDir dir;
  const std::string before = std::string(R"({"type": "header", "t": 1.0})") + "\n" +
                             R"({"type": "value_integer", "k": "A", "v": 1, "t": 10})" + "\n";
  const std::string after =
      std::string(R"({"type": "value_integer", "k": "A", "v": 0, "t": 30})") + "\n";
  struct Case {
    std::string line;
    std::string message;  // "" when the record loads
  } cases[] = {
      {R"({"type": "value_integer", "k": "A", "v": null, "t": 20})",
       "field 'v' is not a number: null"},
      {R"({"type": "value_integer", "k": "A", "v": "open", "t": 20})",
       R"(field 'v' is not a number: "open")"},
      {R"({"k": "A", "t": 20, "v": [1]})", "field 'v' is not a number: [1]"},
      {R"({"type": "range_float", "k": "B", "min": 1, "max": 2, "avg": "x", "t": 20})",
       R"(field 'avg' is not a number: "x")"},
      {R"({"type": "range_float", "k": "B", "min": 1, "max": 2, "avg": 1.5, "v": null, "t": 20})",
       ""},
      {R"({"type": "value_integer", "k": "A", "v": true, "t": 20})", ""},
      {R"({"type": "value_integer", "k": "A", "avg": null, "v": 2, "t": 20})", ""},
      {R"({"type": "footer", "v": null, "t": 20})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = before + c.line + "\n" + after;
    const std::vector<std::string> all = {
        R"({"type": "header", "t": 1.0})",
        R"({"type": "value_integer", "k": "A", "v": 1, "t": 10})", to_json(parse_json(c.line)),
        R"({"type": "value_integer", "k": "A", "v": 0, "t": 30})"};
    std::string msgs;
    size_t at = 0;
    for (const auto& l : testutil::lines(text)) {
      if (l == c.line) at = msgs.size();
      u::append_msgpack(msgs, parse_json(l));
    }
    write_file(dir / "v.jsons", text);
    write_file(dir / "v.msgpack", msgs);
    write_file(dir / "v.jsons.xz", xz_of(dir, text));
    struct File {
      std::string fn;
      uint64_t offset;
      std::optional<uint64_t> line;
    } files[] = {{dir / "v.jsons", before.size(), 3},
                 {dir / "v.jsons.xz", before.size(), 3},
                 {dir / "v.msgpack", at, std::nullopt}};
    for (const auto& f : files) {
      SCOPED_TRACE(f.fn);
      EXPECT_EQ(drain(signals::read(f.fn)).items, all);
      signals::ByteProgress bytes;
      signals::ReadReport report;
      Outcome o = drain(signals::read({f.fn}, std::nullopt, std::nullopt, &bytes, true, &report));
      EXPECT_EQ(o.error, "");
      // The scan of health judges as the load does.
      std::string scan_error;
      std::optional<uint64_t> scan_line;
      size_t scanned = 0;
      try {
        auto scan = signals::scan_one(f.fn);
        u::RecordFields fields;
        while (scan->next(fields)) ++scanned;
      } catch (const DamageError& e) {
        scan_error = e.cause();
        scan_line = e.line();
        EXPECT_EQ(e.offset(), f.offset);
      }
      if (c.message.empty()) {
        EXPECT_EQ(o.items, all);
        EXPECT_TRUE(report.damages.empty());
        EXPECT_EQ(scan_error, "");
        EXPECT_EQ(scanned, 4u);
        continue;
      }
      EXPECT_EQ(o.items, std::vector<std::string>(all.begin(), all.begin() + 2));
      ASSERT_EQ(report.damages.size(), 1u);
      const auto& d = report.damages[0];
      EXPECT_EQ(d.offset, f.offset);
      EXPECT_EQ(d.line, f.line);
      EXPECT_EQ(d.message, c.message);
      EXPECT_EQ(d.records, 2u);
      EXPECT_EQ(d.last_t, 10.0);
      EXPECT_EQ(scan_error, c.message);
      EXPECT_EQ(scan_line, f.line);
      EXPECT_EQ(scanned, 2u);
    }
  }
}

// A ZIP member whose stream fails gives what it gave before the failure.
TEST(ReadDamaged, ZipMemberGivesWhatItsStreamGaveBefore) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += fmt::format(R"({{"type": "value_integer", "k": "K{}", "t": {}.0, "v": {}}})", i % 13,
                        i, (i * 7919) % 1000) + "\n";
  std::string zfn = dir / "m.zip";
  int err = 0;
  zip_t* z = zip_open(zfn.c_str(), ZIP_CREATE, &err);
  ASSERT_TRUE(z);
  zip_file_add(z, "a.jsons", zip_source_buffer(z, text.data(), text.size(), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  std::string zip = testutil::read_file(zfn);
  // Flip bytes inside the member's compressed data, well after its local header.
  for (size_t i = zip.size() / 2; i < zip.size() / 2 + 16; ++i) zip[i] = static_cast<char>(~zip[i]);
  write_file(zfn, zip);
  signals::ByteProgress bytes;
  signals::ReadReport report;
  Outcome o = drain(signals::read({zfn + "/a.jsons"}, std::nullopt, std::nullopt, &bytes, false, &report));
  EXPECT_EQ(o.error, "");
  ASSERT_EQ(report.damages.size(), 1u);
  EXPECT_EQ(report.damages[0].records, o.items.size());
  // The member's stream as it came, up to its failure: a check at its end cannot vouch for
  // what came before, only the parse does.
  std::string given;
  auto src = u::open_file(zfn + "/a.jsons");
  char buf[4096];
  try {
    for (size_t k; (k = src->read(buf, sizeof buf)) > 0;) given.append(buf, k);
  } catch (const CorruptDataError&) {
  }
  ASSERT_LE(report.damages[0].offset, given.size());
  write_file(dir / "prefix.jsons", given.substr(0, report.damages[0].offset));
  EXPECT_EQ(drain(signals::read(dir / "prefix.jsons")).items, o.items);
}

// A few kilobytes of XZ can unpack to one line or one object of millions of values, which
// would take gigabytes as values; a record stops at 1 MiB, and just below that still reads.
TEST(ReadXz, OneHugeRecordFailsInsteadOfEatingMemory) {
  TempDir dir;
  auto zeros = [](size_t n) {
    std::string s = R"({"t": 1.0, "v": [0)";
    for (size_t i = 1; i < n; ++i) s += ",0";
    return s + "]}\n";
  };
  auto nils = [](uint32_t n) {
    std::string s = "\x81\xa1v\xdd";
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((n >> shift) & 0xff);
    return s + std::string(n, '\xc0');
  };
  struct Case {
    std::string name, data;
    size_t items;
    std::string error;
  } cases[] = {
      {"wide.jsons.xz", zeros(1 << 20), 0, "line 1: line longer than 1048576 bytes"},
      {"near.jsons.xz", zeros(500000) + zeros(1), 2, ""},
      {"wide.msgpack.xz", nils(1 << 21), 0, "byte offset 0: object larger than 1048576 bytes"},
      {"near.msgpack.xz", nils(1000000) + nils(1), 2, ""},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, xz_of(dir, c.data));
    auto r = drain(signals::read(dir / c.name));
    EXPECT_EQ(r.items.size(), c.items) << c.name;
    if (c.error.empty())
      EXPECT_EQ(r.error, "") << c.name;
    else
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

// Objects of very many keys read member by member in their order, a repeated key in its first
// place with the later value, and the next record (fewer keys) drops the rest. Such a line
// once took more than a minute: every key was looked for among all before it.
TEST(ReadJsonsRaw, ObjectsOfVeryManyKeys) {
  const int n = 50000;  // both forms stay below the 1 MiB a record may take
  std::string line = "{";
  for (int i = 0; i < n; ++i) line += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  line += "\"k5\": -5}";
  auto check = [&](std::vector<Value> items, const std::string& what) {
    ASSERT_EQ(items.size(), 2u) << what;
    const Map& m = items[0].as_map();
    ASSERT_EQ(m.size(), static_cast<size_t>(n)) << what;
    EXPECT_EQ((m.begin() + 5)->first, "k5") << what;
    EXPECT_EQ((m.begin() + 5)->second, Value(-5)) << what;
    EXPECT_EQ(m.back().second, Value(n - 1)) << what;
    EXPECT_EQ(to_json(items[1]), R"({"t": 1})") << what;
  };
  auto collect_all = [](Reading r) {
    std::vector<Value> out;
    Value v;
    while (r->next(v)) out.push_back(v);  // copies: the reader refills v
    return out;
  };
  check(collect_all(u::read_jsons_raw(u::memory_source(line + "\n{\"t\": 1}\n", "m.jsons"))),
        "JSON lines");

  std::string mp = "\xdf";
  for (int shift = 24; shift >= 0; shift -= 8) mp += static_cast<char>(((n + 1) >> shift) & 0xff);
  auto text = [&](const std::string& s) { mp += static_cast<char>(0xa0 | s.size()) + s; };
  auto number = [&](int64_t v) {
    mp += "\xd3";
    for (int shift = 56; shift >= 0; shift -= 8) mp += static_cast<char>((v >> shift) & 0xff);
  };
  for (int i = 0; i < n; ++i) {
    text("k" + std::to_string(i));
    number(i);
  }
  text("k5");
  number(-5);
  mp += "\x81\xa1t\x01";
  check(collect_all(u::read_msgpacks_raw(u::memory_source(mp, "m.msgpack"))), "MessagePack");
}

// The readers refill the map of the record before; whatever the shapes that follow each other
// (other keys, fewer or more, a repeated key, a value of another kind under the same key), each
// record reads as it does on its own.
TEST(ReadJsonsRaw, RefilledRecordsEqualFreshOnes) {
  const std::vector<std::string> lines = {
      R"({"type": "value_integer", "k": "A", "v": 1, "t": 1.0, "reason": "change"})",
      R"({"type": "range_float", "k": "B", "min": 1.5, "max": 2, "avg": 1.75, "t": 2.0})",
      R"({"type": "value_integer", "k": "A", "v": 0, "t": 3.0, "reason": "change"})",
      R"({"k": "A", "type": "value_integer", "v": "x", "t": 4})",
      R"({"a": 1, "b": 2, "c": 3})",
      R"({"b": 1, "b": 2, "a": 3})",
      R"({"a": 1, "c": 2, "a": 3, "c": 4, "d": 5})",
      R"({"c": [1, {"x": 2}], "a": null, "b": true})",
      R"({})",
      R"({"k": "a rather longer text than fits inline in a string", "t": 5})",
      R"({"k": "short", "t": 6})",
  };
  std::string all, packed;
  std::vector<Value> fresh;
  for (const auto& l : lines) {
    all += l + "\n";
    fresh.emplace_back();
    ASSERT_TRUE(u::read_jsons_raw(u::memory_source(l + "\n", "one.jsons"))->next(fresh.back()));
    u::append_msgpack(packed, fresh.back());
  }
  std::vector<Reading> readings;
  readings.push_back(u::read_jsons_raw(u::memory_source(all, "m.jsons")));
  readings.push_back(u::read_msgpacks_raw(u::memory_source(packed, "m.msgpack")));
  for (auto& r : readings) {
    Value v;
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_TRUE(r->next(v)) << lines[i];
      EXPECT_EQ(v, fresh[i]) << lines[i];
      EXPECT_EQ(to_json(v), to_json(fresh[i])) << lines[i];  // the order of the keys too
    }
    EXPECT_FALSE(r->next(v));
  }
}

TEST(SaveToJsons, CompleteFileOnlyUnderTheTargetName) {
  TempDir dir;
  std::string fn = dir / "x.jsons";
  Value rec = Map{{"k", "caf\xc3\xa9"}, {"t", 1.0}, {"v", 2}};
  const std::string line = "{\"k\": \"caf\\u00e9\", \"t\": 1.0, \"v\": 2}\n";

  write_file(fn + "_", "stale\n");
  {
    Reading r = u::save_to_jsons(fn, records({rec, rec, rec}));
    Value v;
    ASSERT_TRUE(r->next(v));
    ASSERT_TRUE(r->next(v));
  }  // abandoned
  EXPECT_EQ(testutil::read_file(fn + "_"), line + line);
  EXPECT_FALSE(std::filesystem::exists(fn));

  auto failing = std::make_unique<FnStream<Value>>([&, n = 0](Value& out) mutable {
    if (n++ == 1) throw FormatError("boom");
    out = rec;
    return true;
  });
  write_file(fn, "old\n");
  EXPECT_EQ(drain(u::save_to_jsons(fn, std::move(failing))).error, "boom");
  EXPECT_EQ(testutil::read_file(fn), "old\n");
  EXPECT_EQ(testutil::read_file(fn + "_"), line);

  auto o = drain(u::save_to_jsons(fn, records({rec, Gap{}, rec})));
  EXPECT_EQ(o.items.size(), 3u);
  EXPECT_EQ(testutil::read_file(fn), line + "{}\n" + line);  // replaces the old target
  EXPECT_FALSE(std::filesystem::exists(fn + "_"));
}

TEST(AppendToJsons, CreatesThenAppends) {
  TempDir dir;
  std::string fn = dir / "y.jsons";
  u::append_to_jsons(fn, Map{{"a", "\xc3\xa9"}});
  u::append_to_jsons(fn, Map{{"b", List{1, 2.5}}, {"c", Value()}});
  EXPECT_EQ(testutil::read_file(fn), "{\"a\": \"\\u00e9\"}\n{\"b\": [1, 2.5], \"c\": null}\n");
  EXPECT_THROW(u::append_to_jsons(dir / "no/such/dir.jsons", Map{}), IoError);
}

TEST(Koratool, CatHeaderAndConvertRoundTrips) {
  TempDir dir;
  std::string k = KORATOOL_PATH;
  write_file(dir / "in.jsons",
             "{\"type\": \"header\", \"t\": 1700000000.0, \"aggregated_keys\": [\"IORSH_AI_01\"]}\n"
             "{\"t\": 1700000000.5, \"k\": \"IORSH_DI_001\", \"v\": 1, \"type\": \"value_integer\", \"t_prev\": null, \"v_prev\": null}\n"
             "xx{\"t\": 1700000001.25, \"k\": \"IORSH_AI_01\", \"v\": 1.5, \"type\": \"value_float\", \"t_prev\": null, \"v_prev\": null}\n"
             "{\"t\": 1700000062.0, \"k\": \"IORSH_AI_01\", \"min\": -1, \"max\": 7, \"avg\": 3, \"type\": \"range_integer\", \"t_prev\": 1700000001.25}\n");
  auto cat = testutil::run({k, "cat", "--since=1700000000.5", "--till=1700000001.25", dir / "in.jsons"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(testutil::lines(cat.out).size(), 3u);  // two records and the gap marker before one
  auto hdr = testutil::run({k, "header", dir / "in.jsons"});
  EXPECT_EQ(hdr.out, "{\"type\": \"header\", \"t\": 1700000000.0, \"aggregated_keys\": [\"IORSH_AI_01\"]}\n");

  auto all = testutil::run({k, "cat", dir / "in.jsons"});
  std::string records_only;
  for (const auto& l : testutil::lines(all.out))
    if (l != "{}") records_only += l + "\n";
  for (std::string out : {"o.jsons", "o.jsons.xz", "o.msgpack", "o.msgpack.xz"}) {
    auto c = testutil::run({k, "convert", dir / "in.jsons", dir / out});
    ASSERT_EQ(c.status, 0) << out << c.err;
    EXPECT_EQ(testutil::run({k, "cat", dir / out}).out, records_only) << out;
  }
  // The legacy format keeps value and range records only, in its own field order.
  auto c = testutil::run({k, "convert", dir / "in.jsons", dir / "o.dat"}, "", "", {"TZ=Europe/Prague"});
  ASSERT_EQ(c.status, 0) << c.err;
  auto dat = testutil::run({k, "cat", dir / "o.dat"}, "", "", {"TZ=Europe/Prague"});
  EXPECT_EQ(dat.out,
            "{\"t\": 1700000000.5, \"k\": \"IORSH_DI_001\", \"v\": 1, \"type\": \"value_integer\", \"t_prev\": null, \"v_prev\": null}\n"
            "{\"t\": 1700000001.25, \"k\": \"IORSH_AI_01\", \"v\": 1.5, \"type\": \"value_float\", \"t_prev\": null, \"v_prev\": null}\n"
            "{\"t\": 1700000062.0, \"k\": \"IORSH_AI_01\", \"avg\": 3, \"min\": -1, \"max\": 7, \"type\": \"range_integer\", \"t_prev\": 1700000001.25}\n");
}

// A record that has no legacy form is named by its file, line, field and text.
TEST(Koratool, ConvertToLegacyNamesTheRecordItCannotWrite) {
  TempDir dir;
  const std::string good = R"({"t": 1.0, "k": "a", "v": 4, "type": "value_integer"})";
  struct Case {
    std::string bad;
    std::string want;  // after "<file>: line 2: "
  } cases[] = {
      {R"({"t": "noon", "k": "a", "v": 4, "type": "value_integer"})",
       R"(field 't': expected float, got text: "noon")"},
      {R"({"t": 2.0, "v": 4, "type": "value_float"})", "field 'k' missing: "},
      {R"({"t": 2.0, "k": "a", "v": "4", "type": "value_integer"})",
       R"(field 'v': expected int, got text: "4")"},
      {R"({"t": 2.0, "k": "a", "min": 0, "avg": 1, "type": "range_float"})", "field 'max' missing"},
      {R"({"t": 2.0, "k": "a", "v": 40000, "type": "value_integer"})", "40000 does not fit"},
  };
  for (const auto& c : cases) {
    write_file(dir / "in.jsons", good + "\n" + c.bad + "\n");
    auto r = testutil::run({KORATOOL_PATH, "convert", dir / "in.jsons", dir / "o.dat"});
    EXPECT_EQ(r.status, 1) << c.bad;
    EXPECT_EQ(r.err.rfind(dir / "in.jsons: line 2: " + c.want, 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "o.dat"));
  }
}

TEST(Koratool, FailedConvertLeavesNoFileAndTargetUntouched) {
  TempDir dir;
  std::string k = KORATOOL_PATH;
  write_file(dir / "bad.jsons", std::string(REC) + "\n{cut\n");
  write_file(dir / "big.jsons", "{\"t\": 1.0, \"k\": \"a\", \"v\": 40000, \"type\": \"value_integer\"}\n");
  // A value record without a name has no place in the legacy variable table.
  write_file(dir / "nameless.jsons", "{\"t\": 1.0, \"v\": 4, \"type\": \"value_integer\"}\n");
  for (std::string out : {"o.jsons", "o.jsons.xz", "o.msgpack", "o.msgpack.xz", "o.dat"}) {
    for (std::string in : {"bad.jsons", "big.jsons", "nameless.jsons", "missing.jsons"}) {
      if ((in == "big.jsons" || in == "nameless.jsons") && out != "o.dat") continue;
      write_file(dir / out, "old");
      auto c = testutil::run({k, "convert", dir / in, dir / out});
      EXPECT_EQ(c.status, 1) << in << " -> " << out;
      EXPECT_NE(c.err.find(in), c.err.find("40000") == std::string::npos ? std::string::npos : 0) << c.err;
      EXPECT_EQ(testutil::read_file(dir / out), "old") << out;
      std::filesystem::remove(dir / out);
      c = testutil::run({k, "convert", dir / in, dir / out});
      EXPECT_FALSE(std::filesystem::exists(dir / out)) << out;
    }
  }
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 3);  // the inputs only: no temporary file survives
  auto c = testutil::run({k, "convert", dir / "bad.jsons", dir / "o.txt"});
  EXPECT_EQ(c.err, "unkown file type " + (dir / "o.txt") + "\n");
  // Deaggregated, the failure becomes an error record (its records lack "type", so the scan
  // for aggregated keys fails before any of them comes out).
  auto d = testutil::run({k, "cat", "--deaggregated", dir / "bad.jsons"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out.rfind("{\"type\": \"error\", \"fn\": \"" + (dir / "bad.jsons") + "\"", 0), 0u) << d.out;
  EXPECT_EQ(testutil::lines(d.out).size(), 1u);
}

// An object between the records of a MessagePack file that is no record is damage: the
// conversion fails, naming where it stands, and the target stays as it was.
TEST(Koratool, ConvertRefusesItemsThatAreNoRecords) {
  TempDir dir;
  std::string k = KORATOOL_PATH;
  Value rec = parse_json(R"({"type": "value_integer", "k": "IORSH_DI_001", "t": 5.0, "v": 1})");
  for (const Value& item : {Value(5), Value(List{1, 2}), Value("text"), Value()}) {
    SCOPED_TRACE(to_json(item));
    std::string first = msgpack_of({rec});
    write_file(dir / "in.msgpack", first + msgpack_of({item, rec}));
    for (std::string out : {"o.jsons", "o.msgpack.xz", "o.dat"}) {
      write_file(dir / out, "old");
      auto c = testutil::run({k, "convert", dir / "in.msgpack", dir / out});
      EXPECT_EQ(c.status, 1) << out;
      EXPECT_NE(c.err.find(dir / "in.msgpack: byte offset " + std::to_string(first.size())),
                std::string::npos)
          << c.err;
      EXPECT_NE(c.err.find("an object that is no record"), std::string::npos) << c.err;
      EXPECT_EQ(testutil::read_file(dir / out), "old") << out;
    }
  }
}

// No command ends with status 0 when its output could not be written: one line says so.
TEST(Koratool, OutputThatCannotBeWrittenFailsTheCommand) {
  TempDir dir;
  std::string k = KORATOOL_PATH;
  std::string big;
  for (int i = 0; i < 2000; ++i)
    big += fmt::format(R"({{"type": "value_integer", "k": "IORSH_DI_001", "t": {}.0, "v": {}}})", i,
                       i % 2) +
           "\n";
  write_file(dir / "a.jsons", big);
  write_file(dir / "a.ini", "[S]\nx=1\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"cat", dir / "a.jsons"},
                                        {"merge", dir / "a.jsons"},
                                        {"series", dir / "a.jsons"},
                                        {"header", dir / "a.jsons"},
                                        {"list", dir.str()},
                                        {"ini", "dump", dir / "a.ini"},
                                        {"export", dir / "a.jsons"},
                                        {"stats", dir / "a.jsons"}}) {
    SCOPED_TRACE(args[0]);
    std::string cmd = "exec " + k;
    for (const auto& a : args) cmd += " '" + a + "'";
    auto r = testutil::run({"/bin/sh", "-c", cmd + " > /dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write the standard output: No space left on device\n");
  }
}

// cat reads ahead on threads of its own (parsing, and each XZ file's decompression); what it
// prints, and its failure in a later file, are those of a plain reading.
TEST(Koratool, CatPrintsWhatAPlainReadingGivesUpToItsFailure) {
  TempDir dir;
  std::string a, b;
  for (int i = 0; i < 20000; ++i)
    (i < 10000 ? a : b) += "{\"k\": \"A\", \"t\": " + std::to_string(i) + ", \"v\": " +
                           std::to_string(i % 7) + "}\n";
  write_file(dir / "a.jsons.xz", xz_of(dir, a));
  std::string bx = xz_of(dir, b);
  write_file(dir / "b.jsons.xz", bx.substr(0, bx.size() * 2 / 3));  // cut short
  const std::vector<std::string> fns = {dir / "a.jsons.xz", dir / "b.jsons.xz"};
  std::string out, err;
  try {
    auto r = signals::read(fns);
    Value v;
    while (r->next(v)) out += to_json(v) + "\n";
  } catch (const std::exception& e) {
    err = std::string(e.what()) + "\n";
  }
  ASSERT_NE(err, "");
  ASSERT_GT(testutil::lines(out).size(), 10000u);  // the cut file gave some records first
  auto c = testutil::run({KORATOOL_PATH, "cat", fns[0], fns[1]});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, out);
  EXPECT_EQ(c.err, err);
}

TEST(Koratool, TimesMustBeDecimalSeconds) {
  TempDir d;
  write_file(d / "a.jsons", "{\"type\": \"header\", \"t\": 1.0}\n");
  for (const char* bad : {"--since=nan", "--since=inf", "--till=0x10", "--since=", "--till=1s"}) {
    auto r = testutil::run({KORATOOL_PATH, "cat", bad, d / "a.jsons"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("not a time in seconds"), std::string::npos) << bad << r.err;
  }
  EXPECT_EQ(testutil::run({KORATOOL_PATH, "cat", "--since=0.5", "--till=1e3", d / "a.jsons"}).status, 0);
}

// check counts the records before each file's damage (a zero tail's record and a value that is
// no number included) and fails naming the damaged files and those it could not read in one
// line on standard error.
TEST(Koratool, CheckCountsWholeRecordsAndNamesTheDamagedFiles) {
  TempDir d;
  std::vector<Value> recs;
  for (int i = 0; i < 3; ++i)
    recs.push_back(Map{{"type", "value_float"}, {"k", "A"}, {"v", 2.0}, {"t", 10.0 + i}});
  const std::string msgs = msgpack_of(recs);
  const size_t third = msgs.size() - msgpack_of({recs[2]}).size();
  const std::string first = R"({"k": "A", "v": 1, "t": 5})";
  write_file(d / "good.jsons", first + "\n");
  write_file(d / "tail.msgpack", msgs.substr(0, msgs.size() - 3) + std::string(100, '\0'));
  write_file(d / "nonum.jsons", first + "\n" + R"({"k": "A", "v": "open", "t": 6})" + "\n");
  auto r = testutil::run({KORATOOL_PATH, "check", d / "good.jsons", d / "tail.msgpack",
                          d / "nonum.jsons", d / "missing.jsons"});
  EXPECT_EQ(r.status, 1);
  auto out = testutil::lines(r.out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(parse_json(out[0]).get("ok")->as_bool(), true);
  Value tail = parse_json(out[1]);
  ASSERT_NE(tail.get("damage"), nullptr) << out[1];
  EXPECT_EQ(tail.get("records")->as_int(), 2);
  EXPECT_EQ(tail.get("last")->as_number(), 11.0);
  EXPECT_EQ(tail.get("damage")->get("offset")->as_int(), static_cast<int64_t>(third));
  EXPECT_EQ(tail.get("damage")->get("message")->as_text(),
            fmt::format("the data ends in 103 zero bytes (from byte {})", msgs.size() - 6));
  Value nonum = parse_json(out[2]);
  ASSERT_NE(nonum.get("damage"), nullptr) << out[2];
  EXPECT_EQ(nonum.get("records")->as_int(), 1);
  EXPECT_EQ(to_json(*nonum.get("damage")),
            R"({"offset": 27, "line": 2, "message": "field 'v' is not a number: \"open\""})");
  EXPECT_EQ(parse_json(out[3]).get("ok")->as_bool(), false);
  EXPECT_EQ(r.err, "damaged: " + d / "tail.msgpack" + ", " + d / "nonum.jsons" +
                       "; cannot be read: " + d / "missing.jsons" + "\n");
  auto good = testutil::run({KORATOOL_PATH, "check", d / "good.jsons"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.err, "");
}
