#include "exporters/text.hpp"

#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  EXPECT_EQ(shortest(2.0), "2.0");
  EXPECT_EQ(shortest(1.8), "1.8");
  EXPECT_EQ(shortest(0.1 + 0.2), "0.30000000000000004");
}

TEST(NumberReading, WholeNumbersCutTowardZeroAndRefuseWhatIsNoNumber) {
  struct Case {
    Json value;
    std::int64_t whole;
  } ok[] = {{8, 8}, {8.9, 8}, {-8.9, -8}, {"12", 12}, {" +7 ", 7}, {true, 1}, {false, 0}, {14.0, 14}};
  for (const auto& c : ok) {
    SCOPED_TRACE(json::dumps(c.value));
    EXPECT_EQ(whole_number(c.value, "fast"), c.whole);
  }
  for (const Json& bad : {Json("8.5"), Json("abc"), Json(""), Json("+-3"), Json(std::nan("")),
                          Json(std::numeric_limits<double>::infinity()), Json(1e30)}) {
    SCOPED_TRACE(json::dumps(bad));
    try {
      (void)whole_number(bad, "fast");
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find("fast"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(json::dumps(bad)), std::string::npos) << e.what();
    }
  }
  for (const Json& wrong : {Json(nullptr), Json::array({1}), Json::object()}) {
    EXPECT_THROW((void)whole_number(wrong, "fast"), TypeMismatchError);
    EXPECT_THROW((void)real_number(wrong, "fast"), TypeMismatchError);
  }
  EXPECT_EQ(real_number("2.5", "m"), 2.5);
  EXPECT_EQ(real_number(3, "m"), 3.0);
  EXPECT_THROW((void)real_number("2.5x", "m"), InvalidValueError);
}

TEST(Truthiness, FollowsStoredValueRules) {
  for (const Json& falsy : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(truthy(falsy)) << json::dumps(falsy);
  }
  for (const Json& t : {Json(true), Json(1), Json(-0.5), Json("false"), Json::array({0}), Json{{"a", 0}}}) {
    EXPECT_TRUE(truthy(t)) << json::dumps(t);
  }
}

TEST(NameCleaning, KeepsTheAllowedCharactersTrimsAndCuts) {
  const std::string letters(100, 'a');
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
