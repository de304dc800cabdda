/*
 * Tests generate_pinescript for strategies that name a family and its params. The scripts are held
 * against goldens byte for byte, the engine's presets only against the structure check, and bad
 * input against the exact refusal or error type. spec builds the strategy object, refusal turns a
 * rejected value into its message, and gold_trend supplies the same name and id wherever these are
 * not the subject of the test.
 */
#include "exporters/exporters.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "exporters/pine_family_table.hpp"
#include "tests/exporters/pine/pine_cases.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace torvik::exporters {
namespace {

using testing::pine::gold_trend;
using testing::pine::golden;
using testing::pine::kFamilyEmptyLines;
using testing::pine::lints;

// The params may be any JSON value, also null, text or an array, because the refusal tests need
// those.
Json spec(std::string_view family, Json params) { return Json{{"family", family}, {"params", std::move(params)}}; }

// Gives the message of a refused value for exact comparison. Errors of an unrelated type are not
// caught, so they cannot pass for a refusal.
std::string refusal(const Json& strategy) {
  try {
    (void)generate_pinescript(strategy, gold_trend());
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  // None of the expected messages reads like this, so a strategy that is wrongly let through shows
  // up as a plain mismatch.
  return "(accepted)";
}

// The goldens: the required parameters given, the optional ones left to their defaults.
struct GoldenCase {
  std::string file;
  Json strategy;
};
// Two cases give numbers in another form, the Keltner period as 20.0 and the pullback fast period
// as the text "20". Their goldens therefore also fix how such values are written in the script.
std::vector<GoldenCase> golden_cases() {
  return {
      {"ema_crossover.pine", spec("EMA crossover", {{"fast", 12}, {"slow", 26}})},
      {"ema_adx.pine", spec("EMA + ADX trend following", {{"fast", 20}, {"slow", 80}, {"adx_period", 10}, {"min_adx", 22.5}})},
      {"rsi_reversion.pine", spec("RSI mean reversion", {{"period", 14}, {"lower", 30}, {"upper", 70}})},
      {"bollinger.pine", spec("Bollinger breakout", {{"period", 20}, {"deviations", 2.0}})},
      {"donchian.pine", spec("Donchian breakout", {{"period", 45}})},
      {"supertrend.pine", spec("Supertrend (ATR trend)", {{"atr_period", 10}, {"multiplier", 2.718281828}})},
      {"keltner.pine", spec("Keltner (ATR channel breakout)", {{"period", 20.0}, {"atr_period", 10}, {"multiplier", 1.8}})},
      {"chandelier.pine", spec("Chandelier (ATR trend reversal)", {{"period", 22}, {"atr_period", 14}, {"multiplier", 3.0}})},
      {"atr_impulse.pine", spec("ATR impulse breakout", {{"atr_period", 14}, {"threshold", 1.3}})},
      {"atr_pullback.pine", spec("ATR pullback continuation", {{"fast", "20"}, {"slow", 50}, {"atr_period", 14}, {"depth", 0.8}})},
      {"atr_expansion.pine", spec("ATR expansion range breakout", {{"period", 20}, {"atr_period", 14}, {"expansion", 1.15}})},
  };
}

TEST(PineFamilies, EveryFamilyMatchesItsGoldenByteForByte) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.file);
    const std::string script = generate_pinescript(c.strategy, gold_trend());
    EXPECT_EQ(script, golden(c.file));
    // A second run on the same input must give the same text, which would show any state carried
    // over from the first.
    EXPECT_EQ(generate_pinescript(c.strategy, gold_trend()), script);
    EXPECT_TRUE(lints(script, kFamilyEmptyLines));
  }
}

TEST(PineFamilies, TheTableCoversExactlyTheEnginesFamilies) {
  // Equal sizes together with the lookup of each engine name below mean that, as long as no name
  // repeats, the table has neither a gap nor an extra family.
  EXPECT_EQ(pine::pine_families().size(), families::GENETIC_FAMILIES.size());
  for (const auto name : families::GENETIC_FAMILIES) EXPECT_NE(pine::find_pine_family(name), nullptr) << name;
}

TEST(PineFamilies, EveryPresetOfTheEngineGivesAWellFormedScript) {
  for (const auto& t : families::XAUUSD_TEMPLATES) {
    SCOPED_TRACE(std::string(t.id));
    // No golden exists for these, so only the form is judged. A preset outside the ranges of the
    // Pine table would throw here, which ties the two tables together.
    EXPECT_TRUE(lints(generate_pinescript(spec(t.family, t.params_json()), gold_trend()), kFamilyEmptyLines));
  }
}

