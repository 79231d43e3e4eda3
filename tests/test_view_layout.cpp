// Layout files: what is written reads back the same, old and partial files read with defaults,
// bad files fail naming what is wrong, and a failed save leaves the old file whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/view_layout.h"
#include "koralib/core/error.h"
#include "testutil.h"

using tracelens::ViewLayout;

TEST(ViewLayoutFile, RoundTripAndDefaults) {
  ViewLayout l;
  l.traces = {{"IORSH_DI_012", "#00FF00", 1}, {"IORSH_AI_02", "#0000FF", std::nullopt},
              {"Mixer \"1\" ü", "#FF0000", std::nullopt}};
  l.filter = "WaterBin1|ai_02";
  l.time_range = ViewLayout::Range{1797321600.125, 1797325200.5};
  l.value_range = ViewLayout::Range{-50, 950.25};
  l.t1 = 1797322201.2;
  l.t2 = 1797322212.4;
  l.v2 = 400;
  l.measure_open = true;
  l.measure_tab = "responses";
  l.overlay_open = true;
  l.values_open = true;
  EXPECT_EQ(tracelens::layout_from_json(tracelens::layout_to_json(l)), l);
  EXPECT_EQ(tracelens::layout_from_json(tracelens::layout_to_json(ViewLayout{})), ViewLayout{});
  // Only the version is needed; the rest keeps its defaults.
  EXPECT_EQ(tracelens::layout_from_json(R"({"version": 1})"), ViewLayout{});
}

TEST(ViewLayoutFile, BadFilesSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"not json", "not a JSON document"},
      {"[1]", "a JSON object"},
      {R"({"signals": []})", "version"},
      {R"({"version": 2})", "version 2 is not one this tracelens reads"},
      {R"({"version": 1, "signals": [{"colour": "#000000"}]})", "signal name"},
      {R"({"version": 1, "signals": [{"name": "A", "lane": 1000}]})", "lane of A"},
      {R"({"version": 1, "view": {"t": [1]}})", "view.t"},
      {R"({"version": 1, "cursors": {"t1": "noon"}})", "cursors.t1"},
      {R"({"version": 1, "panels": {"measure": 1}})", "panels.measure"},
      {R"({"version": 1, "panels": {"values": "yes"}})", "panels.values"},
  };
  for (const auto& c : cases) {
    try {
      tracelens::layout_from_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const koralib::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

TEST(ViewLayoutFile, SaveReplacesWholeOrNotAtAll) {
  testutil::TempDir dir;
  ViewLayout l;
  l.filter = "di";
  const std::string fn = dir / "a.layout.json";
  tracelens::save_layout(l, fn);
  EXPECT_EQ(tracelens::load_layout(fn), l);
  EXPECT_FALSE(std::filesystem::exists(fn + ".part"));
  // A directory in the way: the save fails and leaves nothing behind.
  std::filesystem::create_directory(dir / "taken");
  EXPECT_THROW(tracelens::save_layout(l, dir / "taken"), koralib::IoError);
  EXPECT_FALSE(std::filesystem::exists(dir / "taken.part"));
  EXPECT_THROW(tracelens::save_layout(l, dir / "no/such/dir.json"), koralib::IoError);
  // Reading names the file.
  testutil::write_file(dir / "bad.json", "{");
  try {
    tracelens::load_layout(dir / "bad.json");
    ADD_FAILURE();
  } catch (const koralib::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
  }
  EXPECT_THROW(tracelens::load_layout(dir / "missing.json"), koralib::IoError);
}
