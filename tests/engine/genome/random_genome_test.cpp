/*
 * Pins down how random genomes are drawn: which integer draws are made, in what order and with
 * what bounds, and which values they become. Scripted generators supply known answers and log each
 * bound, so a test can compare the draws as well as the result. The tests build up from single
 * grid draws to the parameters of one block and then to whole specifications. The last one uses
 * seeded generators to check repeatability and the rules that hold across many genomes.
 */
#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"
#include "genome_fixtures.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torvik::genome {
namespace {

using random::ScriptedRandom;
using testing::ZeroRandom;

// Answers the top value n - 1 to every integer draw.
class TopRandom final : public random::Random {
 public:
  // The bound must be positive, since n - 1 would wrap around for 0.
  std::uint64_t below(std::uint64_t n) override {
    log.push_back("below(" + std::to_string(n) + ")");
    return n - 1;
  }
  // Real draws leave no entry in the log.
  double uniform() override { return 0.0; }
  std::vector<std::string> log;
};

// Builds the expected log in the generators' own format: belows({3, 1}) gives "below(3)",
// "below(1)".
std::vector<std::string> belows(std::initializer_list<int> bounds) {
  std::vector<std::string> out;
  for (int n : bounds) out.push_back("below(" + std::to_string(n) + ")");
  return out;
}

TEST(GridDraws, IntegerGridDrawsOneRandintOverTheGridPositions) {
  struct Case {
    // `draw` is the scripted position on the grid, not the value. For 15 to 200 in steps of 5
    // there are 185 / 5 + 1 = 38 positions, and position 37 gives 15 + 37 * 5 = 200.
    std::int64_t lo, hi, step, draw;
    const char* bound;
    std::int64_t expected;
  };
  const Case cases[] = {
      {5, 50, 1, 45, "below(46)", 50},    // step 1: randint(lo, hi)
      {15, 200, 5, 37, "below(38)", 200},  // slow of ema_cross after fast 5
      {60, 200, 5, 28, "below(29)", 200},  // after fast 50
      {0, 200, 4, 50, "below(51)", 200},
      {10, 5, 5, 0, "below(1)", 10},  // hi below lo: lo, after randint(0, 0)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi) + " step " + std::to_string(c.step));
    ScriptedRandom rng({static_cast<std::uint64_t>(c.draw)});
    EXPECT_EQ(draw_grid_integer(rng, c.lo, c.hi, c.step), c.expected);
    // Exactly one draw is allowed, even for a grid with a single position; skipping it would shift
    // every later answer of the generator.
    EXPECT_EQ(rng.log(), std::vector<std::string>{c.bound});
  }
}

TEST(GridDraws, RealGridRoundsTheStepCountHalfToEvenAndTheValueToFourPlaces) {
  struct Case {
    double lo, hi, step;
    std::uint64_t draw;
    const char* bound;
    double expected;
  };
  // The bound is the rounded step count plus one. For 1.5 to 6.0 by 0.2, 22.5 rounds to 22, so
  // there are 23 positions and the last is 1.5 + 22 * 0.2 = 5.9; rounding up would allow 6.1,
  // above the limit.
  const Case cases[] = {
      {1.5, 6.0, 0.2, 22, "below(23)", 5.9},  // quotient exactly 22.5: 22 steps, never 6.1
      {0.0, 0.5, 0.2, 2, "below(3)", 0.4},    // quotient 2.5: 2 steps
      {1.2, 3.0, 0.1, 3, "below(19)", 1.5},   // 1.2 + 0.30000000000000004
      {0.1, 0.8, 0.1, 2, "below(8)", 0.3},
      {1.05, 1.6, 0.05, 11, "below(12)", 1.6},
      {0.0, 2.5, 0.25, 10, "below(11)", 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    ScriptedRandom rng({c.draw});
    // The comparison is exact, so 0.1 + 2 * 0.1 passes only once 0.30000000000000004 has been
    // rounded to 0.3.
    EXPECT_EQ(draw_grid_real(rng, c.lo, c.hi, c.step), c.expected);
    EXPECT_EQ(rng.log(), std::vector<std::string>{c.bound});
  }
}

// Every block's grid: the draws it makes and the values at the bottom and the top of each grid.
TEST(BlockParams, EveryBlockDrawsItsGridInKeyOrder) {
  struct Case {
    const char* block;
    // Bounds for the run that answers 0 throughout. They can depend on earlier answers: slow of
    // ema_cross has 38 positions after fast 5 but 29 after fast 50, so this list does not describe
    // the top run.
    std::vector<std::string> low_log;
    const char* low;
    const char* top;
  };
  // The order of the modes differs between blocks: position 0 is "reversion" for rsi_level but
  // "breakout" for bollinger_band_signal. Swapping either list would change what a given seed
  // produces.
  const Case cases[] = {
      {"ema_cross", belows({46, 38, 2}), R"({"fast": 5, "slow": 15, "shift": 1})",
       R"({"fast": 50, "slow": 200, "shift": 2})"},
      {"price_vs_ema", belows({39, 9, 2}), R"({"period": 10, "slope_bars": 2, "shift": 1})",
       R"({"period": 200, "slope_bars": 10, "shift": 2})"},
      {"supertrend_state", belows({19, 19, 2}), R"({"atr_period": 7, "multiplier": 1.2, "shift": 1})",
       R"({"atr_period": 25, "multiplier": 3.0, "shift": 2})"},
      {"rsi_level", belows({24, 26, 2, 2}), R"({"period": 5, "level": 20, "mode": "reversion", "shift": 1})",
       R"({"period": 28, "level": 45, "mode": "momentum", "shift": 2})"},
      {"macd_signal_cross", belows({11, 11, 11, 2}), R"({"fast": 8, "slow": 20, "signal": 5, "shift": 1})",
       R"({"fast": 18, "slow": 40, "signal": 15, "shift": 2})"},
      {"stochastic_cross", belows({17, 7, 5, 2}), R"({"k_period": 5, "d_period": 3, "oversold": 15, "shift": 1})",
       R"({"k_period": 21, "d_period": 9, "oversold": 35, "shift": 2})"},
      {"adx_trend_filter", belows({19, 11, 2}), R"({"period": 7, "min_adx": 18.0, "shift": 1})",
       R"({"period": 25, "min_adx": 38.0, "shift": 2})"},
      {"bollinger_band_signal", belows({24, 15, 2, 2}),
       R"({"period": 14, "deviations": 1.2, "mode": "breakout", "shift": 1})",
       R"({"period": 60, "deviations": 2.6, "mode": "reversion", "shift": 2})"},
      {"donchian_channel_breakout", belows({15, 2}), R"({"period": 10, "shift": 1})",
       R"({"period": 80, "shift": 2})"},
      {"atr_volatility_expansion", belows({15, 9, 12, 2}),
       R"({"atr_period": 7, "ma_period": 10, "ratio": 1.05, "shift": 1})",
       R"({"atr_period": 21, "ma_period": 50, "ratio": 1.6, "shift": 2})"},
      {"bar_range_breakout", belows({6, 11, 2}), R"({"atr_period": 10, "body_atr_mult": 0.5, "shift": 1})",
       R"({"atr_period": 20, "body_atr_mult": 1.5, "shift": 2})"},
      {"order_market_next_open", {}, "{}", "{}"},
      {"order_stop_atr_breakout", belows({6, 8}), R"({"atr_period": 10, "atr_mult": 0.1})",
       R"({"atr_period": 20, "atr_mult": 0.8})"},
      {"exit_atr_sl_tp", belows({16, 26, 23}), R"({"atr_period": 10, "sl_mult": 1.0, "tp_mult": 1.5})",
       R"({"atr_period": 25, "sl_mult": 3.5, "tp_mult": 5.9})"},
      {"exit_trailing_and_time", belows({11, 7, 51}),
       R"({"trail_atr_mult": 0.0, "be_trigger_r": 0.0, "max_bars": 0})",
       R"({"trail_atr_mult": 2.5, "be_trigger_r": 1.5, "max_bars": 200})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    ZeroRandom low;
    // Comparing dumped text checks key order and number types along with the values.
    EXPECT_EQ(json::dumps(modular_gp_random_block_params(low, c.block)), c.low);
    EXPECT_EQ(low.log(), c.low_log);
    TopRandom top;
    EXPECT_EQ(json::dumps(modular_gp_random_block_params(top, c.block)), c.top);
  }
}

TEST(BlockParams, UnknownBlockIsRefusedByName) {
  ZeroRandom rng;
  try {
    modular_gp_random_block_params(rng, "ema_crossing");
    FAIL() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown modular_gp building block: ema_crossing");
  }
  // The name is refused before any draw, so a failed call does not advance the generator.
  EXPECT_TRUE(rng.log().empty());
}

TEST(RandomSpec, OneBlockPoolsStillMakeEveryDraw) {
  // randint(1, 3) -> 3, sample of one from one, rsi 14/30/momentum/1, the one-element order
  // choice, sl/tp 14/2.0/3.9, management 1.0/1.0/100.
  ScriptedRandom rng({2, 0, 9, 10, 1, 0, 0, 4, 10, 12, 4, 4, 25});
  // Each pool holds one id, and trailing is switched off to show its effect on the draws and on
  // the record.
  auto blocks = read_modular_gp_blocks(
      json::parse(R"({"entry": ["rsi_level"], "order": ["order_market_next_open"], "management": {"trailing": false}})"));
  Json spec = to_json(modular_gp_random_spec(rng, blocks));

  // In order: block count, sample, four for rsi_level, order choice, three for the stop and
  // target, three for management. The below(11) for the trailing distance is made although
  // trailing is off, so the draws after it keep their places.
  EXPECT_EQ(rng.log(), belows({3, 1, 24, 26, 2, 2, 1, 16, 26, 23, 11, 7, 51}));
  const std::string entries =
      R"([{"block": "rsi_level", "params": {"period": 14, "level": 30, "mode": "momentum", "shift": 1}}])";
  const std::string order = R"({"block": "order_market_next_open", "params": {}})";
  // The trailing answer 4 stands for 4 * 0.25 = 1.0, yet 0.0 is written because trailing is off.
  // The last answer, 25, still gives max_bars 25 * 4 = 100.
  const std::string exits =
      R"({"sl_tp": {"block": "exit_atr_sl_tp", "params": {"atr_period": 14, "sl_mult": 2.0, "tp_mult": 3.9}}, )"
      R"("management": {"block": "exit_trailing_and_time", "params": {"trail_atr_mult": 0.0, "be_trigger_r": 1.0, "max_bars": 100}}})";
  // The same three strings appear at the top level and under "params", so the two copies must
  // match to the character.
  EXPECT_EQ(json::dumps(spec), R"({"family": "Modular GP Strategy", "architecture": "modular_gp", "entry_conditions": )" +
                                   entries + R"(, "order_type": )" + order + R"(, "exit_blocks": )" + exits +
                                   R"(, "params": {"entry_conditions": )" + entries + R"(, "order_type": )" + order +
                                   R"(, "exit_blocks": )" + exits + "}}");
}

TEST(RandomSpec, EntryBlocksComeInSampleOrder) {
  // randint -> 3 blocks; the sample picks positions 3, then 3 of the rest (the last id moved
  // there), then 0.
  ZeroRandom rng({}, {2, 3, 3, 0});
  // With no pools passed, the default ones apply: eleven entry ids and two order ids, as the
  // bounds 11 and 2 in the log show.
  Genome g = modular_gp_random_spec(rng);
  EXPECT_EQ(testing::block_ids(g),
            (std::vector<std::string>{"rsi_level", "bar_range_breakout", "ema_cross"}));
  // The whole sample (11, 10, 9) is drawn before any block's parameters, which then follow in
  // sample order. The script is used up by then, so the remaining answers are 0; fast is therefore
  // 5 and slow gets the bound 38.
  auto expected = belows({3, 11, 10, 9, 24, 26, 2, 2, 6, 11, 2, 46, 38, 2, 2, 16, 26, 23, 11, 7, 51});
  EXPECT_EQ(rng.log(), expected);  // order_market_next_open (position 0) draws nothing
  EXPECT_EQ(g.order_type.block, "order_market_next_open");
}

TEST(RandomSpec, SameSeedSameGenomesAndTheGridsHold) {
  random::MersenneRandom a(20240611), b(20240611);
  // Keys whose values must stay real even when whole, such as 2.0. Apart from "mode", a key not
  // listed here must hold an integer, so a new real parameter has to be added.
  const std::set<std::string> reals = {"multiplier", "min_adx", "deviations", "ratio", "body_atr_mult",
                                       "atr_mult", "sl_mult", "tp_mult", "trail_atr_mult", "be_trigger_r"};
  double top_tp = 0.0;
  for (int i = 0; i < 400; ++i) {
    Genome g = modular_gp_random_spec(a);
    // Both generators produce one genome per pass, which keeps them in step; an extra draw from
    // either would make later passes differ.
    ASSERT_EQ(json::dumps(to_json(g)), json::dumps(to_json(modular_gp_random_spec(b))));
    auto ids = testing::block_ids(g);
    ASSERT_GE(ids.size(), 1u);
    ASSERT_LE(ids.size(), 3u);
    // A set drops duplicates, so equal sizes mean that no entry block was picked twice.
    ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    // These pointers refer into g, which must stay unchanged while they are used.
    std::vector<const BlockGene*> genes = {&g.order_type, &g.exit_blocks.sl_tp, &g.exit_blocks.management};
    for (const auto& e : g.entry_conditions) genes.push_back(&e);
    for (const auto* gene : genes) {
      for (const auto& [key, value] : gene->params.items()) {
        SCOPED_TRACE(gene->block + "." + key);
        if (key == "mode") {
          ASSERT_TRUE(value.is_string());
        } else if (reals.count(key)) {
          ASSERT_TRUE(value.is_number_float());
        } else {
          ASSERT_TRUE(value.is_number_integer());
        }
      }
      if (gene->block == "ema_cross") {
        auto fast = gene->params["fast"].get<int>(), slow = gene->params["slow"].get<int>();
        // The slow grid starts 10 above the drawn fast value: fast 5 allows slow from 15, fast 50
        // from 60.
        ASSERT_GE(slow, fast + 10);
        ASSERT_LE(slow, 200);
      }
    }
    top_tp = std::max(top_tp, g.exit_blocks.sl_tp.params["tp_mult"].get<double>());
  }
  // Equality checks two things: the top position is reached within 400 genomes, and no value goes
  // past it to 6.1. The fixed seed makes the outcome repeatable.
  EXPECT_EQ(top_tp, 5.9);
}

}  // namespace
}  // namespace torvik::genome
