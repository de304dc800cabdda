// Equality of exported strategies against their run: member order, number kinds and booleans.
#include "engine/json/json_equal.hpp"

#include <gtest/gtest.h>

namespace torvik::json {
namespace {

TEST(JsonEqual, DeepValueEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Booleans count as 0 and 1, so true equals 1 but not 2, while null equals neither 0 nor false.
  // 18446744073709551613 is 2^64 - 3, the value -3 takes when wrapped to unsigned 64 bits, and the
  // two must differ. 9007199254740993 is 2^53 + 1, which rounds to 9007199254740992 as a double,
  // so converting the integer before comparing would give a false match.
  const Case cases[] = {
      {R"({"family": "EMA", "params": {"fast": 12, "slow": 40}})", R"({"params": {"slow": 40, "fast": 12}, "family": "EMA"})", true},
      {R"({"p": 14})", R"({"p": 14.0})", true},
      {R"({"p": 14})", R"({"p": 14.5})", false},
      {R"({"p": true})", R"({"p": 1})", true},
      {R"({"p": false})", R"({"p": 0.0})", true},
      {R"({"p": true})", R"({"p": 2})", false},
      {R"({"p": null})", R"({"p": 0})", false},
      {R"({"p": null})", R"({"p": false})", false},
      {R"({"p": null})", R"({"p": null})", true},
      {R"({"p": "1"})", R"({"p": 1})", false},
      {R"([1, 2])", R"([2, 1])", false},
      {R"([1, [2.0, {"a": true}]])", R"([1.0, [2, {"a": 1}]])", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {R"({})", R"([])", false},
      {R"({"p": -3})", R"({"p": 18446744073709551613})", false},
      {R"({"p": 18446744073709551615})", R"({"p": 18446744073709551615})", true},
      {R"({"p": 9007199254740993})", R"({"p": 9007199254740992.0})", false},
      {R"({"p": -0.0})", R"({"p": 0})", true},
      {R"({"p": NaN})", R"({"p": NaN})", false},
  };
  // Both argument orders are checked, so a comparison that treats its sides differently fails.
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(parse(c.b), parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonEqual, FalsyIsPythonEmptiness) {
  for (const char* text : {"null", "false", "0", "0.0", R"("")", "[]", "{}"}) EXPECT_TRUE(is_falsy(parse(text))) << text;
  // A container counts by its size, not its contents: [0] is true although 0 is false.
  for (const char* text : {"true", "1", "-0.5", R"(" ")", "[0]", R"({"a": null})", "NaN"}) {
    EXPECT_FALSE(is_falsy(parse(text))) << text;
  }
}

}  // namespace
}  // namespace torvik::json
