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

}  // namespace
}  // namespace torvik::genome
