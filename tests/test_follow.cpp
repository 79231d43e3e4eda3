// Following a growing recording: what the polls add up to is what a load of the whole file gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "analysis/follow.h"
#include "koralib/core/value.h"
#include "koralib/utils/streams.h"
#include "testutil.h"

using tracelens::Follower;
using tracelens::FollowEnded;
using tracelens::LoadResult;

namespace {

const char* OLDER = R"({"type": "header", "t": 1700000000.0}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 1700000010}
{"type": "range_integer", "k": "IORSH_AI_03", "min": 90, "max": 110, "avg": 100, "t": 1700000012, "t_prev": 1700000011}
{"type": "footer", "t": 1700000020.0}
)";

// The newest recording, cut into the pieces the recorder appends; the second piece ends
// inside a line, which the third completes.
const std::vector<std::string> PIECES = {
    R"({"type": "header", "t": 1700000020.0}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": 1700000021}
)",
    R"({"type": "value_float", "k": "IORSH_AI_04", "v": 2.5, "t": 1700000022}
{"type": "range_integer", "k": "IORSH_AI_03", "min": 80, "max": 120, "avg": 95, "t": 1700000025, "t_prev": 1700000012}
{"type": "value_integer", "k": "IORSH_DI_)",
    R"(001", "v": 0, "t": 1700000030}
{"type": "value_integer", "k": "IORSH_DO_002", "v": 1, "t": 1700000031}
)"};

void append(const std::string& fn, const std::string& text) {
  std::ofstream(fn, std::ios::app | std::ios::binary) << text;
}

std::string msgpack_of(const std::string& jsons) {
  std::string out;
  auto r = koralib::utils::read_jsons_raw(koralib::utils::memory_source(jsons));
  koralib::Value v;
  while (r->next(v)) koralib::utils::append_msgpack(out, v);
  return out;
}

void expect_same(const LoadResult& a, const LoadResult& b) {
  EXPECT_EQ(a.vars, b.vars);
  EXPECT_EQ(a.xdata, b.xdata);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.lo, b.lo);
  EXPECT_EQ(a.hi, b.hi);
  EXPECT_EQ(a.records, b.records);
}

}  // namespace

TEST(Follow, PollsAddUpToALoadOfTheWholeFile) {
  const tracelens::CoeffMap coeffs{{"IORSH_AI_03", 0.5}};
  const tracelens::OffsMap offs{{"IORSH_AI_03", 10}};
  for (const std::string ext : {".jsons", ".msgpack"}) {
    SCOPED_TRACE(ext);
    testutil::TempDir dir;
    const std::string older = dir / ("a" + ext), newest = dir / ("b" + ext);
    if (ext == ".jsons") {
      testutil::write_file(older, OLDER);
    } else {
      testutil::write_file(older, msgpack_of(OLDER));
    }
    std::string whole = PIECES[0] + PIECES[1] + PIECES[2];
    // MessagePack pieces: cut the encoded whole at the same records, the middle one inside an
    // object.
    std::vector<std::string> pieces = PIECES;
    if (ext == ".msgpack") {
      std::string a = msgpack_of(PIECES[0]), all = msgpack_of(whole);
      std::string ab = msgpack_of(PIECES[0] + R"({"type": "value_float", "k": "IORSH_AI_04", "v": 2.5, "t": 1700000022}
{"type": "range_integer", "k": "IORSH_AI_03", "min": 80, "max": 120, "avg": 95, "t": 1700000025, "t_prev": 1700000012}
)");
      pieces = {a, all.substr(a.size(), ab.size() - a.size() + 5), all.substr(ab.size() + 5)};
    }
    testutil::write_file(newest, pieces[0]);
    auto fl = tracelens::load_following({older, newest}, 1700000000, &coeffs, &offs);
    ASSERT_TRUE(fl.follower);
    EXPECT_EQ(fl.result.hi, 1700000021);
    append(newest, pieces[1]);
    EXPECT_EQ(fl.follower->poll(fl.result, std::nullopt, &coeffs, &offs), 2u);  // the cut record waits
    EXPECT_EQ(fl.result.hi, 1700000025);
    append(newest, pieces[2]);
    EXPECT_EQ(fl.follower->poll(fl.result, std::nullopt, &coeffs, &offs), 2u);
    EXPECT_EQ(fl.follower->poll(fl.result, std::nullopt, &coeffs, &offs), 0u);
    EXPECT_EQ(fl.follower->offset(), std::filesystem::file_size(newest));
    expect_same(fl.result, tracelens::load_data({older, newest}, 1700000000, std::nullopt, &coeffs, &offs));
    EXPECT_TRUE(fl.result.vars.count("IORSH_AI_03_recalc"));
    EXPECT_TRUE(fl.result.vars.count("IORSH_DO_002"));
  }
}

