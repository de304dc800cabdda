/*
 * Drives modular_gp_child with scripted generators and checks both the child and the exact
 * sequence of draws. A family parent leads straight to a random genome. Otherwise one uniform roll
 * decides on an immigrant, a second is held against the crossover rate to choose crossover or
 * copy, and a third picks the mutation; a child still without entries is then repaired. The
 * scripts list numbers in that order, so adding, dropping or moving a draw in the breeding code
 * shifts the meaning of the later ones and breaks these tests.
 */
#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"
#include "genome_fixtures.hpp"

#include <gtest/gtest.h>

namespace torvik::genome {
namespace {

using random::ScriptedRandom;
using testing::block_ids;
using testing::gene;
using testing::make_genome;
using testing::ZeroRandom;

using Ids = std::vector<std::string>;

TEST(Breeding, AFamilyParentGivesARandomGenomeWithNoDrawBefore) {
  Json family = {{"family", "EMA Crossover"}, {"params", {{"fast", 10}, {"slow", 30}}}};
  Json modular = to_json(make_genome({testing::rsi_gene()}));
  // Both argument positions are tried, since one family parent on either side is enough to prevent
  // crossover.
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    ZeroRandom rng({0.5});
    Genome child = order == 0 ? modular_gp_child(rng, family, modular, 0.7)
                              : modular_gp_child(rng, modular, family, 0.7);
    // An assert rather than an expect, because front() on an empty log is undefined.
    ASSERT_FALSE(rng.log().empty());
    EXPECT_EQ(rng.log().front(), "below(3)");  // the random genome's randint(1, 3)
    EXPECT_EQ(block_ids(child), Ids{"ema_cross"});
  }
}

TEST(Breeding, ImmigrantIsAFreshGenome) {
  // The roll of 0.05 selects the immigrant before the crossover rate is looked at, so even a rate
  // of 1.0 does not lead to crossover. With integer draws of 0 the fresh genome takes the first
  // entry of each pool, ema_cross and order_market_next_open, and neither parent holds ema_cross.
  ZeroRandom rng({0.05});
  Genome child = modular_gp_child(rng, make_genome({testing::rsi_gene()}), make_genome({testing::macd_gene()}), 1.0);
  EXPECT_EQ((std::vector<std::string>(rng.log().begin(), rng.log().begin() + 2)),
            (Ids{"uniform()", "below(3)"}));
  EXPECT_EQ(block_ids(child), Ids{"ema_cross"});
  EXPECT_EQ(child.order_type.block, "order_market_next_open");
}

TEST(Breeding, CrossoverPoolsBlocksInFirstMeetingPlaceWithTheLastCopy) {
  BlockGene rsi_second = gene("rsi_level", {{"period", 21}, {"level", 25}, {"mode", "momentum"}, {"shift", 1}});
  Genome first = make_genome({gene("ema_cross", {{"fast", 9}, {"slow", 40}, {"shift", 1}}), testing::rsi_gene()});
  Genome second = make_genome({rsi_second, testing::donchian_gene()});
  second.order_type = gene("order_market_next_open", Json::object());
  second.exit_blocks.management.params["max_bars"] = 96;
  // Snapshots taken before breeding, to show at the end that pooling the blocks changed neither
  // parent.
  const Json first_before = to_json(first), second_before = to_json(second);

  // Shuffle draws below(3) then below(2), both keeping the order; randint(1, 3) -> 3; order from
  // second, sl/tp from first, management from second; roll 0.9: no mutation.
  ScriptedRandom rng({2, 1, 2, 1, 0, 1}, {0.5, 0.69, 0.9});
  Genome child = modular_gp_child(rng, first, second, 0.7);

  EXPECT_EQ(rng.log(), (Ids{"uniform()", "uniform()", "below(3)", "below(2)", "below(3)", "below(2)", "below(2)",
                            "below(2)", "uniform()"}));
  // rsi_level occurs in both parents but is pooled once: it keeps the second place it got from the
  // first parent, while its numbers (period 21, level 25) come from the second.
  EXPECT_EQ(block_ids(child), (Ids{"ema_cross", "rsi_level", "donchian_channel_breakout"}));
  EXPECT_TRUE(json::strictly_equal(child.entry_conditions[1].params, rsi_second.params));
  EXPECT_EQ(child.order_type.block, "order_market_next_open");
  EXPECT_EQ(child.exit_blocks.sl_tp.params, first.exit_blocks.sl_tp.params);
  EXPECT_EQ(child.exit_blocks.management.params["max_bars"], 96);
  EXPECT_TRUE(json::strictly_equal(to_json(first), first_before));
  EXPECT_TRUE(json::strictly_equal(to_json(second), second_before));
}

TEST(Breeding, CrossoverOfOneSharedBlockStillDrawsItsCount) {
  BlockGene rsi_second = gene("rsi_level", {{"period", 9}, {"level", 40}, {"mode", "reversion"}, {"shift", 1}});
  // The second uniform, 0.0, is below the rate and gives crossover. The four integers are the
  // entry count and the three parent choices for order, sl/tp and management; 0.9 then skips
  // mutation.
  ScriptedRandom rng({0, 0, 0, 0}, {0.5, 0.0, 0.9});
  Genome child =
      modular_gp_child(rng, make_genome({testing::rsi_gene()}), make_genome({rsi_second}), 1.0);
  // No shuffle draw for one name; randint(1, 1) is drawn.
  EXPECT_EQ(rng.log(), (Ids{"uniform()", "uniform()", "below(1)", "below(2)", "below(2)", "below(2)", "uniform()"}));
  ASSERT_EQ(block_ids(child), Ids{"rsi_level"});
  EXPECT_EQ(child.entry_conditions[0].params, rsi_second.params);
}

TEST(Breeding, ParentsWithoutEntriesEndWithExactlyOne) {
  // Two empty parents give an empty pool, yet the count is still drawn from 1 to 1. The child
  // therefore reaches the mutation step without entries and gets its one block either from an add
  // or from the repair.
  const Genome empty = make_genome({});
  {
    SCOPED_TRACE("repair after no mutation");
    ZeroRandom rng({0.5, 0.0, 0.9});
    Genome child = modular_gp_child(rng, empty, empty, 1.0);
    EXPECT_EQ(block_ids(child), Ids{"ema_cross"});
    EXPECT_EQ(rng.log()[2], "below(1)");  // randint(1, 1) over an empty pool
    EXPECT_EQ(rng.log()[7], "below(11)");  // the repair's choice
  }
  {
    SCOPED_TRACE("add mutation, no repair");
    // The first four integers serve the count and the three parent choices; the 3 is the add's
    // choice and picks rsi_level. As the child then has an entry, the log ends with that block's
    // own draws and holds no repair choice.
    ZeroRandom rng({0.5, 0.0, 0.05}, {0, 0, 0, 0, 3});
    Genome child = modular_gp_child(rng, empty, empty, 1.0);
    EXPECT_EQ(block_ids(child), Ids{"rsi_level"});
    EXPECT_EQ(rng.log().size(), 12u);  // 2 uniforms, randint, 3 choices, roll, choice, 4 rsi draws
  }
}

TEST(Breeding, CrossoverRateDecidesBetweenCrossoverAndCopy) {
  const Genome a = make_genome({testing::rsi_gene()}), b = make_genome({testing::macd_gene()});
  {
    ZeroRandom rng({0.5, 0.0, 0.9});  // 0.0 is not below a rate of 0: copy
    Genome child = modular_gp_child(rng, a, b, 0.0);
    EXPECT_EQ(rng.log(), (Ids{"uniform()", "uniform()", "below(2)", "uniform()"}));
    EXPECT_EQ(block_ids(child), Ids{"rsi_level"});
  }
  {
    // The rate test is a strict less-than, so 0.999 passes at a rate of 1.
    ZeroRandom rng({0.5, 0.999, 0.9});  // every draw is below a rate of 1: crossover
    Genome child = modular_gp_child(rng, a, b, 1.0);
    EXPECT_EQ(rng.log()[2], "below(2)");  // the shuffle of two names
    EXPECT_EQ(rng.log()[3], "below(2)");  // randint(1, 2)
    EXPECT_EQ(rng.log().size(), 8u);
  }
}

// Copy of the first parent, one roll, every further integer draw 0: which mutation applies by
// the roll and the number of entry conditions.
TEST(Breeding, MutationFallsThroughTheTableByRollAndCount) {
  const std::vector<BlockGene> all = {testing::rsi_gene(), testing::macd_gene(), testing::donchian_gene()};
  struct Case {
    std::size_t m;
    double roll;
    Ids after;
    const char* effect;
  };
  const Ids ema{"ema_cross"};
  // By roll, 0.05 adds, 0.15 removes, 0.25 replaces, 0.40 redraws numbers, 0.60 flips a mode, and
  // 0.70 upwards does nothing here. A row that cannot apply passes to the next: at three blocks
  // the add becomes a removal, and at one block the removal becomes a replacement, since the last
  // block is not taken away. With no entries, 0.15 and 0.25 both reach the redraw, whose first
  // target is then the order block, and ema_cross comes from the repair.
  const Case cases[] = {
      {0, 0.05, {"ema_cross"}, "add"},
      {0, 0.15, {"ema_cross"}, "redraw order"},
      {0, 0.25, {"ema_cross"}, "redraw order"},
      {0, 0.40, {"ema_cross"}, "redraw order"},
      {0, 0.60, {"ema_cross"}, "none"},
      {0, 0.80, {"ema_cross"}, "none"},
      {1, 0.05, {"rsi_level", "ema_cross"}, "none"},
      {1, 0.15, {"ema_cross"}, "none"},
      {1, 0.25, {"ema_cross"}, "none"},
      {1, 0.40, {"rsi_level"}, "redraw rsi"},
      {1, 0.60, {"rsi_level"}, "flip rsi"},
      {1, 0.80, {"rsi_level"}, "none"},
      {2, 0.05, {"rsi_level", "macd_signal_cross", "ema_cross"}, "none"},
      {2, 0.15, {"macd_signal_cross"}, "none"},
      {2, 0.25, {"ema_cross", "macd_signal_cross"}, "none"},
      {2, 0.40, {"rsi_level", "macd_signal_cross"}, "redraw rsi"},
      {2, 0.60, {"rsi_level", "macd_signal_cross"}, "flip rsi"},
      {3, 0.05, {"macd_signal_cross", "donchian_channel_breakout"}, "none"},
      {3, 0.15, {"macd_signal_cross", "donchian_channel_breakout"}, "none"},
      {3, 0.25, {"ema_cross", "macd_signal_cross", "donchian_channel_breakout"}, "none"},
      {3, 0.40, {"rsi_level", "macd_signal_cross", "donchian_channel_breakout"}, "redraw rsi"},
      {3, 0.70, {"rsi_level", "macd_signal_cross", "donchian_channel_breakout"}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("m=" + std::to_string(c.m) + " roll=" + std::to_string(c.roll));
    // Takes the first m blocks, so m must not exceed the three in the list.
    const Genome parent = make_genome({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.m)});
    // 0.5 avoids the immigrant, 0.9 is not below the rate of 0.0 and so selects the copy, and the
    // third uniform is the roll under test.
    ZeroRandom rng({0.5, 0.9, c.roll});
    Genome child = modular_gp_child(rng, parent, parent, 0.0);
    EXPECT_EQ(block_ids(child), c.after);
    const std::string effect = c.effect;
    // 14 is the value the parent brings and 10 is what a redraw gives when its integer draws are
    // 0, so the number shows whether the redraw hit the order block.
    EXPECT_EQ(child.order_type.params["atr_period"], effect == "redraw order" ? 10 : 14);
    if (!child.entry_conditions.empty() && child.entry_conditions[0].block == "rsi_level") {
      EXPECT_EQ(child.entry_conditions[0].params["period"], effect == "redraw rsi" ? 5 : 14);
      EXPECT_EQ(child.entry_conditions[0].params["mode"], effect == "flip rsi" ? "momentum" : "reversion");
    }
    // In these rows ema_cross in front is a freshly drawn block, so zero draws must give its
    // lowest numbers.
    if (c.after.front() == "ema_cross") {
      EXPECT_EQ(json::dumps(child.entry_conditions[0].params), R"({"fast": 5, "slow": 15, "shift": 1})");
    }
  }
}

TEST(Breeding, AddAndReplaceWhenThePoolIsUsedUp) {
  // The pool holds just macd_signal_cross, which the parent already uses, so no unused block is
  // left to add or to swap in.
  auto only_macd = read_modular_gp_blocks(json::parse(R"({"entry": ["macd_signal_cross"]})"));
  const Genome parent = make_genome({testing::rsi_gene(), testing::macd_gene()});
  {
    SCOPED_TRACE("add does nothing and tries no lower row");
    ZeroRandom rng({0.5, 0.9, 0.05});
    Genome child = modular_gp_child(rng, parent, parent, 0.0, only_macd);
    // Two uniforms, the choice of parent and the mutation roll: the add makes no choice when it
    // has no candidates.
    EXPECT_EQ(rng.log().size(), 4u);
    EXPECT_TRUE(json::strictly_equal(to_json(child), to_json(parent)));
  }
  {
    SCOPED_TRACE("replace keeps the block and redraws all its numbers");
    ZeroRandom rng({0.5, 0.9, 0.25});
    Genome child = modular_gp_child(rng, parent, parent, 0.0, only_macd);
    // The fifth draw picks which of the two entries to replace; the last four are the period,
    // level, mode and shift of rsi_level. The block stays although the setting's pool does not
    // list it.
    EXPECT_EQ(rng.log(), (Ids{"uniform()", "uniform()", "below(2)", "uniform()", "below(2)", "below(24)", "below(26)",
                              "below(2)", "below(2)"}));
    EXPECT_EQ(block_ids(child), (Ids{"rsi_level", "macd_signal_cross"}));
    EXPECT_EQ(json::dumps(child.entry_conditions[0].params),
              R"({"period": 5, "level": 20, "mode": "reversion", "shift": 1})");
  }
}

TEST(Breeding, RedrawOfTheManagementBlockReappliesTheSwitches) {
  auto no_trailing = read_modular_gp_blocks(json::parse(R"({"management": {"trailing": false}})"));
  const Genome parent = make_genome({testing::rsi_gene()});
  // copy; roll 0.4; target 3 of 4 (management); key 1 of 3 (be_trigger_r); fresh 2.5/0.5/4.
  ScriptedRandom rng({0, 3, 1, 10, 2, 1}, {0.5, 0.9, 0.4});
  Genome child = modular_gp_child(rng, parent, parent, 0.0, no_trailing);
  // All six integers must be used: the whole management block is drawn afresh even though one key
  // was chosen. Only be_trigger_r takes its new value, so the fresh max_bars of 4 does not appear
  // in the result.
  EXPECT_TRUE(rng.exhausted());
  EXPECT_EQ(json::dumps(child.exit_blocks.management.params),
            R"({"trail_atr_mult": 0.0, "be_trigger_r": 0.5, "max_bars": 0})");
}

TEST(Breeding, RedrawOfAnOrderBlockWithoutNumbersOnlyAdvancesTheGenerator) {
  Genome parent = make_genome({});
  parent.order_type = gene("order_market_next_open", Json::object());
  ZeroRandom rng({0.5, 0.9, 0.4});
  Genome child = modular_gp_child(rng, parent, parent, 0.0);
  // the target choice, then straight to the repair's choice
  EXPECT_EQ(rng.log()[4], "below(3)");
  // With no parameter to choose from, the redraw makes no key draw, so the repair's choice follows
  // directly.
  EXPECT_EQ(rng.log()[5], "below(11)");
  EXPECT_EQ(child.order_type.params, Json::object());
}

TEST(Breeding, FlipAddsAMissingModeLast) {
  struct Case {
    const char* block;
    const char* mode;
  };
  // A missing mode counts as neither value and the flip settles on one fixed mode per block:
  // rsi_level gets "reversion" here, whereas an existing "reversion" would turn into "momentum".
  const Case cases[] = {{"rsi_level", "reversion"}, {"bollinger_band_signal", "breakout"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const Genome parent = make_genome({gene(c.block, {{"period", 20}, {"shift", 1}})});
    ZeroRandom rng({0.5, 0.9, 0.6});
    Genome child = modular_gp_child(rng, parent, parent, 0.0);
    // Compared as text because the dump shows key order, which is what tells whether mode was
    // appended at the end.
    EXPECT_EQ(json::dumps(child.entry_conditions[0].params),
              std::string(R"({"period": 20, "shift": 1, "mode": ")") + c.mode + "\"}");
  }
}

TEST(Breeding, CopyCapsAtThreeAndSharesNothingWithTheParent) {
  // The parent is passed as JSON with four entries, one above the limit, so the copy has to drop
  // the last. Flipping the mode afterwards would show up in the parent if the two shared
  // parameters.
  Json parent = to_json(make_genome(
      {testing::rsi_gene(), testing::macd_gene(), testing::donchian_gene(), gene("supertrend_state", Json::object())}));
  const Json before = parent;
  ZeroRandom rng({0.5, 0.9, 0.6});  // copy, then flip the first entry's mode
  Genome child = modular_gp_child(rng, parent, parent, 0.0);
  EXPECT_EQ(block_ids(child), (Ids{"rsi_level", "macd_signal_cross", "donchian_channel_breakout"}));
  EXPECT_EQ(child.entry_conditions[0].params["mode"], "momentum");
  EXPECT_TRUE(json::strictly_equal(parent, before));
}

TEST(Breeding, MalformedModularParentFailsWithALookupError) {
  Json parent = to_json(make_genome({testing::rsi_gene()}));
  // Without order_type the parent still counts as modular, so it must raise an error instead of
  // quietly yielding a random genome as a family parent does.
  parent.erase("order_type");
  ZeroRandom rng;
  EXPECT_THROW(modular_gp_child(rng, parent, parent, 0.5), MissingKeyError);
}

TEST(Breeding, SameSeedSameChildren) {
  random::MersenneRandom seeds(5);
  Genome a = modular_gp_random_spec(seeds), b = modular_gp_random_spec(seeds);
  random::MersenneRandom x(99), y(99);
  for (int i = 0; i < 200; ++i) {
    Genome cx = modular_gp_child(x, a, b, 0.7), cy = modular_gp_child(y, a, b, 0.7);
    ASSERT_EQ(json::dumps(to_json(cx)), json::dumps(to_json(cy)));
    ASSERT_GE(cx.entry_conditions.size(), 1u);
    ASSERT_LE(cx.entry_conditions.size(), 3u);
    // Children become parents in the following rounds, so the size limits and the equality are
    // tested on bred genomes and not just on the two random starters.
    a = b;
    b = cx;
  }
}

}  // namespace
}  // namespace torvik::genome
