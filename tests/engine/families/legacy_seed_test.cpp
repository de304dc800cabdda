/*
 * Checks the translation of a legacy family name and its parameters into genes of a modular
 * genome. The first test covers the entry conditions alone, in JSON form; the second takes a whole
 * seed and looks at the order type and exits added around them. The last one pins which error each
 * kind of bad input raises: an unmapped name, a missing parameter or a value that cannot become a
 * number.
 */
#include "engine/families/families.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

namespace torvik::families {
namespace {

using json::Json;

// Strict, so number kinds are checked too: a deviations value given as 2 has to come out as 2.0,
// and a period as an integer.
void expect_same(const Json& got, const Json& want) {
  EXPECT_TRUE(json::strictly_equal(got, want)) << "got  " << json::dumps(got) << "\nwant " << json::dumps(want);
}

// Serialises the genes in the order returned, which makes their order part of each expectation.
Json conditions(std::string_view family, const Json& params) {
  Json out = Json::array();
  for (const auto& g : legacy_spec_to_modular_entry_conditions(family, params)) out.push_back(genome::to_json(g));
  return out;
}

Json gene(const char* block, Json params) { return Json{{"block", block}, {"params", std::move(params)}}; }

TEST(LegacySeed, EntryConditionsOfEachFamily) {
  struct Case {
    const char* family;
    Json params;
    Json want;
  };
  // Each expected gene has shift 1, which no input supplies. Other names change on the way: lower
  // becomes level, threshold becomes body_atr_mult, expansion becomes ratio, and Donchian's
  // adx_min becomes min_adx. Without ADX parameters, Donchian still gets a filter with 14 and
  // 15.0. The pullback family keeps only fast, as the period of price_vs_ema, and slope_bars 3 is
  // not taken from its input.
  const std::vector<Case> cases = {
      // Integers from reals by truncation; dropped parameters are not carried over.
      {"EMA crossover", {{"fast", 12.9}, {"slow", 26.0}, {"slope_lookback", 4}},
       Json::array({gene("ema_cross", {{"fast", 12}, {"slow", 26}, {"shift", 1}})})},
      {"RSI mean reversion", {{"period", 14}, {"lower", 30}, {"upper", 70}},
       Json::array({gene("rsi_level", {{"period", 14}, {"level", 30}, {"mode", "reversion"}, {"shift", 1}})})},
      {"Bollinger breakout", {{"period", 20}, {"deviations", 2}},
       Json::array({gene("bollinger_band_signal", {{"period", 20}, {"deviations", 2.0}, {"mode", "breakout"}, {"shift", 1}})})},
      {"Donchian breakout", {{"period", 45}},
       Json::array({gene("donchian_channel_breakout", {{"period", 45}, {"shift", 1}}),
        gene("adx_trend_filter", {{"period", 14}, {"min_adx", 15.0}, {"shift", 1}})})},
      {"Donchian breakout", {{"period", 45}, {"adx_period", 10}, {"adx_min", 20}},
       Json::array({gene("donchian_channel_breakout", {{"period", 45}, {"shift", 1}}),
        gene("adx_trend_filter", {{"period", 10}, {"min_adx", 20.0}, {"shift", 1}})})},
      {"Supertrend (ATR trend)", {{"atr_period", 10}, {"multiplier", 1.8}},
       Json::array({gene("supertrend_state", {{"atr_period", 10}, {"multiplier", 1.8}, {"shift", 1}})})},
      // One band block, though the family stands for two blocks in custom searches.
      {"Keltner (ATR channel breakout)", {{"period", 20}, {"atr_period", 10}, {"multiplier", 2}},
       Json::array({gene("bollinger_band_signal", {{"period", 20}, {"deviations", 2.0}, {"mode", "breakout"}, {"shift", 1}})})},
      {"Chandelier (ATR trend reversal)", {{"period", 18}, {"atr_period", 12}, {"multiplier", 2.2}},
       Json::array({gene("supertrend_state", {{"atr_period", 12}, {"multiplier", 2.2}, {"shift", 1}})})},
      {"ATR impulse breakout", {{"atr_period", 14}, {"threshold", 1.3}},
       Json::array({gene("bar_range_breakout", {{"atr_period", 14}, {"body_atr_mult", 1.3}, {"shift", 1}})})},
      {"ATR pullback continuation", {{"fast", 20}, {"slow", 50}, {"atr_period", 14}, {"depth", 0.8}},
       Json::array({gene("price_vs_ema", {{"period", 20}, {"slope_bars", 3}, {"shift", 1}})})},
      {"ATR expansion range breakout", {{"period", 20}, {"atr_period", 10}, {"expansion", 1.1}},
       Json::array({gene("atr_volatility_expansion", {{"atr_period", 10}, {"ma_period", 10}, {"ratio", 1.1}, {"shift", 1}}),
        gene("donchian_channel_breakout", {{"period", 20}, {"shift", 1}})})},
      {"EMA + ADX trend following", {{"fast", 20}, {"slow", 80}, {"adx_period", 10}, {"min_adx", 22}},
       Json::array({gene("ema_cross", {{"fast", 20}, {"slow", 80}, {"shift", 1}}),
        gene("adx_trend_filter", {{"period", 10}, {"min_adx", 22.0}, {"shift", 1}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    expect_same(conditions(c.family, c.params), c.want);
  }
}

TEST(LegacySeed, SeedGenomeHasTheDefaultOrderAndExits) {
  // Only fast and slow are given, so the order type and exit values checked below must come from
  // defaults, not from the legacy parameters.
  const Json seed = genome::to_json(modular_gp_seed_from_legacy("EMA crossover", Json{{"fast", 12}, {"slow", 26}}));
  EXPECT_EQ(seed["family"], "Modular GP Strategy");
  EXPECT_EQ(seed["architecture"], "modular_gp");
  expect_same(seed["order_type"], gene("order_market_next_open", Json::object()));
  expect_same(seed["exit_blocks"],
              Json{{"sl_tp", gene("exit_atr_sl_tp", {{"atr_period", 14}, {"sl_mult", 2.0}, {"tp_mult", 4.0}})},
                   {"management", gene("exit_trailing_and_time", {{"trail_atr_mult", 1.0}, {"be_trigger_r", 1.0}, {"max_bars", 0}})}});
  // The exits are stored twice, at the top level and inside params. Code that changes one must
  // keep the other equal.
  expect_same(seed["params"]["exit_blocks"], seed["exit_blocks"]);
}

TEST(LegacySeed, Refusals) {
  // Names match exactly, including case, and the modular family has no mapping of its own. The
  // parameters are empty, so getting the mapping message also shows that the name is checked
  // before any parameter is read.
  for (const char* name : {"Modular GP Strategy", "ema crossover", "Unknown"}) {
    SCOPED_TRACE(name);
    try {
      modular_gp_seed_from_legacy(name, Json::object());
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("No modular_gp block mapping for legacy family: ") + name);
    }
  }
  try {
    // adx_min is the spelling Donchian uses. This family reads min_adx and has no default for it,
    // so the other three values do not help and the error names the absent key.
    modular_gp_seed_from_legacy("EMA + ADX trend following", Json{{"fast", 1}, {"slow", 2}, {"adx_period", 3}, {"adx_min", 4}});
    ADD_FAILURE() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "min_adx");
  }
  // A text that holds no number is a conversion error, a value of another kind a type error.
  EXPECT_THROW(modular_gp_seed_from_legacy("EMA crossover", Json{{"fast", "twelve"}, {"slow", 26}}), InvalidValueError);
  EXPECT_THROW(modular_gp_seed_from_legacy("EMA crossover", Json{{"fast", nullptr}, {"slow", 26}}), TypeMismatchError);
  // This list describes the family's blocks, two for Keltner, and is separate from the seed
  // conversion, which yields a single gene for the same family.
  EXPECT_EQ(legacy_family_blocks("Keltner (ATR channel breakout)").size(), 2u);
  EXPECT_THROW(legacy_family_blocks("Modular GP Strategy"), InvalidValueError);
}

}  // namespace
}  // namespace torvik::families