TEST(Follow, RotationsAndBadAppendsEndFollowing) {
  testutil::TempDir dir;
  const std::string fn = dir / "b.jsons";
  testutil::write_file(fn, PIECES[0]);
  auto fl = tracelens::load_following({fn}, std::nullopt, nullptr, nullptr);
  const LoadResult before = fl.result;
  // A line that is no record: following ends and the series stay as they were.
  append(fn, "{\"type\": \"value_integer\", \"k\": \"IORSH_DI_001\", \"v\": \"open\", \"t\": 1700000040}\n");
  EXPECT_THROW(fl.follower->poll(fl.result, std::nullopt, nullptr, nullptr), FollowEnded);
  expect_same(fl.result, before);

  // Cut shorter, replaced, gone.
  testutil::write_file(fn, PIECES[0]);
  Follower cut(fn, 10000, std::nullopt);
  EXPECT_THROW(cut.poll(fl.result, std::nullopt, nullptr, nullptr), FollowEnded);
  Follower replaced(fn, 0, std::nullopt);
  LoadResult r;
  EXPECT_EQ(replaced.poll(r, std::nullopt, nullptr, nullptr), 2u);
  // The next hour's file under the same name, longer than what was read, maybe on the same inode.
  std::filesystem::remove(fn);
  testutil::write_file(fn, std::string(OLDER) + OLDER);
  try {
    replaced.poll(fl.result, std::nullopt, nullptr, nullptr);
    ADD_FAILURE();
  } catch (const FollowEnded& e) {
    EXPECT_NE(std::string(e.what()).find("replaced"), std::string::npos) << e.what();
  }
  std::filesystem::remove(fn);
  EXPECT_THROW(replaced.poll(fl.result, std::nullopt, nullptr, nullptr), FollowEnded);

  EXPECT_THROW(tracelens::load_following({dir / "c.jsons.xz"}, std::nullopt, nullptr, nullptr),
               koralib::ValueError);
}

TEST(Follow, ANewestRecordingAlone) {
  testutil::TempDir dir;
  const std::string fn = dir / "b.jsons";
  testutil::write_file(fn, PIECES[0] + PIECES[1] + PIECES[2]);
  auto fl = tracelens::load_following({fn}, std::nullopt, nullptr, nullptr);
  expect_same(fl.result, tracelens::load_data({fn}, std::nullopt, std::nullopt, nullptr, nullptr));
  EXPECT_EQ(fl.result.hi, 1700000031);
}

TEST(Follow, ABadRecordIsNamedAsALoadOfTheWholeFileNamesIt) {
  // What a load of the whole file says, and what following says when the same record is the
  // first one read, or one appended later: the same place in the same file.
  const std::string bad_t =
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": "later"})"
      "\n";
  const std::string no_json = "{\"type\": \"value_integer\", \"k\": \n";
  struct Case {
    const char* name;
    bool msgpack;
    std::optional<double> since;
    std::string bad;
  } cases[] = {
      {"a field, no time window", false, std::nullopt, bad_t},
      {"a field, within a time window", false, 1700000000.0, bad_t},
      {"a field in MessagePack", true, 1700000000.0, bad_t},
      {"a line that is no JSON", false, std::nullopt, no_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string fn = dir / (c.msgpack ? "b.msgpack" : "b.jsons");
    auto bytes = [&](const std::string& jsons) { return c.msgpack ? msgpack_of(jsons) : jsons; };
    const std::string good = bytes(PIECES[0]) + bytes(PIECES[1] + PIECES[2]);
    const std::string bad = c.msgpack ? msgpack_of(c.bad) : c.bad;
    testutil::write_file(fn, good + bad);
    std::string by_load;
    try {
      auto r = tracelens::load_data({fn}, c.since, std::nullopt, nullptr, nullptr);
      // Damage is no failure of a load: the load tells where it begins.
      ASSERT_EQ(r.damages.size(), 1u);
      ASSERT_TRUE(r.damages[0].line);
      by_load = fn + ": line " + std::to_string(*r.damages[0].line) + ": " + r.damages[0].message;
    } catch (const koralib::KoraError& e) {
      by_load = e.what();
    }
    EXPECT_EQ(by_load.rfind(fn + ": ", 0), 0u) << by_load;
    for (bool appended : {false, true}) {
      SCOPED_TRACE(appended ? "appended while following" : "in the first load");
      testutil::write_file(fn, appended ? good : good + bad);
      try {
        auto fl = tracelens::load_following({fn}, c.since, nullptr, nullptr);
        append(fn, bad);
        fl.follower->poll(fl.result, std::nullopt, nullptr, nullptr);
        ADD_FAILURE() << "no failure";
      } catch (const FollowEnded& e) {
        EXPECT_EQ(e.what(), by_load);
      }
    }
  }
}
