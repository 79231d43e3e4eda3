// Following a growing recording: what the polls add up to is what a load of the whole file gives.
#include <gtest/gtest.h>

#include <cmath>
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

// Series equal point for point, a break (NaN) equal to a break.
bool same_values(const tracelens::SeriesMap& a, const tracelens::SeriesMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second.size() != v.size()) return false;
    for (size_t i = 0; i < v.size(); ++i)
      if (!(v[i] == it->second[i] || (std::isnan(v[i]) && std::isnan(it->second[i])))) return false;
  }
  return true;
}

void expect_same(const LoadResult& a, const LoadResult& b) {
  EXPECT_EQ(a.vars, b.vars);
  EXPECT_EQ(a.xdata, b.xdata);
  EXPECT_TRUE(same_values(a.data, b.data));
  EXPECT_EQ(a.lo, b.lo);
  EXPECT_EQ(a.hi, b.hi);
  EXPECT_EQ(a.records, b.records);
}

void expect_same_damage(const koralib::Damage& a, const koralib::Damage& b) {
  EXPECT_EQ(a.fn, b.fn);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.line, b.line);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.last_t, b.last_t);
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
  // A record that a load cannot use (it fails a load): following ends and the series stay as
  // they were. (A value that is no number is damage, which following shows as a load does.)
  append(fn, "{\"type\": \"value_integer\", \"v\": 1, \"t\": 1700000040}\n");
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
  // first one read, or one appended later: the same place in the same file. Damage is no
  // failure of a load: the load shows the data up to it, and so does following.
  const std::string bad_t =
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "t": "later"})"
      "\n";
  const std::string bad_v =
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": "open", "t": 1700000040})"
      "\n";
  const std::string no_json = "{\"type\": \"value_integer\", \"k\": \n";
  struct Case {
    const char* name;
    bool msgpack;
    std::optional<double> since;
    std::string bad;
    bool damage;  // else a record that fails a load
  } cases[] = {
      {"a field, no time window", false, std::nullopt, bad_t, false},
      {"a field, within a time window", false, 1700000000.0, bad_t, false},
      {"a field in MessagePack", true, 1700000000.0, bad_t, false},
      {"a value that is no number", false, std::nullopt, bad_v, true},
      {"a value that is no number in MessagePack", true, std::nullopt, bad_v, true},
      {"a line that is no JSON", false, std::nullopt, no_json, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string fn = dir / (c.msgpack ? "b.msgpack" : "b.jsons");
    auto bytes = [&](const std::string& jsons) { return c.msgpack ? msgpack_of(jsons) : jsons; };
    const std::string good = bytes(PIECES[0]) + bytes(PIECES[1] + PIECES[2]);
    const std::string bad = c.msgpack ? msgpack_of(c.bad) : c.bad;
    // What the recorder writes after the bad record is not read, by a load or by following.
    const std::string after =
        bytes(R"({"type": "value_integer", "k": "IORSH_DO_002", "v": 0, "t": 1700000050})"
              "\n");
    testutil::write_file(fn, good + bad + after);
    std::optional<LoadResult> by_load;
    std::string failed;
    try {
      by_load = tracelens::load_data({fn}, c.since, std::nullopt, nullptr, nullptr);
      ASSERT_EQ(by_load->damages.size(), 1u);
    } catch (const koralib::KoraError& e) {
      failed = e.what();
      EXPECT_EQ(failed.rfind(fn + ": ", 0), 0u) << failed;
    }
    ASSERT_EQ(by_load.has_value(), c.damage) << failed;
    for (bool appended : {false, true}) {
      SCOPED_TRACE(appended ? "appended while following" : "in the first load");
      testutil::write_file(fn, appended ? good : good + bad + after);
      try {
        auto fl = tracelens::load_following({fn}, c.since, nullptr, nullptr);
        if (appended) {
          append(fn, bad + after);
          fl.follower->poll(fl.result, std::nullopt, nullptr, nullptr);
        }
        ASSERT_TRUE(by_load) << "no failure where the load fails: " << failed;
        expect_same(fl.result, *by_load);
        ASSERT_EQ(fl.result.damages.size(), 1u);
        expect_same_damage(fl.result.damages[0], by_load->damages[0]);
        EXPECT_TRUE(fl.follower->damaged_for_good());
        // Nothing after the damage is read, however much the recorder appends.
        append(fn, after);
        EXPECT_EQ(fl.follower->poll(fl.result, std::nullopt, nullptr, nullptr), 0u);
        expect_same(fl.result, *by_load);
      } catch (const FollowEnded& e) {
        EXPECT_FALSE(by_load) << "following failed where the load shows the damage: " << e.what();
        EXPECT_EQ(e.what(), failed);
      }
    }
  }
}

TEST(Follow, ALastRecordCutShortShowsAsDamageUntilTheRecorderCompletesIt) {
  // The recording as a power cut leaves it, or as the recorder is writing it: its last line
  // or object ends inside a record.
  const std::string last =
      R"({"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "t": 1700000040})"
      "\n";
  const std::string next =
      R"({"type": "value_integer", "k": "IORSH_DO_002", "v": 0, "t": 1700000041})"
      "\n";
  for (const std::string ext : {".jsons", ".msgpack"}) {
    SCOPED_TRACE(ext);
    testutil::TempDir dir;
    const std::string older = dir / ("a" + ext), fn = dir / ("b" + ext);
    auto bytes = [&](const std::string& jsons) {
      return ext == ".msgpack" ? msgpack_of(jsons) : jsons;
    };
    testutil::write_file(older, bytes(OLDER));
    const std::string good = bytes(PIECES[0] + PIECES[1] + PIECES[2]), rest = bytes(last);
    const size_t cut = rest.size() / 2;
    testutil::write_file(fn, good + rest.substr(0, cut));
    const std::vector<std::string> fns = {older, fn};
    auto by_load = tracelens::load_data(fns, std::nullopt, std::nullopt, nullptr, nullptr);
    ASSERT_EQ(by_load.damages.size(), 1u);
    auto fl = tracelens::load_following(fns, std::nullopt, nullptr, nullptr);
    expect_same(fl.result, by_load);
    ASSERT_EQ(fl.result.damages.size(), 1u);
    expect_same_damage(fl.result.damages[0], by_load.damages[0]);
    EXPECT_FALSE(fl.follower->damaged_for_good());
    // Not yet complete: the damage stays as it was.
    EXPECT_EQ(fl.follower->poll(fl.result, std::nullopt, nullptr, nullptr), 0u);
    expect_same(fl.result, by_load);
    // Completed, and more after it: read as a load of the whole file reads it, no damage.
    append(fn, rest.substr(cut) + bytes(next));
    EXPECT_EQ(fl.follower->poll(fl.result, std::nullopt, nullptr, nullptr), 2u);
    EXPECT_FALSE(fl.follower->damage());
    auto whole = tracelens::load_data(fns, std::nullopt, std::nullopt, nullptr, nullptr);
    EXPECT_TRUE(whole.damages.empty());
    expect_same(fl.result, whole);
  }
}