// Many of these inputs break several rules at once, and the message shows which check came first.
// The family is settled before the params, then each parameter is judged in table order, and the
// two EMA periods are compared last. With fast 20, slow 20 and slope_lookback 0, the lookback is
// reported although the periods are equal as well.
TEST(PineFamilies, RefusesInTheOrderOfTheChecks) {
  // One message covers a missing family, an unknown one, one in the wrong case and one that is no
  // text at all; a family of 7 or null is not a type error.
  const std::string no_family = "This strategy family has no Pine Script generator";
  // Equal periods are refused too, as with 20 and 20. Text is compared by its number, so a fast
  // period of 30 against a slow one of "20" ends here.
  const std::string fast_slow = "Fast EMA period must be shorter than the slow EMA period";
  struct Case {
    Json strategy;
    std::string message;
  } cases[] = {
      {Json::object(), no_family},
      {Json{{"family", "ema crossover"}}, no_family},
      {Json{{"family", 7}}, no_family},
      {Json{{"family", nullptr}}, no_family},
      {Json{{"family", "Modular GP Strategy"}}, no_family},
      // The first failing parameter, in table order, and its own label.
      {spec("EMA crossover", nullptr), "Invalid Fast EMA parameter"},
      {Json{{"family", "EMA crossover"}}, "Invalid Fast EMA parameter"},
      {spec("EMA crossover", {{"slow", 1}}), "Invalid Fast EMA parameter"},
      {spec("EMA crossover", {{"fast", 1}, {"slow", 1}}), "Fast EMA parameter is outside the supported range"},
      {spec("EMA crossover", {{"fast", 12.5}, {"slow", 26}}), "Fast EMA parameter must be an integer"},
      {spec("EMA crossover", {{"fast", 12}, {"slow", nullptr}}), "Invalid Slow EMA parameter"},
      {spec("EMA crossover", {{"fast", 12}, {"slow", 26}, {"slope_lookback", 51}}),
       "Slope lookback parameter is outside the supported range"},
      // Fast below slow is checked only once every parameter passed.
      {spec("EMA crossover", {{"fast", 20}, {"slow", 20}, {"slope_lookback", 0}}),
       "Slope lookback parameter is outside the supported range"},
      {spec("EMA crossover", {{"fast", 20}, {"slow", 20}}), fast_slow},
      {spec("EMA crossover", {{"fast", 30}, {"slow", "20"}}), fast_slow},
      {spec("EMA + ADX trend following", {{"fast", 80}, {"slow", 20}, {"adx_period", 14}, {"min_adx", 20}}), fast_slow},
      {spec("EMA + ADX trend following", {{"fast", 80}, {"slow", 20}, {"adx_period", 14}}), "Invalid Minimum ADX parameter"},
      {spec("ATR pullback continuation", {{"fast", 50}, {"slow", 50}, {"atr_period", 14}, {"depth", 0.8}}), fast_slow},
      {spec("RSI mean reversion", {{"period", 14}, {"lower", 49.5}, {"upper", 70}}), "RSI lower parameter is outside the supported range"},
      {spec("RSI mean reversion", {{"period", 14}, {"lower", 30}, {"upper", 50}}), "RSI upper parameter is outside the supported range"},
      {spec("Bollinger breakout", {{"period", 20}, {"deviations", 0.4}}), "Band deviations parameter is outside the supported range"},
      {spec("Bollinger breakout", {{"period", 20}, {"deviations", 2}, {"rsi_period", 1}}), "RSI confirm period parameter is outside the supported range"},
      {spec("Donchian breakout", {{"period", 20}, {"adx_min", std::numeric_limits<double>::quiet_NaN()}}), "Minimum ADX parameter is outside the supported range"},
      {spec("Supertrend (ATR trend)", {{"atr_period", "ten"}, {"multiplier", 3}}), "Invalid ATR period parameter"},
      {spec("Keltner (ATR channel breakout)", {{"period", 1000}}), "Basis period parameter is outside the supported range"},
      {spec("Chandelier (ATR trend reversal)", {{"period", 22}, {"atr_period", 14}, {"multiplier", 21}}), "ATR multiplier parameter is outside the supported range"},
      {spec("ATR impulse breakout", {{"atr_period", 14}, {"threshold", 1.3}, {"confirm_bars", 2.5}}), "Confirm bars parameter must be an integer"},
      {spec("ATR pullback continuation", {{"fast", 20}, {"slow", 50}, {"atr_period", 14}, {"depth", "deep"}}), "Invalid Pullback depth parameter"},
      {spec("ATR expansion range breakout", {{"period", 20}, {"atr_period", 14}, {"expansion", 10.5}}), "ATR expansion parameter is outside the supported range"},
  };
  // The strategy is printed with a failure because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.strategy), c.message) << json::dumps(c.strategy);
}

