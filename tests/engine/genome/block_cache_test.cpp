// The block-condition cache a worker keeps across genomes: signals through it equal those made
// without it, whatever the table, the order and the evictions, and it stays within its bound.
#include "engine/genome/block_cache.hpp"
#include "engine/errors/errors.hpp"
#include "engine/random/search_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace torvik::genome {
namespace {

// A seeded random walk of hourly bars with bodies and wicks.
struct Walk {
  series::Times datetime;
  Series open, high, low, close;

  Walk(std::size_t n, std::int64_t seed) {
    random::MersenneRandom rng(seed);
    double price = 1800.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double o = price;
      const double c = price + (rng.uniform() - 0.5) * 4.0;
      datetime.push_back(static_cast<series::Timestamp>(i) * series::kNanosPerMinute * 60);
      open.push_back(o);
      close.push_back(c);
      high.push_back(std::max(o, c) + rng.uniform() * 1.5);
      low.push_back(std::min(o, c) - rng.uniform() * 1.5);
      price = c;
    }
  }
  BarView view() const { return BarView{datetime, open, high, low, close, {}, {}}; }
};

Json spec_of(const std::vector<Json>& conditions) {
  Json spec = Json::object();
  spec["entry_conditions"] = conditions;
  return spec;
}

TEST(BlockSignalCache, SignalsEqualThoseMadeWithoutItAcrossTablesAndEvictions) {
  const Walk first(600, 3);
  const Walk second(600, 4);
  // Two tables, and a shorter view of the first: same column addresses, other conditions.
  const std::vector<std::pair<const char*, BarView>> tables = {
      {"first", first.view()}, {"second", second.view()}, {"first, 400 rows", first.view().slice(0, 400)}};
  // More distinct blocks than the cache holds, drawn again and again: hits and evictions both.
  random::MersenneRandom rng(21);
  std::vector<Json> pool;
  while (pool.size() < 2 * kBlockCacheEntries) {
    const std::string_view block = MODULAR_GP_ENTRY_BLOCKS[rng.choice_index(MODULAR_GP_ENTRY_BLOCKS.size())];
    pool.push_back(Json{{"block", std::string(block)}, {"params", modular_gp_random_block_params(rng, block)}});
  }
  BlockSignalCache cache;
  for (int round = 0; round < 600; ++round) {
    const auto& [name, bars] = tables[rng.choice_index(tables.size())];
    std::vector<Json> conditions;
    const std::size_t blocks = 1 + rng.choice_index(3);
    // Early rounds draw from a few blocks only, so that they come back while still held.
    const std::size_t reach = round < 200 ? 12 : pool.size();
    for (std::size_t k = 0; k < blocks; ++k) conditions.push_back(pool[rng.choice_index(reach)]);
    const Json spec = spec_of(conditions);
    SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round) + ": " + json::dumps(spec));
    ASSERT_EQ(modular_gp_entry_signal(bars, spec, &cache), modular_gp_entry_signal(bars, spec));
    ASSERT_LE(cache.size(), kBlockCacheEntries);
  }
  EXPECT_EQ(cache.size(), kBlockCacheEntries);
}

// On long tables the byte bound binds before the count: the cache holds no more than it allows
// (one entry at least, however large), and signals through it stay those made without it.
TEST(BlockSignalCache, StaysWithinItsByteBoundWithSignalsUnchanged) {
  const Walk walk(500, 8);
  const BarView bars = walk.view();
  const std::size_t entry_bytes = 2 * bars.size();  // a long and a short condition per bar
  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::size_t most_entries;
  };
  const Case cases[] = {{"smaller than one entry", entry_bytes / 2, 1},
                        {"three entries", 3 * entry_bytes, 3},
                        {"three and a half entries", 3 * entry_bytes + entry_bytes / 2, 3},
                        {"the default bound", kBlockCacheBytes, kBlockCacheEntries}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    random::MersenneRandom rng(5);
    std::vector<Json> pool;
    while (pool.size() < 20) {
      const std::string_view block = MODULAR_GP_ENTRY_BLOCKS[rng.choice_index(MODULAR_GP_ENTRY_BLOCKS.size())];
      pool.push_back(Json{{"block", std::string(block)}, {"params", modular_gp_random_block_params(rng, block)}});
    }
    BlockSignalCache cache(c.max_bytes);
    std::size_t most = 0;
    for (int round = 0; round < 120; ++round) {
      std::vector<Json> conditions;
      for (std::size_t k = 0, blocks = 1 + rng.choice_index(3); k < blocks; ++k) {
        conditions.push_back(pool[rng.choice_index(pool.size())]);
      }
      const Json spec = spec_of(conditions);
      ASSERT_EQ(modular_gp_entry_signal(bars, spec, &cache), modular_gp_entry_signal(bars, spec)) << round;
      ASSERT_LE(cache.size(), c.most_entries) << round;
      ASSERT_TRUE(cache.bytes() <= c.max_bytes || cache.size() == 1) << round << ": " << cache.bytes();
      ASSERT_EQ(cache.bytes(), cache.size() * entry_bytes) << round;
      most = std::max(most, cache.size());
    }
    EXPECT_EQ(most, std::min<std::size_t>(c.most_entries, pool.size()));
  }
}

