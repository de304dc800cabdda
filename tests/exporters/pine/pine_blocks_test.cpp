/*
 * Tests the Pine text that modular_gp_entry_pine writes for a single entry block. One test
 * compares declarations and both conditions with the goldens, the other fixes which error type and
 * message a bad block id or parameter gives. It also records input that is accepted although the
 * resulting condition is of no use.
 */
#include "exporters/pine_blocks.hpp"

#include "engine/errors/errors.hpp"
#include "tests/exporters/pine/pine_block_cases.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace torvik::exporters {
namespace {

using json::Json;

TEST(PineEntryBlocks, EveryKindAndModeAtShiftOneAndTwoMatchesItsGolden) {
  const auto cases = testing::pine::entry_block_cases();
  // The fixed count makes the test fail when cases are lost from the golden or in reading it,
  // where the loop would just pass over fewer of them.
  ASSERT_EQ(cases.size(), 26u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto f = pine::modular_gp_entry_pine(c.index, c.block, c.params);
    EXPECT_EQ(f.decl, c.decl);
    EXPECT_EQ(f.long_condition, c.long_condition);
    EXPECT_EQ(f.short_condition, c.short_condition);
  }
}

TEST(PineEntryBlocks, RefusalsOfTheBlockAndItsParameters) {
  const Json ok = {{"fast", 12}, {"slow", 26}};
  // Only a refused value is turned into text here, so the comparison covers the exact message. A
  // call that returns gives "(accepted)", which equals none of the expected messages.
  auto message = [](std::string_view block, const Json& params) -> std::string {
    try {
      (void)pine::modular_gp_entry_pine(1, block, params);
    } catch (const InvalidValueError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  EXPECT_EQ(message("xyz", ok), "Unknown modular_gp entry block: xyz");
  // Block ids are compared with their case.
  EXPECT_EQ(message("EMA_CROSS", ok), "Unknown modular_gp entry block: EMA_CROSS");
  // A shift below 1 would read the bar the order fills on; it is refused before the id is looked at.
  for (const Json& shift : {Json(0), Json(-1), Json(0.9), Json("0"), Json(false)}) {
    Json params = ok;
    params["shift"] = shift;
    EXPECT_EQ(message("ema_cross", params), "Unsupported modular_gp entry shift") << shift;
    EXPECT_EQ(message("xyz", params), "Unsupported modular_gp entry shift") << shift;
  }
  EXPECT_THROW((void)pine::modular_gp_entry_pine(1, "xyz", Json{{"shift", "one"}}), InvalidValueError);
  // A null shift is an error of type, while the text "one" above is an error of value.
  EXPECT_THROW((void)pine::modular_gp_entry_pine(1, "ema_cross", Json{{"fast", 12}, {"slow", 26}, {"shift", nullptr}}),
               TypeMismatchError);
  try {
    (void)pine::modular_gp_entry_pine(1, "ema_cross", Json{{"fast", 12}});
    ADD_FAILURE() << "no error";
  } catch (const MissingKeyError& e) {
    // Only slow is absent, and the error has to name that key, not just say that something is
    // missing.
    EXPECT_EQ(e.key(), "slow");
  }
  try {
    (void)pine::modular_gp_entry_pine(1, "rsi_level", Json::object());
    ADD_FAILURE() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "period");
  }
  // The same split holds for a period: text that is no whole number is a bad value, an array is a
  // bad type.
  EXPECT_THROW((void)pine::modular_gp_entry_pine(1, "donchian_channel_breakout", Json{{"period", "14.5"}}), InvalidValueError);
  EXPECT_THROW((void)pine::modular_gp_entry_pine(1, "donchian_channel_breakout", Json{{"period", Json::array()}}),
               TypeMismatchError);
  // A slope offset past the 64-bit range is refused, never wrapped.
  EXPECT_THROW((void)pine::modular_gp_entry_pine(
                   1, "price_vs_ema",
                   Json{{"period", 5}, {"slope_bars", std::numeric_limits<std::int64_t>::max()}, {"shift", 2}}),
               InvalidValueError);
  // No range is checked: a slope of 0 compares the average with itself.
  const auto flat = pine::modular_gp_entry_pine(1, "price_vs_ema", Json{{"period", 0}, {"slope_bars", 0}});
  // With no shift given and a slope of 0, both averages get offset 0. Nothing is greater than
  // itself, so this condition cannot hold, yet it is written out.
  EXPECT_EQ(flat.long_condition, "(close[0] > entry1Ema[0] and entry1Ema[0] > entry1Ema[0])");
  EXPECT_EQ(flat.decl[0], "entry1Ema = ta.ema(close, 0)");
}

}  // namespace
}  // namespace torvik::exporters
