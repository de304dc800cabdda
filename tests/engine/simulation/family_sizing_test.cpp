/*
 * Checks how apply_account_sizing turns one-unit returns into returns on a dollar account. Each
 * test builds a small result by hand with unit_result, picks settings through account_config or
 * free_config, and sizes the result in place, mostly through size. It then compares lots, returns,
 * trades and metrics with figures worked out by hand. Those figures rest on the fixture's
 * defaults: a balance of 5000, 0.5 % risk, a 10 pip stop, a 0.02 fixed lot and 100 oz a contract,
 * so changing free_config changes the expected values.
 */
#include "engine/simulation/bar_sizing.hpp"

#include "engine/metrics/sim_result.hpp"
#include "engine/errors/errors.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

namespace torvik::simulation {
namespace {

using namespace fixtures;

// A unit result with the given returns and valuation prices, one unit per hour of Monday. Each
// trade compounds its units' returns unless `trades` gives the trade returns.
metrics::SimResult unit_result(const std::vector<double>& returns, const std::vector<double>& prices,
                               const std::vector<metrics::TradeInterval>& intervals,
                               const std::vector<double>& trades = {}) {
  metrics::SimResult r;
  r.returns = returns;
  r.sizing_prices = prices;
  // Unit i is stamped with hour i of the same day, so times rise strictly and match the returns in
  // length, which sizing insists on.
  for (std::size_t i = 0; i < returns.size(); ++i) r.sizing_times.push_back(at(0, static_cast<int>(i)));
  r.trade_intervals = intervals;
  for (const auto& iv : intervals) {
    double t = 0.0;
    // Compounds in place: t + r + t * r equals (1 + t)(1 + r) - 1. Returns of 0.01 and 0.02 give
    // 0.0302. Both ends of the interval count, so a unit shared by two trades enters both of them.
    for (auto i = iv.entry; i <= iv.exit; ++i) t = t + returns[static_cast<std::size_t>(i)] + t * returns[static_cast<std::size_t>(i)];
    r.trades.push_back(t);
  }
  // Given trades replace the compounded ones as a whole. This is needed when trades share a unit,
  // since its return then belongs to one of them only.
  if (!trades.empty()) r.trades = trades;
  metrics::attach_core_metrics(r, returns.size());
  // Set after the core metrics, as the bracket replay does. The key checks below expect it to
  // survive when sizing recomputes the metrics.
  r.metrics["exit_logic"] = "bracket";
  return r;
}

// Uses bracket exits because account sizing refuses reversal exits: without a stop there is no
// risk limit to size from.
SearchConfig account_config(const std::string& mode) {
  SearchConfig cfg = free_config();
  cfg.sizing_mode = mode;
  cfg.exit_mode = "fixed_sl_tp";
  return cfg;
}

// Feeds the result its own times and prices, the aligned case. A test that needs mismatched inputs
// must call apply_account_sizing directly.
metrics::SimResult& size(metrics::SimResult& r, const SearchConfig& cfg, double exit_unit, std::string_view symbol) {
  return apply_account_sizing(r, r.sizing_times, r.sizing_prices, cfg, exit_unit, symbol);
}

// The keys expected beyond the core ones and exit_logic, whether the result was sized, left
// notional or had no trades.
const std::vector<std::string>& closing_keys() {
  static const std::vector<std::string> k = {"position_sizing", "max_open_positions", "lot_increases_after_loss",
                                             "position_management_rules", "expectancy", "max_daily_drawdown_pct",
                                             "max_trailing_drawdown_pct", "consistency_factor", "rule_violation",
                                             "sortino_daily_annualized"};
  return k;
}

// A zero balance, reversal exits and an empty symbol are each grounds for refusal in the account
// modes, so passing here shows that notional mode returns before those checks.
TEST(FamilyAccountSizing, NotionalKeepsUnitReturnsAndTestsNothing) {
  metrics::SimResult r = unit_result({0.0, 0.01}, {2000, 2000}, {{0, 1}});
  SearchConfig cfg = free_config();
  cfg.account_balance = 0.0;
  cfg.exit_mode = "signal_reversal";
  size(r, cfg, 0.1, "");
  EXPECT_EQ(r.returns, (std::vector<double>{0.0, 0.01}));
  EXPECT_EQ(r.metrics["position_sizing"]["mode"], "normalized_notional");
  EXPECT_EQ(r.metrics["position_sizing"]["description"],
            "one-unit unleveraged notional exposure; not account-currency P/L");
  EXPECT_EQ(keys(r.metrics), with(with(core_keys(), {"exit_logic"}), closing_keys()));
}

TEST(FamilyAccountSizing, RefusalsLeaveTheResultUnchanged) {
  struct Case {
    const char* name;
    SearchConfig cfg;
    bool short_times;
    std::string symbol;
    bool with_trades;
    const char* message;
  };
  // Starts from settings that would be accepted and changes only what the case needs, so that the
  // expected message comes from the intended check.
  auto cfg_with = [](auto change) {
    SearchConfig c = account_config("fixed_lot");
    change(c);
    return c;
  };
  // The cases also pin the order of checks. The exit mode and the alignment are tested even with
  // no trades, and the lot size must be positive even in risk_percent mode, which does not trade
  // that lot.
  const Case cases[] = {
      {"signal reversal exits", cfg_with([](SearchConfig& c) { c.exit_mode = "signal_reversal"; }), false, "XAUUSD",
       false, "Account-based sizing requires Fixed Stop Loss + Take Profit to define the risk limit"},
      {"unknown mode", cfg_with([](SearchConfig& c) { c.sizing_mode = "kelly"; }), false, "XAUUSD", true,
       "Unsupported position sizing mode"},
      {"zero lot", cfg_with([](SearchConfig& c) { c.fixed_lot_size = 0.0; c.sizing_mode = "risk_percent"; }), false,
       "XAUUSD", true, "Account balance, risk percentage, contract size and lot size must be positive"},
      {"times shorter than returns", account_config("fixed_lot"), true, "XAUUSD", false,
       "Position sizing could not align replay bars with prices and timestamps"},
      {"no stop in risk mode", cfg_with([](SearchConfig& c) { c.sizing_mode = "risk_percent"; c.stop_loss_pips = 0.0; }),
       false, "XAUUSD", true, "Risk-percent sizing requires a positive Stop Loss"},
      {"no symbol", account_config("fixed_lot"), false, "", true,
       "Account-currency sizing for this instrument needs a USD-quoted market or an available FX conversion feed. "
       "Use normalized sizing or import the required conversion history."},
      {"no dollar side", account_config("fixed_lot"), false, "EURGBP", true,
       "Account-currency sizing for EURGBP needs a USD-quoted market or an available FX conversion feed. "
       "Use normalized sizing or import the required conversion history."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::SimResult r = unit_result({0.0, 0.01}, {2000, 2000},
                                       c.with_trades ? std::vector<metrics::TradeInterval>{{0, 1}}
                                                     : std::vector<metrics::TradeInterval>{});
    // A full copy taken before the call, since sizing writes into r; a refusal must come before
    // the first write.
    const metrics::SimResult before = r;
    std::vector<Timestamp> times = r.sizing_times;
    if (c.short_times) times.pop_back();
    try {
      apply_account_sizing(r, times, r.sizing_prices, c.cfg, 0.1, c.symbol);
      // Records the failure without leaving the test, so the comparisons and the remaining cases
      // still run.
      ADD_FAILURE() << "not refused";
    } catch (const DataValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(r.returns, before.returns);
    EXPECT_EQ(r.metrics, before.metrics);
  }
}

TEST(FamilyAccountSizing, NoTradesGetTheUnavailableRecord) {
  metrics::SimResult r = unit_result({0.0, 0.0}, {2000, 2000}, {});
  size(r, account_config("fixed_lot"), 0.1, "EURGBP");  // the instrument is not tested
  EXPECT_EQ(r.metrics["position_sizing"], (json::Json{{"mode", "unavailable"}, {"reason", "No completed position intervals"}}));
  EXPECT_EQ(keys(r.metrics), with(with(core_keys(), {"exit_logic"}), closing_keys()));
}

// Bar 2 lies outside the trade but has its own return and price, so a leak from it would show. The
// fixed 0.02 lot is below the 0.25 lot risk cap and stays as requested.
TEST(FamilyAccountSizing, LotsFromTheStopDistance) {
  // Stop 10 pips of 0.1 = 1.0; 0.5 % of 5000 = 25 dollars = 0.25 lot of 100 oz.
  struct Case {
    const char* mode;
    double lot;
  };
  for (const Case c : {Case{"risk_percent", 0.25}, Case{"fixed_lot", 0.02}}) {
    SCOPED_TRACE(c.mode);
    metrics::SimResult r = unit_result({0.0, 0.01, 0.02}, {2000, 2000, 2100}, {{0, 1}});
    size(r, account_config(c.mode), 0.1, "XAUUSD");
    const json::Json& sizing = r.metrics["position_sizing"];
    EXPECT_EQ(keys(sizing), (std::vector<std::string>{"mode", "account_balance", "risk_per_trade_pct",
                                                      "requested_fixed_lot", "average_effective_lot",
                                                      "maximum_effective_lot", "trades_skipped_below_0_01_lot",
                                                      "trades_at_minimum_lot", "contract_size_oz",
                                                      "theoretical_stop_risk_cap", "caveat"}));
    EXPECT_DOUBLE_EQ(sizing["average_effective_lot"].get<double>(), c.lot);
    EXPECT_EQ(sizing["theoretical_stop_risk_cap"],
              "risk percent sizes lots from current simulated equity; fixed-lot mode is capped to the same "
              "theoretical SL risk");
    // One percent of 2000 is 20 dollars an ounce. At 0.25 lot, or 25 oz, that makes 500 dollars, a
    // return of 0.1 on 5000; at 0.02 lot it makes 40 dollars, or 0.008.
    const double money = 0.01 * 2000 * 100 * c.lot;
    ASSERT_EQ(r.returns.size(), 3u);
    EXPECT_EQ(r.returns[0], 0.0);  // bars outside trades earn 0
    EXPECT_DOUBLE_EQ(r.returns[1], money / 5000);
    EXPECT_EQ(r.returns[2], 0.0);
    EXPECT_DOUBLE_EQ(r.trades[0], money / 5000);
    EXPECT_NEAR(r.metrics["net_return_pct"].get<double>(), 100 * money / 5000, 1e-12);
    EXPECT_EQ(keys(r.metrics), with(with(core_keys(), {"exit_logic"}), closing_keys()));
  }
}

// The risk asks for 0.005 lot, which is raised to 0.01 because 50 dollars just equals the limit.
// The first trade loses 20 dollars, so the limit falls to 2 x 24.90 = 49.80 and the second trade
// is skipped.
TEST(FamilyAccountSizing, MinimumLotWithinTwiceTheRiskElseSkipped) {
  // Stop 500 pips of 0.1 = 50: 0.01 lot risks 50 dollars, twice the requested 25 at 5000.
  metrics::SimResult r = unit_result({0.0, -0.01, 0.0, 0.01}, {2000, 2000, 2000, 2000}, {{0, 1}, {2, 3}});
  SearchConfig cfg = account_config("risk_percent");
  cfg.stop_loss_pips = 500.0;
  size(r, cfg, 0.1, "XAUUSD");
  const json::Json& sizing = r.metrics["position_sizing"];
  EXPECT_EQ(sizing["trades_at_minimum_lot"].get<std::int64_t>(), 1);
  EXPECT_EQ(sizing["trades_skipped_below_0_01_lot"].get<std::int64_t>(), 1);  // equity 4980 after the first
  EXPECT_EQ(r.metrics["trades"].get<std::int64_t>(), 1);
  EXPECT_DOUBLE_EQ(r.trades[0], -20.0 / 5000);
  EXPECT_DOUBLE_EQ(r.returns[3], 0.0);
}

// The trade returns are given because compounding bars 2 to 4 would credit the second trade with
// bar 4's 0.01 as well. At 150 the 0.01 lot risks about 0.67 dollars, so the first and third
// trades keep their 0.02 lot.
TEST(FamilyAccountSizing, RefusedTradeDoesNotMoveTheLastExit) {
  // USDJPY, stop 10 pips of 0.01 = 0.1 yen, 100000 units a lot: 0.01 lot risks 100/P dollars,
  // within 2 x 25 only from P = 2 on. The second trade, at P = 1, is refused; its exit bar 4 is
  // the third trade's entry bar, whose return is the third trade's (the second returned 0.01).
  metrics::SimResult r = unit_result({0.01, 0.0, 0.01, 0.0, 0.01, 0.0}, {150, 150, 1, 1, 150, 150},
                                     {{0, 1}, {2, 4}, {4, 5}}, {0.01, 0.01, 0.01});
  SearchConfig cfg = account_config("fixed_lot");
  cfg.contract_size_oz = 100000.0;
  size(r, cfg, 0.01, "USDJPY");
  EXPECT_EQ(r.metrics["position_sizing"]["trades_skipped_below_0_01_lot"].get<std::int64_t>(), 1);
  // Dollar money of a bar: r x p x 100000 x 0.02 / p = 2000 r.
  EXPECT_DOUBLE_EQ(r.returns[0], 20.0 / 5000);
  // The divisor is 5020 because the first trade's 20 dollars are already in the equity, while the
  // refused trade added nothing.
  EXPECT_DOUBLE_EQ(r.returns[4], 20.0 / 5020);  // the third trade is valued from its own entry bar
  EXPECT_EQ(r.trades.size(), 2u);
}

// Half of 2000 on 100 oz is a loss of 100000 dollars against 5000, so the bar's return is held at
// -1. With no equity left the second trade is not taken, although its unit return is a gain.
TEST(FamilyAccountSizing, RuinStopsTheWalk) {
  metrics::SimResult r = unit_result({0.0, -0.5, 0.0, 0.1}, {2000, 2000, 2000, 2000}, {{0, 1}, {2, 3}});
  SearchConfig cfg = account_config("fixed_lot");
  cfg.fixed_lot_size = 1.0;
  cfg.stop_loss_pips = 1.0;  // 0.1 stop: the risk lot is far above 1
  size(r, cfg, 0.1, "XAUUSD");
  EXPECT_DOUBLE_EQ(r.returns[1], -1.0);
  EXPECT_DOUBLE_EQ(r.metrics["net_return_pct"].get<double>(), -100.0);
  EXPECT_DOUBLE_EQ(r.metrics["max_drawdown_pct"].get<double>(), -100.0);
  EXPECT_EQ(r.metrics["trades"].get<std::int64_t>(), 1);
}

}  // namespace
}  // namespace torvik::simulation