TEST(BlockSignalCache, ARepeatedBlockIsKeptAndAFailingOneLeavesNothing) {
  const Walk walk(300, 5);
  const BarView bars = walk.view();
  BlockSignalCache cache;
  const Json params = {{"period", 14}, {"level", 30.0}};
  const BlockSignal& kept = cache.signal(bars, "rsi_level", params);
  EXPECT_EQ(&cache.signal(bars, "rsi_level", params), &kept);
  const BlockSignal made = modular_gp_block_signal(bars, "rsi_level", params);
  EXPECT_EQ(kept.long_ok, made.long_ok);
  EXPECT_EQ(kept.short_ok, made.short_ok);
  // Other parameters are another entry.
  EXPECT_NE(&cache.signal(bars, "rsi_level", Json{{"period", 14}, {"level", 31.0}}), &kept);
  EXPECT_THROW(cache.signal(bars, "rsi_level", Json{{"period", 14}}), MissingKeyError);
  EXPECT_THROW(cache.signal(bars, "no_such_block", params), InvalidValueError);
  EXPECT_EQ(cache.size(), 2u);
}

// Blocks that differ only in a level, a width, a mode or a shift read the same indicator
// columns; through a store, kept or dropped under a bound of a few columns, each block's
// conditions are those it has when made alone.
TEST(IndicatorColumns, BlocksSharingColumnsEqualThoseMadeAloneUnderAnyBound) {
  const Walk first(500, 8);
  const Walk second(500, 9);
  const std::vector<std::pair<const char*, BarView>> tables = {
      {"first", first.view()}, {"second", second.view()}, {"first, 320 rows", first.view().slice(0, 320)}};
  struct Case {
    const char* block;
    Json params;
  };
  const std::vector<Case> cases = {
      {"rsi_level", {{"period", 14}, {"level", 30.0}}},
      {"rsi_level", {{"period", 14}, {"level", 22.0}, {"mode", "momentum"}, {"shift", 2}}},
      {"bollinger_band_signal", {{"period", 20}, {"deviations", 2.0}}},
      {"bollinger_band_signal", {{"period", 20}, {"deviations", 1.3}, {"mode", "reversion"}}},
      {"bollinger_band_signal", {{"period", 20}, {"deviations", 2.7}, {"shift", 2}}},
      {"adx_trend_filter", {{"period", 12}, {"min_adx", 20.0}}},
      {"adx_trend_filter", {{"period", 12}, {"min_adx", 26.0}, {"shift", 2}}},
      {"stochastic_cross", {{"k_period", 14}, {"d_period", 3}, {"oversold", 20.0}}},
      {"stochastic_cross", {{"k_period", 14}, {"d_period", 3}, {"oversold", 30.0}}},
      {"stochastic_cross", {{"k_period", 14}, {"d_period", 5}, {"oversold", 20.0}}},
      {"donchian_channel_breakout", {{"period", 20}}},
      {"donchian_channel_breakout", {{"period", 20}, {"shift", 2}}},
      // One ATR column for both blocks.
      {"atr_volatility_expansion", {{"atr_period", 14}, {"ma_period", 20}, {"ratio", 1.1}}},
      {"atr_volatility_expansion", {{"atr_period", 14}, {"ma_period", 30}, {"ratio", 1.3}}},
      {"bar_range_breakout", {{"atr_period", 14}, {"body_atr_mult", 0.6}}},
      {"bar_range_breakout", {{"atr_period", 14}, {"body_atr_mult", 0.9}, {"shift", 2}}},
      // Blocks whose indicators are made each time.
      {"ema_cross", {{"fast", 12}, {"slow", 40}}},
      {"supertrend_state", {{"atr_period", 10}, {"multiplier", 2.5}}},
  };
  const std::size_t three_columns = 3 * 500 * sizeof(double);
  for (const std::size_t bound : {std::size_t{0}, three_columns, kIndicatorColumnBytes}) {
    IndicatorColumns store(bound);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [name, bars] : tables) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::to_string(bound) + " bytes, " + name + ": " + c.block + " " + json::dumps(c.params));
          store.trim();
          ASSERT_LE(store.bytes(), bound);
          const BlockSignal through = modular_gp_block_signal(bars, c.block, c.params, &store);
          const BlockSignal alone = modular_gp_block_signal(bars, c.block, c.params);
          ASSERT_EQ(through.long_ok, alone.long_ok);
          ASSERT_EQ(through.short_ok, alone.short_ok);
        }
      }
    }
  }
  // With room for all, the table holds one entry per indicator and parameters: rsi 14,
  // bollinger 20, adx 12, stochastic %K 14, donchian 20 and ATR 14.
  IndicatorColumns store;
  for (const Case& c : cases) modular_gp_block_signal(first.view(), c.block, c.params, &store);
  EXPECT_EQ(store.size(), 6u);
}

