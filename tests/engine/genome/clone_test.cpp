/*
 * Checks modular_gp_clone, which decides whether two genomes are near copies. Both must be modular
 * and use the same block ids, in whatever order. Their blocks are then paired and the numbers held
 * by both sides compared, and at least three quarters must be close. The tests take these stages
 * one at a time, using bare() to strip numbers that would otherwise add to the count.
 */
#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"
#include "genome_fixtures.hpp"

#include <gtest/gtest.h>

namespace torvik::genome {
namespace {

using testing::gene;
using testing::make_genome;

// A genome with no numbers outside one entry block, so each case controls what is compared.
Json bare(std::vector<BlockGene> entries) {
  // The order block is swapped for one without parameters and the exit parameters are emptied,
  // leaving the blocks in place so that the ids of two bare genomes still match.
  Genome g = make_genome(std::move(entries));
  g.order_type = gene("order_market_next_open", Json::object());
  g.exit_blocks.sl_tp.params = Json::object();
  g.exit_blocks.management.params = Json::object();
  return to_json(g);
}

TEST(CloneTest, BlocksMustMatchWhateverTheNumbers) {
  const Json base = to_json(make_genome({testing::rsi_gene(), testing::macd_gene()}));
  const Json family = {{"family", "RSI Reversion"}, {"params", {{"period", 14}}}};
  Json reordered = base;
  // Only the list order changes, so the result shows that blocks are paired by id and not by
  // position.
  std::swap(reordered["entry_conditions"][0], reordered["entry_conditions"][1]);
  Json other_order = base;
  other_order["order_type"] = to_json(gene("order_market_next_open", Json::object()));
  Json fewer = base;
  fewer["entry_conditions"].erase(1);
  Json other_mode = base;
  // A text is not a number, so a changed mode leaves the share of close numbers untouched.
  other_mode["entry_conditions"][0]["params"]["mode"] = "momentum";
  Json no_architecture = base;
  no_architecture.erase("architecture");

  struct Case {
    const char* name;
    const Json& a;
    const Json& b;
    bool clone;
  };
  const Case cases[] = {
      {"itself", base, base, true},
      {"entries in another order", base, reordered, true},
      {"family first", family, base, false},
      {"family second", base, family, false},
      {"no architecture", no_architecture, base, false},
      {"one entry block fewer", base, fewer, false},
      {"another order block", base, other_order, false},
      {"only the mode text differs", base, other_mode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modular_gp_clone(c.a, c.b), c.clone);
  }
}

TEST(CloneTest, NumbersAreCloseWithinFifteenPercentOfTheLarger) {
  struct Case {
    Json a, b;
    bool close;
  };
  // One number is compared per case, so the verdict is that number's own: close gives 1 of 1, far
  // gives 0 of 1. The limit is inclusive, as 20 against 17 shows.
  const Case cases[] = {
      {20, 17, true},      // 3 <= 0.15 * 20
      {2.0, 1.7, false},   // the difference evaluates to just above 0.3
      {1.0, 0.85, false},  // likewise just above 0.15
      {0, 0, true},        // the 1e-9 floor
      {1, 2, false},       // shift 1 against 2
      {0, 4, false},       // max_bars 0 against 4
      {14, 14.0, true},    // integer against real
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.a) + " vs " + json::dumps(c.b));
    Json a = bare({gene("donchian_channel_breakout", {{"period", c.a}})});
    Json b = bare({gene("donchian_channel_breakout", {{"period", c.b}})});
    EXPECT_EQ(modular_gp_clone(a, b), c.close);
  }
}

TEST(CloneTest, ThreeQuartersOfTheComparedNumbersMustBeClose) {
  // Eight numbers in one entry block, the first `far` of them tripled in the second genome.
  auto genome = [](int far) {
    std::vector<int> v = {10, 20, 30, 40, 50, 60, 70, 80};
    // Tripling puts a number well outside the limit: 10 against 30 differs by 20, where 0.15 * 30
    // allows 4.5.
    for (int i = 0; i < far; ++i) v[static_cast<std::size_t>(i)] *= 3;
    Json params = Json::object();
    for (std::size_t i = 0; i < v.size(); ++i) params["p" + std::to_string(i)] = v[i];
    return bare({gene("price_vs_ema", params)});
  };
  const Json ref = genome(0);
  // Exactly 0.75 still counts as a clone; 5 of 8 is 0.625 and does not.
  EXPECT_TRUE(modular_gp_clone(ref, genome(2)));   // 6 of 8 close
  EXPECT_FALSE(modular_gp_clone(ref, genome(3)));  // 5 of 8
}

TEST(CloneTest, OnlyNumbersThatBothHoldAreCounted) {
  // booleans, texts and keys only the second genome has are skipped; with nothing compared the
  // two are clones
  Json a = bare({gene("rsi_level", {{"period", true}, {"mode", "reversion"}})});
  Json b = bare({gene("rsi_level", {{"period", 1}, {"mode", "momentum"}, {"level", 99}})});
  EXPECT_TRUE(modular_gp_clone(a, b));
  Json c = bare({gene("rsi_level", {{"period", 14}, {"level", 30}})});
  Json d = bare({gene("rsi_level", {{"period", false}, {"level", 90}})});
  EXPECT_FALSE(modular_gp_clone(c, d));  // only level compared: not close
  EXPECT_TRUE(modular_gp_clone(bare({}), bare({})));
}

TEST(CloneTest, GenomesAndTheirSpecificationsAgree) {
  random::MersenneRandom rng(31);
  Genome a = modular_gp_random_spec(rng);
  EXPECT_TRUE(modular_gp_clone(a, a));
  Genome b = a;
  b.exit_blocks.sl_tp.params["atr_period"] = 100;
  b.exit_blocks.sl_tp.params["sl_mult"] = 100.0;
  b.exit_blocks.sl_tp.params["tp_mult"] = 100.0;
  b.exit_blocks.management.params["max_bars"] = 1000;
  b.exit_blocks.management.params["trail_atr_mult"] = 9.0;
  b.exit_blocks.management.params["be_trigger_r"] = 9.0;
  // The Genome and JSON forms must give the same verdict on the same pair.
  EXPECT_EQ(modular_gp_clone(a, b), modular_gp_clone(to_json(a), to_json(b)));
  // Even with 20 numbers compared, 14 close ones make 0.70, below the three quarters needed.
  EXPECT_FALSE(modular_gp_clone(a, b));  // 6 of at most 20 numbers far apart
}

TEST(CloneTest, MalformedGenomesFailWithALookupError) {
  Json a = to_json(make_genome({testing::rsi_gene()}));
  // The damage is in the first argument alone; it must raise an error and not count as a mere
  // mismatch of ids.
  Json no_block = a;
  no_block["entry_conditions"][0].erase("block");
  EXPECT_THROW(modular_gp_clone(no_block, a), MissingKeyError);
  Json no_order = a, no_order_b = a;
  no_order.erase("order_type");
  no_order_b.erase("order_type");
  EXPECT_THROW(modular_gp_clone(no_order, no_order_b), MissingKeyError);  // ids agree (none), pairing fails
}

}  // namespace
}  // namespace torvik::genome
