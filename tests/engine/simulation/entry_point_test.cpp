// The simulation entry point: which road a specification takes and what its result carries.
#include "engine/metrics/sim_result.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/simulation/modular_simulator.hpp"
#include "engine/simulation/modular_sizing.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvik::simulation {
namespace {

using namespace fixtures;
using metrics::SimResult;

// Forty hourly bars of a swinging price with a signal that changes every few bars.
struct Fixture {
  RangeBars bars;
  std::vector<double> signal;
  Fixture() {
    double price = 2000.0;
    for (int i = 0; i < 40; ++i) {
      price += std::sin(i * 0.9) * 3.0;
      bars.add(at(1) + i * 3600 * series::kNanosPerSecond, price, price + 2.5, price - 2.0, price + 0.5, 12.0);
      // The signal repeats every seven bars: three long, two short, two flat. Bar 35 starts a
      // sixth cycle, so the data ends with the signal still short.
      signal.push_back(i % 7 < 3 ? 1.0 : (i % 7 < 5 ? -1.0 : 0.0));
    }
  }
};

// The tick table is default constructed and gets no rows, so the refusal must depend on a table
// being passed, whatever it holds. Minute bars passed beside it do not rescue the call.
TEST(EntryPoint, ModularGenomeWithTicksIsRefused) {
  const Fixture f;
  const TickTable ticks;
  const BarView minutes = f.bars.view();
  try {
    simulate_for_spec(f.bars.view(), genome(), f.signal, gp_dataset(), costless(),
                      {.tick_data = &ticks, .execution_data = &minutes});
    FAIL() << "expected a refusal";
  } catch (const DataValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "Modular GP strategies currently support OHLC/M1 simulation only; turn off tick-level execution "
                 "validation to evaluate this architecture.");
  }
}

// Notional sizing must leave the unit simulation alone: returns and trades equal those of a direct
// simulate_modular_gp call with point 0.01, which also pins the point used when cfg.point_size is
// left as costless gives it.
TEST(EntryPoint, NotionalKeepsUnitReturnsAndCompletesTheMetrics) {
  const Fixture f;
  SearchConfig cfg = costless();
  cfg.sizing_mode = "notional";
  const SimResult unit = simulate_modular_gp(f.bars.view(), f.signal, genome(), gp_dataset(), cfg, 0.01);
  const SimResult r = simulate_for_spec(f.bars.view(), genome(), f.signal, gp_dataset(), cfg);
  // Stops the test when there are too few trades, since comparing empty vectors would prove
  // nothing.
  ASSERT_GT(r.trades.size(), 2u);
  EXPECT_EQ(r.returns, unit.returns);
  EXPECT_EQ(r.trades, unit.trades);
  // The keys are compared in order, so moving a metric breaks this test as much as adding or
  // dropping one.
  EXPECT_EQ(keys(r.metrics),
            (std::vector<std::string>{"net_return_pct", "max_drawdown_pct", "sharpe_daily_annualized",
                                      "profit_factor", "trades", "win_rate_pct", "active_bars_pct", "stability_r2",
                                      "sqn", "exit_logic", "position_sizing", "max_open_positions",
                                      "lot_increases_after_loss", "position_management_rules", "expectancy",
                                      "max_daily_drawdown_pct", "max_trailing_drawdown_pct", "consistency_factor",
                                      "rule_violation", "sortino_daily_annualized"}));
  EXPECT_TRUE(json::strictly_equal(
      r.metrics["position_sizing"],
      Json{{"mode", "normalized_notional"},
           {"description", "one-unit unleveraged notional exposure; not account-currency P/L"}}));
}

TEST(EntryPoint, AccountModesGoThroughModularSizing) {
  const Fixture f;
  SearchConfig cfg = costless();
  cfg.sizing_mode = "risk_percent";
  SimResult expected = simulate_modular_gp(f.bars.view(), f.signal, genome(), gp_dataset(), cfg, 0.01);
  // Sizing works on the unit result in place, so it has to run after the simulation. These two
  // steps by hand are what the entry point must match for risk_percent.
  apply_account_sizing_modular(expected, cfg, "XAUUSD");
  const SimResult r = simulate_for_spec(f.bars.view(), genome(), f.signal, gp_dataset(), cfg);
  EXPECT_EQ(r.returns, expected.returns);
  EXPECT_EQ(json::dumps(r.metrics), json::dumps(expected.metrics));
  // The point in use is the setting when set.
  cfg.point_size = 1.0;
  const SimResult coarse = simulate_for_spec(f.bars.view(), genome(), f.signal, gp_dataset(), cfg);
  // The point is now a hundred times the 0.01 that the first run matched. Asking for a difference,
  // and no particular value, shows that the setting reaches the calculation.
  EXPECT_NE(coarse.returns, r.returns);
}

TEST(EntryPoint, ReusedResultHoldsNothingOfTheLastOne) {
  const Fixture f;
  const SearchConfig cfg = costless();
  SimResult reused = simulate_for_spec(f.bars.view(), genome(), f.signal, gp_dataset(), cfg);
  // A marker planted by hand: the next run must clear entries it did not write itself, not just
  // overwrite its own.
  reused.extras["_prop_ok"] = true;
  std::vector<double> quiet(f.signal.size(), 0.0);
  simulate_for_spec_into(reused, f.bars.view(), genome(), quiet, gp_dataset(), cfg);
  const SimResult fresh = simulate_for_spec(f.bars.view(), genome(), quiet, gp_dataset(), cfg);
  EXPECT_EQ(reused.returns, fresh.returns);
  EXPECT_TRUE(reused.trades.empty());
  EXPECT_TRUE(reused.extras.empty());
  EXPECT_EQ(json::dumps(reused.metrics), json::dumps(fresh.metrics));
}

