/*
 * Tests the helpers that turn untyped JSON values into pieces of script text: checked numbers, a
 * title, a short id and the strategy declaration line. Most tests are tables of an input and the
 * exact text wanted. Unusable numbers are refused with a message, unusable titles and ids fall
 * back to a fixed text, and a title or id that is no text at all throws.
 */
#include "exporters/pine_text.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace torvik::exporters::pine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// What number() answers: the text, or the refusal's message.
std::string outcome(const Json* value, double low, double high, bool integer) {
  // The "! " prefix keeps a refusal apart from a written number, so both fit in one column of the
  // table. Exceptions other than InvalidValueError are not caught.
  try {
    return number(value, "Fast EMA", low, high, integer);
  } catch (const InvalidValueError& e) {
    return std::string("! ") + e.what();
  }
}

// The order is number, range, integrality: for an integer from 2 to 500, 1.5 is refused for its
// range and 12.5 for not being whole. Rounding affects only the text, so 999.99999999 lies within
// 1 to 1000 and is written as 1000.
TEST(PineNumber, ChecksInOrderAndWritesIntegersAndRealsLikeTheScriptWants) {
  const std::string invalid = "! Invalid Fast EMA parameter";
  const std::string range = "! Fast EMA parameter is outside the supported range";
  const std::string whole = "! Fast EMA parameter must be an integer";
  struct Case {
    Json value;
    double low, high;
    bool integer;
    std::string want;
  } cases[] = {
      // Integers: whole values lose their point; texts and booleans are numbers.
      {12, 2, 500, true, "12"},
      {12.0, 2, 500, true, "12"},
      {"12", 2, 500, true, "12"},
      {" 12.0e0 \n", 2, 500, true, "12"},
      {true, 1, 50, true, "1"},
      {false, 0, 50, true, "0"},
      {2, 2, 500, true, "2"},
      {500, 2, 500, true, "500"},
      {12.5, 2, 500, true, whole},
      {"12.5", 2, 500, true, whole},
      // The range is tested before integrality.
      {1, 2, 500, true, range},
      {1.5, 2, 500, true, range},
      {500.5, 2, 500, true, range},
      {1e300, 2, 500, true, range},
      // Non-finite values are outside the range, also as texts.
      {std::numeric_limits<double>::quiet_NaN(), 2, 500, true, range},
      {kInf, 0.1, 20, false, range},
      {-kInf, 0.1, 20, false, range},
      {"nan", 2, 500, true, range},
      {"-Infinity", 0.1, 20, false, range},
      {"1e400", 0.1, 20, false, range},
      // Reals: eight significant digits, trailing zeros dropped.
      {2.5, 0.1, 20, false, "2.5"},
      {15.0, 1, 100, false, "15"},
      {15, 1, 100, false, "15"},
      {3.0, 0.1, 20, false, "3"},
      {2.718281828, 0.1, 20, false, "2.7182818"},
      {0.1, 0.1, 20, false, "0.1"},
      {0.123456789, 0.1, 20, false, "0.12345679"},
      {999.99999999, 1, 1000, false, "1000"},
      {"1.8", 0.1, 20, false, "1.8"},
      {49.5, 1, 49, false, range},
      // Anything that is no number.
      {nullptr, 2, 500, true, invalid},
      {"", 2, 500, true, invalid},
      {"twelve", 2, 500, true, invalid},
      {"1,000", 2, 5000, true, invalid},
      {"0x10", 2, 500, true, invalid},
      {Json::array({12}), 2, 500, true, invalid},
      {Json::object(), 0.1, 20, false, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.value));
    EXPECT_EQ(outcome(&c.value, c.low, c.high, c.integer), c.want);
  }
  // A null pointer, as opposed to a pointer to a JSON null, gets the same refusal.
  EXPECT_EQ(outcome(nullptr, 2, 500, true), invalid);
}

// Quotes, backslashes, control characters and non-ASCII bytes are dropped, not replaced, so
// removing a backslash between two blanks leaves both. If nothing remains, the title is "TORVIK
// Strategy". In the cut case 63 letters, two blanks and a b make 66 characters; the first 64 end
// in one blank.
TEST(PineTitle, KeepsAFewAsciiCharactersTrimsAndCuts) {
  struct Case {
    Json name;
    std::string want;
  } cases[] = {
      {"Gold trend", "Gold trend"},
      {"  Gold \"trend\" \\ v2.1_a-b  ", "Gold trend  v2.1_a-b"},
      {"Caf\xc3\xa9 d\xc3\xa9j\xc3\xa0", "Caf dj"},
      {"", "TORVIK Strategy"},
      {"\"\\\xe2\x9c\x93", "TORVIK Strategy"},
      {"   ", "TORVIK Strategy"},
      {std::string(100, 'x'), std::string(64, 'x')},
      // The cut comes after the trim, so a title may end in a blank.
      {std::string(63, 'a') + "  b", std::string(63, 'a') + " "},
      {"line\nbreak\ttab", "linebreaktab"},
  };
  for (const auto& c : cases) EXPECT_EQ(title(c.name), c.want) << json::dumps(c.name);
  // Only text is accepted: a number or null throws and does not become the default title.
  EXPECT_THROW((void)title(Json(7)), TypeMismatchError);
  EXPECT_THROW((void)title(Json(nullptr)), TypeMismatchError);
}

// Other characters are skipped before counting: "run-0123-ABCD-ef99-7777" loses "run" and the
// hyphens, and the first twelve digits left are 0123ABCDef99. Without any digit the id is "local".
// Comment signs and line feeds are dropped as well, so they cannot reach the script through an id.
TEST(PineSafeId, KeepsAtMostTwelveHexadecimalDigitsInTheirCase) {
  struct Case {
    Json id;
    std::string want;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789ab"},
      {"run-0123-ABCD-ef99-7777", "0123ABCDef99"},
      {"abc", "abc"},
      {"xyz-ghi", "local"},
      {"", "local"},
      {"*/\n// 12", "12"},
      {"f\xc3\xa9" "e", "fe"},
  };
  // The last id is written as two literals because a hex escape takes every hex digit after it,
  // and the e would otherwise join \xa9.
  for (const auto& c : cases) EXPECT_EQ(safe_id(c.id), c.want) << json::dumps(c.id);
  EXPECT_THROW((void)safe_id(Json(12345)), TypeMismatchError);
}

// The adjacent literals join into one string without a line feed, so an argument that is added,
// moved or given another value fails the comparison.
TEST(PineDeclaration, OneLineWithTheTitleAndTenArgumentsInOrder) {
  EXPECT_EQ(strategy_declaration("Gold trend"),
            "strategy(\"Gold trend\", overlay = true, pyramiding = 0, initial_capital = 10000, default_qty_type = "
            "strategy.percent_of_equity, default_qty_value = 1, commission_type = strategy.commission.percent, "
            "commission_value = 0, slippage = 0, process_orders_on_close = false, calc_on_every_tick = false)");
}

}  // namespace
}  // namespace torvik::exporters::pine
