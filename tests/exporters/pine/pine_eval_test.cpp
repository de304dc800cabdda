// The entry conditions of the scripts against the engine: each expression, evaluated at a bar's
// close over the engine's own indicator series, must give the engine's block signal of the next
// bar, the one on which the script's order fills.
#include "exporters/exporters.hpp"

#include "engine/genome/genome.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/random/search_random.hpp"
#include "exporters/pine_blocks.hpp"
#include "tests/exporters/pine/pine_block_cases.hpp"
#include "tests/exporters/pine/pine_eval.hpp"
#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace torvik::exporters {
namespace {

using testing::pine::Evaluator;

const BarTable& bars() {
  static const BarTable table = testing::generate_minute_bars({.seed = 42, .rows = 3000});
  return table;
}

// Bars u where the script's value at the close of u differs from the engine's at bar u + 1.
std::vector<std::size_t> one_bar_late(const series::Series& script, const series::Mask& engine) {
  std::vector<std::size_t> out;
  for (std::size_t u = 0; u + 1 < engine.size(); ++u) {
    if ((script[u] != 0.0) != (engine[u + 1] != 0)) out.push_back(u);
  }
  return out;
}

std::size_t count(const series::Mask& m) { return static_cast<std::size_t>(std::count(m.begin(), m.end(), 1)); }

TEST(PineEntryEvaluation, EveryGoldenBlockDecidesOnTheEnginesBar) {
  for (const auto& c : testing::pine::entry_block_cases()) {
    SCOPED_TRACE(c.header);
    // The block's own text, evaluated over the engine's indicators.
    const auto f = pine::modular_gp_entry_pine(c.index, c.block, c.params);
    Evaluator pine(bars().view());
    for (const auto& line : f.decl) pine.declare(line);
    const auto engine = genome::modular_gp_block_signal(bars().view(), c.block, c.params);
    EXPECT_EQ(one_bar_late(pine.evaluate(f.long_condition), engine.long_ok), std::vector<std::size_t>{});
    EXPECT_EQ(one_bar_late(pine.evaluate(f.short_condition), engine.short_ok), std::vector<std::size_t>{});
    // Evidence only where the condition holds somewhere.
    EXPECT_GT(count(engine.long_ok) + count(engine.short_ok), 0u);
  }
}

TEST(PineEntryEvaluation, TheOldOffsetsWereOneBarLate) {
  // The offsets the block tables gave before the mend ([S] for the judged bar) read the engine's
  // bar of one step earlier: the evaluator tells them apart.
  const Json params = {{"fast", 5}, {"slow", 20}, {"shift", 1}};
  Evaluator pine(bars().view());
  pine.declare("entry1Fast = ta.ema(close, 5)");
  pine.declare("entry1Slow = ta.ema(close, 20)");
  const auto engine = genome::modular_gp_block_signal(bars().view(), "ema_cross", params);
  const auto late = pine.evaluate("(entry1Fast[1] > entry1Slow[1] and entry1Fast[2] <= entry1Slow[2])");
  EXPECT_FALSE(one_bar_late(late, engine.long_ok).empty());
  const auto fixed = pine.evaluate(pine::modular_gp_entry_pine(1, "ema_cross", params).long_condition);
  EXPECT_TRUE(one_bar_late(fixed, engine.long_ok).empty());
}

TEST(PineEntryEvaluation, TheSupertrendDirectionKeepsPinesSign) {
  Evaluator pine(bars().view());
  pine.declare("[st, dir] = ta.supertrend(3.0, 10)");
  const auto up = pine.evaluate("(dir[0] == -1)");
  const auto engine = indicators::supertrend_direction(bars().view(), 10, 3.0);
  for (std::size_t i = 0; i < engine.size(); ++i) ASSERT_EQ(up[i] != 0.0, engine[i] == 1.0) << i;
}

// The whole entry part of scripts made from the engine's random genomes: the declarations and
// the longAll / shortAll lines, joined as the signal line joins them.
TEST(PineEntryEvaluation, ScriptsOfRandomGenomesGiveTheEnginesEntrySignal) {
  random::MersenneRandom rng(7);
  for (int i = 0; i < 60; ++i) {
    const Json spec = genome::to_json(genome::modular_gp_random_spec(rng));
    SCOPED_TRACE(json::dumps(spec));
    const std::string script = generate_pinescript(spec, {.name = "g", .strategy_id = "1"});
    Evaluator pine(bars().view());
    series::Series long_all, short_all;
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("entry", 0) == 0 || line.rfind("[entry", 0) == 0) pine.declare(line);
      if (line.rfind("longAll = ", 0) == 0) long_all = pine.evaluate(line.substr(10));
      if (line.rfind("shortAll = ", 0) == 0) short_all = pine.evaluate(line.substr(11));
    }
    const auto engine = genome::modular_gp_entry_signal(bars().view(), spec);
    ASSERT_EQ(long_all.size(), engine.size());
    std::size_t differences = 0;
    for (std::size_t u = 0; u + 1 < engine.size(); ++u) {
      const bool l = long_all[u] != 0.0, s = short_all[u] != 0.0;
      const double signal = l && !s ? 1.0 : s && !l ? -1.0 : 0.0;
      if (signal != engine[u + 1]) ++differences;
    }
    EXPECT_EQ(differences, 0u);
  }
}

}  // namespace
}  // namespace torvik::exporters
