// The fuzz targets' entries (fuzz/<target>.cpp) run here without libFuzzer or clang: over
// every seed of fuzz/corpus/<target>/ and over every input that once made a target fail,
// kept in tests/data/fuzz_regressions/<target>/. An input fails its test when the entry lets
// anything but a library failure out, or when it crashes or aborts (a failed property check).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/entry.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string target;
  std::string path;
};

void PrintTo(const Input& in, std::ostream* os) { *os << in.path; }

// <root>/<target>/<file> for every file, sorted, so test names stay put.
std::vector<Input> inputs_under(const std::string& root) {
  std::vector<Input> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(root, ec)) {
    if (!d.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(d.path()))
      if (f.is_regular_file()) out.push_back({d.path().filename().string(), f.path().string()});
  }
  std::sort(out.begin(), out.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
  return out;
}

std::string test_name(const testing::TestParamInfo<Input>& info) {
  std::string n = info.param.target + "_" + fs::path(info.param.path).filename().string();
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n + "_" + std::to_string(info.index);
}

void run_input(const Input& in) {
  kora_fuzz::init();
  const kora_fuzz::Entry* e = kora_fuzz::find_entry(in.target);
  ASSERT_NE(e, nullptr) << "no fuzz target named " << in.target << " for " << in.path;
  std::string data = testutil::read_file(in.path);
  EXPECT_NO_THROW(e->run(data)) << in.path;
}

class FuzzSeeds : public testing::TestWithParam<Input> {};
class FuzzRegressions : public testing::TestWithParam<Input> {};

TEST_P(FuzzSeeds, RunClean) { run_input(GetParam()); }
TEST_P(FuzzRegressions, RunClean) { run_input(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzSeeds, testing::ValuesIn(inputs_under(FUZZ_CORPUS_DIR)),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Findings, FuzzRegressions,
                         testing::ValuesIn(inputs_under(FUZZ_REGRESSIONS_DIR)), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegressions);

// Every target has its seeds, and every folder of seeds or findings belongs to a target.
TEST(FuzzTargets, MatchTheirFolders) {
  std::set<std::string> targets, seeded;
  for (const auto& e : kora_fuzz::entries()) targets.insert(e.name);
  for (const auto& in : inputs_under(FUZZ_CORPUS_DIR)) seeded.insert(in.target);
  EXPECT_EQ(seeded, targets);
  for (const auto& in : inputs_under(FUZZ_REGRESSIONS_DIR))
    EXPECT_TRUE(targets.count(in.target)) << in.path;
}

}  // namespace
