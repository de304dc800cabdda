/*
 * Checks the text helpers of the exporters by their exact output. Numbers are printed with a fixed
 * count of decimals or with the fewest digits that keep the value, names are cleaned and capped,
 * and placeholders are swapped for values. The helpers are called directly and the tests share no
 * state.
 */
#include "exporters/text.hpp"

#include <gtest/gtest.h>


namespace torvik::exporters::text {
namespace {

TEST(FixedDecimals, TiesFollowTheExactBinaryValue) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.5, 2, "0.50"},   {0.1, 2, "0.10"},  {2.0, 2, "2.00"},    {10.0, 2, "10.00"},
      {0.125, 2, "0.12"},  // an exact tie: to even
      {0.375, 2, "0.38"},  // an exact tie: to even
      {2.675, 2, "2.67"},  // 2.67499999... in binary
      {1.05, 1, "1.1"},    // 1.0500000000000000444
      {22.0, 1, "22.0"},  {-0.004, 2, "-0.00"}, {1e20, 0, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixed(c.value, c.decimals), c.text);
  }
  // At least one decimal stays, so 2.0 is not printed as 2, and 0.1 + 0.2 needs 17 digits to
  // differ from 0.3.
  EXPECT_EQ(shortest(2.0), "2.0");
  EXPECT_EQ(shortest(1.8), "1.8");
  EXPECT_EQ(shortest(0.1 + 0.2), "0.30000000000000004");
}

TEST(NameCleaning, KeepsTheAllowedCharactersTrimsAndCuts) {
  const std::string letters(100, 'a');
  // Trimming comes before the cut: 79 letters and the space fill the limit of 80, the c is dropped
  // and the space stays.
  const std::string blank_at_cut = std::string(79, 'b') + " c";
  struct Case {
    std::string name;
    std::string cleaned;
  } cases[] = {
      {"Gold: trend #2!", "Gold trend 2"},
      {"*****", "fallback"},
      {"", "fallback"},
      {"  a  b.c_d-e  ", "a  b.c_d-e"},
      {"line\nbreak\ttab", "linebreaktab"},
      {"caf\xc3\xa9", "caf"},
      {letters, std::string(80, 'a')},
      {blank_at_cut, std::string(79, 'b') + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_name(c.name, 80, "fallback"), c.cleaned);
  }
}

TEST(PlaceholderFilling, ReplacesInOnePassAndNeverRescansAValue) {
  EXPECT_EQ(fill("a __X__ b __Y__ __X__", {{"__X__", "1"}, {"__Y__", "22"}}), "a 1 b 22 1");
  // A value spelling a later placeholder stays as written, and so does an earlier one.
  EXPECT_EQ(fill("__A__|__B__", {{"__A__", "__B__"}, {"__B__", "__A__"}}), "__B__|__A__");
  EXPECT_EQ(fill("__UNKNOWN__ _x_ __", {{"__A__", "v"}}), "__UNKNOWN__ _x_ __");
}

}  // namespace
}  // namespace torvik::exporters::text