TEST(PineFamilies, AcceptsTheEndsOfTheRangesAndFillsDefaults) {
  // Lower 1 and upper 99 are accepted as the outer ends, and the next script takes the inner ends
  // 49 and 51. The refusals above hold the other side of that border, with 49.5 for lower and 50
  // for upper.
  const auto rsi = generate_pinescript(spec("RSI mean reversion", {{"period", 2}, {"lower", 1}, {"upper", 99.0}}), gold_trend());
  EXPECT_NE(rsi.find("\nlower = input.float(1, \"Oversold\""), std::string::npos);
  // The value went in as 99.0 and is written without its decimal part.
  EXPECT_NE(rsi.find("\nupper = input.float(99, \"Overbought\""), std::string::npos);
  const auto rsi2 = generate_pinescript(spec("RSI mean reversion", {{"period", 200}, {"lower", 49}, {"upper", 51}}), gold_trend());
  EXPECT_NE(rsi2.find("\nlower = input.float(49, "), std::string::npos);
  EXPECT_NE(rsi2.find("\nupper = input.float(51, "), std::string::npos);
  // The closest pair that passes, 20 and 21, along with a key the family does not know, which is
  // ignored and not refused.
  const auto ema = generate_pinescript(spec("EMA crossover", {{"fast", 20}, {"slow", 21}, {"extra", "ignored"}}), gold_trend());
  // No slope_lookback was given, so the 1 written here is the default.
  EXPECT_NE(ema.find("\nslopeLen = input.int(1, "), std::string::npos);
}

// Separates a wrong kind of argument from a wrong value: these throw TypeMismatchError, where the
// refusals above throw InvalidValueError. The array in the first line holds a valid strategy, and
// it is still refused because the strategy itself must be an object.
TEST(PineFamilies, ArgumentsOfTheWrongKind) {
  const Json ema = spec("EMA crossover", {{"fast", 12}, {"slow", 26}});
  EXPECT_THROW((void)generate_pinescript(Json::array({ema}), gold_trend()), TypeMismatchError);
  EXPECT_THROW((void)generate_pinescript("EMA crossover", gold_trend()), TypeMismatchError);
  EXPECT_THROW((void)generate_pinescript(ema, {.name = 5, .strategy_id = "abc"}), TypeMismatchError);
  EXPECT_THROW((void)generate_pinescript(ema, {.name = "x", .strategy_id = nullptr}), TypeMismatchError);
  // Text and arrays with something in them are errors of type, even when the content looks like
  // the right parameters.
  EXPECT_THROW((void)generate_pinescript(spec("EMA crossover", "fast=12"), gold_trend()), TypeMismatchError);
  EXPECT_THROW((void)generate_pinescript(spec("EMA crossover", Json::array({12, 26})), gold_trend()), TypeMismatchError);
  // Empty values count as no params: the first required parameter is missing.
  EXPECT_EQ(refusal(spec("EMA crossover", Json::array())), "Invalid Fast EMA parameter");
  EXPECT_EQ(refusal(spec("EMA crossover", "")), "Invalid Fast EMA parameter");
}

TEST(PineFamilies, NameAndIdReachOnlyTheirOwnPlaces) {
  const Json ema = spec("EMA crossover", {{"fast", 12}, {"slow", 26}});
  // The name tries to close its string literal, start a new line with an order call and comment
  // out the rest. The id tries to break out of its comment line with a line feed.
  const auto script = generate_pinescript(ema, {.name = "\")\nstrategy.entry(\"x\", strategy.long)//", .strategy_id = "zz\n//"});
  // Nothing of the id "zz\n//" is left; the line reads "archive local" in its place.
  EXPECT_NE(script.find("\n// TORVIK Quarn strategy export \xc2\xb7 archive local\n"), std::string::npos);
  // The quotes, brackets, comma, slashes and line feed are dropped from the name, while letters,
  // dots and the space stay. What was an order call is now harmless text inside the title, as the
  // quote right after it shows.
  EXPECT_NE(script.find("\nstrategy(\"strategy.entryx strategy.long\", overlay"), std::string::npos);
  // The script must also keep the same number of empty lines as one with an ordinary name.
  EXPECT_TRUE(lints(script, kFamilyEmptyLines));
}

}  // namespace
}  // namespace torvik::exporters
