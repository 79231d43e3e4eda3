// The search-location lists of the installation layout.
#include <gtest/gtest.h>

#include "koralib/constants/constants.h"

using namespace koralib;

// The order of each list is part of what is checked: the whole-list comparisons fail if two
// entries swap places, and the indexed ones pin single positions.
TEST(Constants, SearchListsInOrder) {
  EXPECT_EQ(constants::BASE_INI_LOCATIONS,
            (constants::Locations{"../set/base.ini", "../set/base/base.ini",
                                  "/korasys/set/base.ini", "/korasys/set/base/base.ini"}));
  EXPECT_EQ(constants::PLACEMENT_INI_LOCATIONS.size(), 10u);
  EXPECT_EQ(constants::PLACEMENT_INI_LOCATIONS[2], "../comm/cs/placemnt/placemnt.ini");
  EXPECT_EQ(constants::PLACEMENT_INI_LOCATIONS[9], "/korasys/comm/en/placemnt/placemnt.ini");
  EXPECT_EQ(constants::MATERIAL_INI_LOCATIONS[0], "../comm/material.ini");
  EXPECT_EQ(constants::PARAM_CAPTIONS_LOCATIONS[3], "../lingual/data/sk/param.sk");
  EXPECT_EQ(constants::CTR_MAN_LOCATIONS,
            (constants::Locations{"../comm/ctr_man", "../comm/cs/ctr_man", "../comm/sk/ctr_man",
                                  "/korasys/comm/ctr_man", "/korasys/comm/cs/ctr_man",
                                  "/korasys/comm/sk/ctr_man"}));
  EXPECT_EQ(constants::MAN_DIS_LOCATIONS[4], "/korasys/comm/cs/man_dis");
  // A wrong size ends the test here, because the indexes below could read past the end of a
  // shorter list. The checked entries fit three directories of five patterns: 0 and 4 bound the
  // ../tracekeeper block, 5 starts /korasys/tracekeeper, and 12 = 2 * 5 + 2 is the third pattern
  // for /korasys/history/signals.
  ASSERT_EQ(constants::SIGNALS_DAT_LOCATIONS.size(), 15u);
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[0], "../tracekeeper/signals*.dat");
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[4], "../tracekeeper/signals*.msgpack.xz");
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[5], "/korasys/tracekeeper/signals*.dat");
  EXPECT_EQ(constants::SIGNALS_DAT_LOCATIONS[12], "/korasys/history/signals/signals*.jsons.xz");
}