// A cache shared by simulations on several tables gives each table its own alignment and ATR:
// every result equals the one made without a cache, in whatever order the tables come.
TEST(EntryPoint, ACacheSharedAcrossTablesChangesNoResult) {
  const Fixture f;
  const SearchConfig cfg = costless();
  const BarView whole = f.bars.view();
  // Both tables begin with the same bar and differ in length, 40 against 30, so a cache that told
  // tables apart by their first bar alone would mix them up.
  const BarView part = whole.slice(0, 30);
  const std::span<const double> whole_signal(f.signal);
  const std::span<const double> part_signal = whole_signal.subspan(0, 30);
  SimulationCache cache;
  // In the second round the whole table comes again after the part, so an entry kept for the wrong
  // table would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [bars, signal] : {std::pair{whole, whole_signal}, std::pair{part, part_signal}}) {
      const SimResult plain = simulate_for_spec(bars, genome(), signal, gp_dataset(), cfg, {.execution_data = &bars});
      const SimResult cached =
          simulate_for_spec(bars, genome(), signal, gp_dataset(), cfg, {.execution_data = &bars, .cache = &cache});
      EXPECT_EQ(cached.returns, plain.returns) << bars.size() << " bars, round " << round;
      EXPECT_EQ(json::dumps(cached.metrics), json::dumps(plain.metrics)) << bars.size() << " bars, round " << round;
    }
  }
}

TEST(EntryPoint, FamilySpecificationGoesToTheFamilyDispatch) {
  const Fixture f;
  const Json family = {{"family", "EMA crossover"}, {"params", {{"fast", 5}, {"slow", 20}}}};
  SearchConfig cfg = costless();
  cfg.sizing_mode = "notional";
  const SimResult r = simulate_for_spec(f.bars.view(), family, f.signal, gp_dataset(), cfg);
  // These checks tell the two roads apart: the modular result lists stability_r2 in the notional
  // test above, while a family result has neither it nor stop distances. The Sortino ratio is
  // expected on both.
  EXPECT_FALSE(r.trade_sl_distances.has_value());
  EXPECT_FALSE(r.metrics.contains("stability_r2"));
  EXPECT_TRUE(r.metrics.contains("sortino_daily_annualized"));
}

TEST(EntryPoint, CfgForSpecIsTheSameObject) {
  const SearchConfig cfg;
  // Compares addresses, not contents: the caller gets its own object back, so the reference is
  // good for as long as that object lives.
  EXPECT_EQ(&cfg_for_spec(cfg, genome()), &cfg);
  EXPECT_EQ(&cfg_for_spec(cfg, Json{{"family", "EMA crossover"}}), &cfg);
}

// The simulator measures only the steps of its trades; the whole-array procedures over every
// step must agree with it.
TEST(EntryPoint, ModularMeasuresMatchTheWholeArrayProcedures) {
  RangeBars bars;
  double price = 2000.0;
  std::vector<double> signal;
  for (int i = 0; i < 300; ++i) {
    price += std::sin(i * 0.37) * 2.0 + std::cos(i * 0.11);
    bars.add(at(0) + i * 3 * 3600 * series::kNanosPerSecond, price, price + 1.5, price - 1.4, price + 0.3, 15.0);
    // Nine of every 23 bars ask for a position, five long then four short. The 14 flat ones leave
    // gaps that the whole-array procedures still walk through.
    signal.push_back(i % 23 < 5 ? 1.0 : (i % 23 < 9 ? -1.0 : 0.0));
  }
  GenomeParams gp;
  gp.exit_atr_period = 14;
  gp.trail = 1.0;
  gp.max_bars = 6;
  SearchConfig cfg = costless();
  cfg.slippage_points = 3.0;
  cfg.swap_points = -3.0;
  const SimResult r = simulate_modular_gp(bars.view(), signal, genome(gp), gp_dataset(), cfg, 0.01);
  ASSERT_GT(r.trades.size(), 10u);
  metrics::DailyReturns daily;
  std::size_t held = 0;
  // Both ends of an interval count. Trades that meet on one bar count it twice, {0, 1} and {1, 2}
  // giving four steps for three bars, so held is an upper bound and the last check uses
  // less-or-equal.
  for (const auto& iv : r.trade_intervals) held += static_cast<std::size_t>(iv.exit - iv.entry + 1);
  // Also fills daily, so it must run before daily is compared with r.daily.
  const metrics::CoreMetrics core = metrics::core_metrics(r.returns, r.unit_times(), r.trades, 0, daily);
  EXPECT_EQ(daily, r.daily);
  // No tolerance here, so both sides must round alike; stability_r2 below is allowed 1e-12.
  EXPECT_EQ(r.metrics["net_return_pct"].get<double>(), core.net_return_pct);
  EXPECT_EQ(r.metrics["max_drawdown_pct"].get<double>(), core.max_drawdown_pct);
  EXPECT_EQ(r.metrics["sharpe_daily_annualized"].get<double>(), core.sharpe_daily_annualized.value());
  EXPECT_NEAR(r.metrics["stability_r2"].get<double>(), metrics::gp_equity_stability_r2(r.returns), 1e-12);
  EXPECT_LE(r.metrics["active_bars_pct"].get<double>(), 100.0 * static_cast<double>(held) / 300.0);
}

}  // namespace
}  // namespace torvik::simulation
