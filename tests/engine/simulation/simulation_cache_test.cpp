#include "engine/simulation/simulation_cache.hpp"

#include "engine/indicators/indicators.hpp"
#include "tests/support/random_walk.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvik::simulation {
namespace {

std::vector<std::uint64_t> bits(std::span<const double> values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// The cache keeps one ATR series per period for a table and the tables that are its first rows;
// whatever order they are asked in, each answer is the ATR of the rows asked for, bit for bit.
TEST(SimulationCache, AtrOfATablesFirstRowsIsTheAtrOfThoseRowsInAnyOrder) {
  const testing::RandomWalk walk = testing::generate_random_walk({.seed = 11, .minutes = 3'000});
  const BarView whole = walk.minutes.view();
  const BarView first = whole.slice(0, 2'100);
  const BarView few = whole.slice(0, 40);
  const BarView tail = whole.slice(900, whole.size());  // other columns' start: a table of its own
  BarTable copy = walk.minutes;                          // the same values in other columns
  const BarView copied = copy.view().slice(0, 2'100);
  struct Case {
    const char* name;
    std::vector<std::pair<const BarView*, int>> asks;
  };
  const Case cases[] = {
      {"first rows, then the whole, then the first rows again", {{&first, 14}, {&whole, 14}, {&first, 14}, {&few, 14}}},
      {"the whole, then shorter tables", {{&whole, 14}, {&few, 14}, {&first, 14}}},
      {"periods apart", {{&first, 14}, {&first, 5}, {&whole, 5}, {&first, 14}, {&whole, 14}}},
      {"another table of the same length and a tail", {{&first, 14}, {&copied, 14}, {&tail, 14}, {&whole, 14}, {&copied, 14}}},
      {"more periods than it keeps",
       {{&first, 5}, {&first, 6}, {&whole, 7}, {&first, 8}, {&first, 9}, {&first, 10}, {&whole, 5}, {&whole, 6},
        {&first, 6}, {&few, 14}, {&whole, 9}, {&whole, 11}, {&first, 12}, {&whole, 13}, {&first, 15}, {&whole, 16},
        {&first, 17}, {&whole, 5}, {&first, 7}, {&few, 18}, {&few, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulationCache cache;
    // A simulation reads two periods of one table asked one after the other: the first stays
    // valid.
    const BarView* previous_bars = nullptr;
    std::span<const double> previous;
    std::vector<std::uint64_t> previous_bits;
    for (const auto& [bars, period] : c.asks) {
      const std::string where = std::to_string(bars->size()) + " rows, period " + std::to_string(period);
      const std::span<const double> got = cache.atr(*bars, period);
      EXPECT_EQ(bits(got), bits(indicators::atr(*bars, period))) << where;
      if (previous_bars == bars) {
        EXPECT_EQ(bits(previous), previous_bits) << "before " << where;
      }
      previous_bars = bars;
      previous = got;
      previous_bits = bits(got);
    }
  }
}

TEST(SimulationCache, AfterClearingItMakesTheSameValuesAgain) {
  const testing::RandomWalk walk = testing::generate_random_walk({.seed = 3, .minutes = 1'500});
  const BarView whole = walk.minutes.view();
  const BarView first = whole.slice(0, 1'000);
  SimulationCache cache;
  const std::vector<std::uint64_t> before = bits(cache.atr(whole, 10));
  const StepPlan plan = cache.minute_steps(first, whole, 1);
  cache.clear();
  EXPECT_EQ(bits(cache.atr(first, 10)), std::vector<std::uint64_t>(before.begin(), before.begin() + 1'000));
  EXPECT_EQ(bits(cache.atr(whole, 10)), before);
  const StepPlan again = cache.minute_steps(first, whole, 1);
  EXPECT_EQ(again.first_row, plan.first_row);
  EXPECT_EQ(again.count, plan.count);
  EXPECT_EQ(again.bar_begin, plan.bar_begin);
}

}  // namespace
}  // namespace torvik::simulation
