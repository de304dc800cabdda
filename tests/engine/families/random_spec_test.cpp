/*
 * Pins how genetic_random_spec turns random draws into parameters. ScriptedRandom returns prepared
 * numbers and logs the bound of each draw, so a test fixes the result as well as the number, order
 * and width of the draws. That matters because an added or reordered draw shifts what later
 * parameters receive from the same seed. MersenneRandom serves where two equally seeded runs are
 * compared or a whole genome is drawn.
 */
#include "engine/families/families.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace torvik::families {
namespace {

using json::Json;
using random::ScriptedRandom;

using Log = std::vector<std::string>;

void expect_same(const Json& got, const Json& want) {
  EXPECT_TRUE(json::strictly_equal(got, want)) << "got  " << json::dumps(got) << "\nwant " << json::dumps(want);
}

TEST(GeneticRandomSpec, DrawsEveryParameterOnceInRowOrder) {
  // EMA crossover: fast from 56 values, slow from fast+1..250, slope_lookback from 19.
  ScriptedRandom ema{5, 0, 18};
  // Each scripted number is an offset from the low end. Fast starts at 5, so 5 gives 10; slow then
  // runs over 11..250, which is 240 values, and offset 0 gives 11.
  expect_same(genetic_random_spec(ema, "EMA crossover"),
              Json{{"family", "EMA crossover"}, {"params", {{"fast", 10}, {"slow", 11}, {"slope_lookback", 20}}}});
  EXPECT_EQ(ema.log(), (Log{"below(56)", "below(240)", "below(19)"}));

  // RSI mean reversion draws lower, period, upper and stores period, lower, upper.
  ScriptedRandom rsi{20, 0, 0};
  // The script follows draw order, not storage order: 20 belongs to lower and gives 20 + 20 = 40,
  // while the zeros give period 5 and upper 60.
  expect_same(genetic_random_spec(rsi, "RSI mean reversion"),
              Json{{"family", "RSI mean reversion"}, {"params", {{"period", 5}, {"lower", 40}, {"upper", 60}}}});
  EXPECT_EQ(rsi.log(), (Log{"below(21)", "below(26)", "below(26)"}));

  // Real parameters: an integer step count, value rounded to 4 places (1.0 + 0.1 * 3 is not 1.3).
  ScriptedRandom st{0, 3};
  expect_same(genetic_random_spec(st, "Supertrend (ATR trend)"),
              Json{{"family", "Supertrend (ATR trend)"}, {"params", {{"atr_period", 5}, {"multiplier", 1.3}}}});
  EXPECT_EQ(st.log(), (Log{"below(26)", "below(17)"}));

  // (1.5 - 1.05) / 0.05 is just below 9; the top value 1.5 is still reachable.
  ScriptedRandom exp{0, 0, 9};
  const Json e = genetic_random_spec(exp, "ATR expansion range breakout");
  expect_same(e["params"], Json{{"period", 10}, {"atr_period", 5}, {"expansion", 1.5}});
  EXPECT_EQ(exp.log(), (Log{"below(51)", "below(26)", "below(10)"}));

  // Reals stay reals when whole.
  ScriptedRandom don{0, 0, 13};
  expect_same(genetic_random_spec(don, "Donchian breakout")["params"],
              Json{{"period", 10}, {"adx_period", 5}, {"adx_min", 23.0}});
}

TEST(GeneticRandomSpec, EveryFamilyHasItsParameterRows) {
  struct Case {
    const char* family;
    Log draws;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"Bollinger breakout", {"below(71)", "below(16)", "below(26)"}, {"period", "deviations", "rsi_period"}},
      {"Keltner (ATR channel breakout)", {"below(51)", "below(26)", "below(17)", "below(19)"},
       {"period", "atr_period", "multiplier", "slope_lookback"}},
      {"Chandelier (ATR trend reversal)", {"below(51)", "below(26)", "below(17)"}, {"period", "atr_period", "multiplier"}},
      {"ATR impulse breakout", {"below(26)", "below(18)", "below(5)"}, {"atr_period", "threshold", "confirm_bars"}},
      {"ATR pullback continuation", {"below(36)", "below(171)", "below(26)", "below(16)"},
       {"fast", "slow", "atr_period", "depth"}},
      {"EMA + ADX trend following", {"below(36)", "below(171)", "below(26)", "below(26)"},
       {"fast", "slow", "adx_period", "min_adx"}},
      // Any other name takes the EMA + ADX rows under the name given.
      {"Something else", {"below(36)", "below(171)", "below(26)", "below(26)"}, {"fast", "slow", "adx_period", "min_adx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    // Four zeros are enough for the longest family. Those with three parameters leave one unused,
    // and the log comparison below shows that no extra draw took it.
    ScriptedRandom rng{0, 0, 0, 0};
    const Json s = genetic_random_spec(rng, c.family);
    EXPECT_EQ(s["family"], c.family);
    std::vector<std::string> keys;
    // Iteration follows insertion order, so this checks the order in which keys are stored as well
    // as their names.
    for (const auto& item : s["params"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(rng.log(), c.draws);
  }
}

TEST(GeneticRandomSpec, CustomRangesNarrowButNeverWiden) {
  struct Case {
    const char* family;
    Json ranges;
    std::vector<std::uint64_t> script;
    Log draws;
    std::string key;
    Json value;
  };
  // A custom [min, max, step] counts only if it is complete, numeric, finite and inside the
  // built-in range; otherwise the built-in range is used and no error is raised. For fast, {10,
  // 20, 5} leaves 10, 15, 20, so offset 2 gives 20 and slow has 250 - 20 = 230 values. A min of 1
  // is below 5, so the draw returns to below(56). For period, a step of 2.5 becomes 2 and gives
  // six values from 10 to 20, and 0.4 is raised to 1.
  const std::vector<Case> cases = {
      {"EMA crossover", {{"fast", {10, 20, 5}}}, {2, 0, 0}, {"below(3)", "below(230)", "below(19)"}, "fast", 20},
      {"EMA crossover", {{"fast", {1, 20, 1}}}, {0, 0, 0}, {"below(56)", "below(245)", "below(19)"}, "fast", 5},
      {"EMA crossover", {{"fast", {10, 20}}}, {0, 0, 0}, {"below(56)", "below(245)", "below(19)"}, "fast", 5},
      {"EMA crossover", {{"fast", {"abc", 20, 1}}}, {0, 0, 0}, {"below(56)", "below(245)", "below(19)"}, "fast", 5},
      {"EMA crossover", {{"fast", {" 10", "20", "5"}}}, {1, 0, 0}, {"below(3)", "below(235)", "below(19)"}, "fast", 15},
      {"EMA crossover", {{"fast", {10.0, std::numeric_limits<double>::infinity(), 5.0}}}, {0, 0, 0}, {"below(56)", "below(245)", "below(19)"}, "fast", 5},
      {"EMA crossover", {{"fast", {10, 20, 0}}}, {0, 0, 0}, {"below(56)", "below(245)", "below(19)"}, "fast", 5},
      {"EMA crossover", {{"fast", {10, 20, 56}}}, {0, 0, 0}, {"below(56)", "below(245)", "below(19)"}, "fast", 5},
      // slow [20, 100]: below fast + 1 after a fast of 30 (built-in range), inside after a fast of 10.
      {"EMA crossover", {{"slow", {20, 100, 1}}}, {25, 0, 0}, {"below(56)", "below(220)", "below(19)"}, "slow", 31},
      {"EMA crossover", {{"slow", {20, 100, 1}}}, {5, 0, 0}, {"below(56)", "below(81)", "below(19)"}, "slow", 20},
      {"Supertrend (ATR trend)", {{"multiplier", {1.5, 2.0, 0.3}}}, {0, 1}, {"below(26)", "below(2)"}, "multiplier", 1.8},
      // Integer strides are the nearest integer to the step (ties to even), at least 1.
      {"Bollinger breakout", {{"period", {10, 20, 2.5}}}, {5, 0, 0}, {"below(6)", "below(16)", "below(26)"}, "period", 20},
      {"Bollinger breakout", {{"period", {10, 12, 0.4}}}, {2, 0, 0}, {"below(3)", "below(16)", "below(26)"}, "period", 12},
      {"Bollinger breakout", {{"period", {12.5, 12.7, 1}}}, {0, 0, 0}, {"below(1)", "below(16)", "below(26)"}, "period", 13},
      // A real step wider than the custom range: always the custom low.
      {"Bollinger breakout", {{"deviations", {1.2, 1.3, 0.5}}}, {0, 0, 0}, {"below(71)", "below(1)", "below(26)"},
       "deviations", 1.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + json::dumps(c.ranges));
    ScriptedRandom rng;
    for (auto v : c.script) rng.push_below(v);
    const Json s = genetic_random_spec(rng, c.family, c.ranges);
    // The bound tells a fallback from an accepted range even where the drawn value alone would
    // not.
    EXPECT_EQ(rng.log(), c.draws);
    expect_same(s["params"][c.key], c.value);
  }
}

TEST(GeneticRandomSpec, ModularFamilyAndBadRanges) {
  random::MersenneRandom a(3), b(3);
  // With no family named, the modular one is used. Equality with a direct call on an equally
  // seeded generator shows that the wrapper consumes no draws of its own.
  const Json modular = genetic_random_spec(a);
  EXPECT_EQ(modular["architecture"], "modular_gp");
  expect_same(modular, genome::to_json(genome::modular_gp_random_spec(b)));

  genome::ModularBlocks rsi_only;
  rsi_only.entry = {"rsi_level"};
  random::MersenneRandom c(5);
  // The block restriction reaches the genome generator, and the ranges argument, meaningless for
  // this family, is not refused.
  const Json limited = genetic_random_spec(c, genome::MODULAR_GP_FAMILY_LABEL, Json{{"x", 1}}, rsi_only);
  ASSERT_EQ(limited["entry_conditions"].size(), 1u);
  EXPECT_EQ(limited["entry_conditions"][0]["block"], "rsi_level");

  // Null, zero, an empty string and empty containers all mean "no custom ranges". A non-empty
  // value that is not an object, like the list further down, is an error.
  for (const Json& empty : {Json(nullptr), Json::object(), Json::array(), Json(0), Json("")}) {
    ScriptedRandom rng{0, 0, 0};
    EXPECT_NO_THROW(genetic_random_spec(rng, "EMA crossover", empty)) << json::dumps(empty);
  }
  ScriptedRandom rng{0, 0, 0};
  EXPECT_THROW(genetic_random_spec(rng, "EMA crossover", Json{1, 2, 3}), InvalidValueError);
}

TEST(GeneticRandomSpec, SameSeedSameSpecification) {
  for (const auto family : GENETIC_FAMILIES) {
    // Two generators are needed: drawing twice from one would continue its sequence and give
    // different numbers.
    random::MersenneRandom a(99), b(99);
    const Json x = genetic_random_spec(a, family);
    const Json y = genetic_random_spec(b, family);
    EXPECT_EQ(json::dumps(x), json::dumps(y));
  }
}

}  // namespace
}  // namespace torvik::families