// One entry serves every table that starts with the same columns: a table's first rows take the
// first values of the longer table's columns, and a longer table asked for after a shorter one
// has its columns made again. Negative shifts read rows ahead, which a shorter table must see as
// missing, not as the longer table's values; the rows asked for vary so that each indicator's
// warm-up, its steady rows and the last rows of each table are compared.
TEST(IndicatorColumns, TablesStartingAlikeShareOneEntryAndSeeOnlyTheirRows) {
  const Walk walk(700, 12);
  const BarView whole = walk.view();
  struct Case {
    const char* block;
    Json params;
  };
  const std::vector<Case> cases = {
      {"rsi_level", {{"period", 9}, {"level", 35.0}, {"shift", -3}}},
      {"stochastic_cross", {{"k_period", 11}, {"d_period", 4}, {"oversold", 25.0}, {"shift", -1}}},
      {"adx_trend_filter", {{"period", 10}, {"min_adx", 18.0}, {"shift", -2}}},
      {"bollinger_band_signal", {{"period", 17}, {"deviations", 1.1}, {"shift", -4}}},
      {"bollinger_band_signal", {{"period", 17}, {"deviations", 0.9}, {"mode", "reversion"}}},
      {"donchian_channel_breakout", {{"period", 13}, {"shift", -2}}},
      {"atr_volatility_expansion", {{"atr_period", 8}, {"ma_period", 12}, {"ratio", 1.05}, {"shift", -1}}},
      {"bar_range_breakout", {{"atr_period", 8}, {"body_atr_mult", 0.3}, {"shift", 0}}},
  };
  // Longest first (the later tables are served from it), then longer again (made anew), then
  // shorter ones from the renewed entry.
  const std::vector<std::size_t> rows = {500, 30, 499, 700, 1, 12, 333, 650, 700};
  IndicatorColumns store;
  for (const std::size_t n : rows) {
    const BarView table = whole.slice(0, n);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(n) + " rows: " + c.block + " " + json::dumps(c.params));
      const BlockSignal through = modular_gp_block_signal(table, c.block, c.params, &store);
      const BlockSignal alone = modular_gp_block_signal(table, c.block, c.params);
      ASSERT_EQ(through.long_ok, alone.long_ok);
      ASSERT_EQ(through.short_ok, alone.short_ok);
    }
  }
  // rsi 9, stochastic %K 11, adx 10, bollinger 17, donchian 13 and ATR 8, each held once, for
  // the longest table.
  EXPECT_EQ(store.size(), 6u);
  EXPECT_EQ(store.bytes(), (1 + 1 + 3 + 2 + 2 + 1) * 700 * sizeof(double));
  // Another table's columns are its own, even of the same length.
  const Walk other(700, 13);
  const Case& c = cases[3];
  EXPECT_EQ(modular_gp_block_signal(other.view(), c.block, c.params, &store).long_ok,
            modular_gp_block_signal(other.view(), c.block, c.params).long_ok);
  EXPECT_EQ(store.size(), 7u);
}

TEST(IndicatorColumns, AFailingIndicatorKeepsNothingAndRaisesAsAlone) {
  const Walk walk(200, 10);
  IndicatorColumns store;
  for (const char* block : {"rsi_level", "bollinger_band_signal", "adx_trend_filter", "donchian_channel_breakout"}) {
    SCOPED_TRACE(block);
    const Json params = {{"period", 0}, {"level", 30.0}, {"deviations", 2.0}, {"min_adx", 20.0}};
    EXPECT_THROW(modular_gp_block_signal(walk.view(), block, params, &store), InvalidValueError);
    EXPECT_THROW(modular_gp_block_signal(walk.view(), block, params), InvalidValueError);
  }
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
  // A d_period the stochastic refuses is refused with its own words whether its %K is kept or
  // not.
  const Json good = {{"k_period", 14}, {"d_period", 3}, {"oversold", 20.0}};
  const Json bad = {{"k_period", 14}, {"d_period", 0}, {"oversold", 20.0}};
  const auto message = [&](const Json& params, IndicatorColumns* columns) {
    try {
      modular_gp_block_signal(walk.view(), "stochastic_cross", params, columns);
    } catch (const InvalidValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string alone = message(bad, nullptr);
  EXPECT_EQ(alone, "stochastic: d_period must be at least 1, got 0");
  EXPECT_EQ(message(bad, &store), alone);
  EXPECT_EQ(store.size(), 0u);
  modular_gp_block_signal(walk.view(), "stochastic_cross", good, &store);
  EXPECT_EQ(message(bad, &store), alone);
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace
}  // namespace torvik::genome
