// The signal table's filter: alternatives and letter case.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/table_filter.h"

TEST(TableFilter, ParseRules) {
  using tracelens::parse_filter;
  EXPECT_EQ(parse_filter("  "), std::nullopt);
  EXPECT_EQ(parse_filter("|"), std::nullopt);
  // Only "|" separates alternatives; a comma stays inside its alternative and is left to
  // filter_matches.
  EXPECT_EQ(parse_filter("a|b,c"), (std::set<std::string>{"a", "b,c"}));
  // Spaces next to the bar are kept, while those at the two ends of the whole filter are cut, as "
  // AI " shows.
  EXPECT_EQ(parse_filter("di | do"), (std::set<std::string>{"di ", " do"}));
  EXPECT_EQ(parse_filter(" AI "), (std::set<std::string>{"ai"}));
}

TEST(TableFilter, LetterCaseByUnicodeRules) {
  using tracelens::filter_matches;
  using tracelens::parse_filter;
  // A filter may hit the signal key or the name mapped to it, and a part is enough: "iorsh_ai" is
  // found in the key, "ÁHA.SIG_W" inside the name.
  const tracelens::NameMap names{{"IORSH_DI_001", "míchačka"},
                                 {"IORSH_AI_05", "Váha.sig_weight"},
                                 {"IORSH_DO_002", "ŽLAB\xffX"}};  // the last is no valid UTF-8
  struct Case {
    const char* filter;
    const char* name;
    bool matches;
  } cases[] = {
      {"MÍCHAČKA", "IORSH_DI_001", true},
      {"míchačka", "IORSH_DI_001", true},
      {"MíChAčKa", "IORSH_DI_001", true},
      {"MICHACKA", "IORSH_DI_001", false},  // letters with accents stay distinct letters
      {"VÁHA", "IORSH_AI_05", true},
      {"ÁHA.SIG_W", "IORSH_AI_05", true},
      {"VÁHA|MÍCHAČKA", "IORSH_DI_001", true},
      {"VÁHA,MÍCHAČKA", "IORSH_AI_05", true},
      {"iorsh_ai", "IORSH_AI_05", true},
      {"žlab", "IORSH_DO_002", true},
      {"\xffx", "IORSH_DO_002", true},  // broken bytes compare as they are
      {"\xfe", "IORSH_DO_002", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filter_matches(c.name, parse_filter(c.filter), names), c.matches)
        << c.filter << " " << c.name;
  EXPECT_EQ(parse_filter(" ČÁST\xff|Ř "), (std::set<std::string>{"část\xff", "ř"}));
  // A lead byte with nothing after it has to come back unchanged, without a read past the end.
  EXPECT_EQ(parse_filter("\xc3"), (std::set<std::string>{"\xc3"}));
}
