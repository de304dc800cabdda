/*
 * Turns a simulated one-unit result into that of an account trading lots, or labels it as notional
 * and keeps its returns. The account path checks the settings, the array lengths and the symbol,
 * then has walk_sized_trades size the trades. The core metrics, the sizing summary and the new
 * trade list are all taken from that one walk. The result is rewritten in place, so the walk has
 * to finish reading the one-unit returns and trades before they are replaced.
 */
#include "engine/simulation/bar_sizing.hpp"

#include "engine/metrics/rule_stats.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/modular_sizing.hpp"
#include "engine/metrics/fill_cost.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace torvik::simulation {
namespace {

// Used by the paths that keep one-unit returns. The sized path calls attach_rule_stats itself,
// because it also passes the lots and pnls of its walk.
void attach_final_stats(metrics::SimResult& sim, const SearchConfig& cfg) {
  metrics::attach_rule_stats(sim, cfg);
  metrics::add_sortino_metric(sim);
}

}  // namespace

void check_account_sizing_settings(const SearchConfig& cfg) {
  if (cfg.sizing_mode == "notional") return;
  if (cfg.sizing_mode != "fixed_lot" && cfg.sizing_mode != "risk_percent") {
    throw DataValidationError("Unsupported position sizing mode");
  }
  check_sizing_amounts(cfg);
  // The lot size is worked out from the stop distance, so any other exit mode leaves nothing to
  // measure the risk against.
  if (cfg.exit_mode != "fixed_sl_tp") {
    throw DataValidationError(
        "Account-based sizing requires Fixed Stop Loss + Take Profit to define the risk limit");
  }
}

// Writes no core metrics here, so the result needs to carry those of its one-unit returns already.
metrics::SimResult& keep_notional_returns(metrics::SimResult& sim, const SearchConfig& cfg) {
  json::Json notional = json::Json::object();
  notional["mode"] = "normalized_notional";
  notional["description"] = "one-unit unleveraged notional exposure; not account-currency P/L";
  sim.metrics["position_sizing"] = std::move(notional);
  attach_final_stats(sim, cfg);
  return sim;
}

metrics::SimResult& apply_account_sizing(metrics::SimResult& sim, std::span<const series::Timestamp> times,
                                         std::span<const double> prices, const SearchConfig& cfg,
                                         double exit_unit_size, std::string_view symbol) {
  // Leaves before the length checks, so notional mode puts no demand on times, prices or symbol.
  if (cfg.sizing_mode == "notional") return keep_notional_returns(sim, cfg);
  check_account_sizing_settings(cfg);
  const std::size_t n = sim.returns.size();
  // Returns, prices and times are parallel arrays from here on: index i must mean the same bar in
  // all three.
  if (prices.size() != times.size() || n != times.size()) {
    throw DataValidationError("Position sizing could not align replay bars with prices and timestamps");
  }
  // Without trades the one-unit returns stay as they are. This comes before the symbol check, so a
  // symbol that check would refuse passes here.
  if (sim.trade_intervals.empty()) {
    sim.metrics["position_sizing"] = {{"mode", "unavailable"}, {"reason", "No completed position intervals"}};
    attach_final_stats(sim, cfg);
    return sim;
  }

  const double balance = cfg.account_balance;
  const double contract = cfg.contract_size_oz;
  // Stop distance in price: 50 pips with an exit unit of 0.1 give 5.0.
  const double stop = cfg.stop_loss_pips * exit_unit_size;
  // The instrument test is the one modular sizing applies, so both sizings accept the same symbols.
  const UsdConversion conversion = require_usd_conversion(symbol);
  // Every road here has a positive stop (the bracket simulators refuse others); a sizing without
  // one has no risk limit, in either mode, and is refused at the first trade.
  std::vector<double> account;
  std::vector<metrics::TradeInterval> valued;
  SizingWalk walk{account, valued};
  // Runs before anything is written to sim, so an exception from the walk leaves the result as it
  // was.
  walk_sized_trades(sim.returns, prices, sim.trade_intervals, sim.trades, {}, stop, true, SkippedUnits::kFree, cfg,
                    conversion == UsdConversion::Base, walk);
  const double equity = walk.equity;
  const std::vector<double>& pnls = walk.pnls;
  const std::vector<double>& lots = walk.lots;
  const std::int64_t skipped = walk.skipped;
  const std::int64_t at_minimum = walk.at_minimum;

  metrics::CoreMetrics core;
  metrics::DailyReturns daily;
  metrics::daily_returns(account, times, daily);
  // A balance of 10000 that ends at an equity of 10500 gives 100 x (1.05 - 1) = 5 percent.
  core.net_return_pct = 100.0 * (equity / balance - 1.0);
  core.max_drawdown_pct = 100.0 * metrics::equity_summary(account, metrics::kDivisorFloor).max_drawdown;
  core.sharpe_daily_annualized = metrics::sharpe_daily_annualized(daily.values);
  core.profit_factor = metrics::profit_factor(pnls);
  core.trades = static_cast<std::int64_t>(lots.size());
  core.win_rate_pct = metrics::win_rate_pct(pnls);
  metrics::write_core_metrics(sim.metrics, core, metrics::NoTradeWinRate::Real, /*with_active=*/false);

  double lot_sum = 0.0;
  double lot_max = 0.0;
  for (double l : lots) {
    lot_sum += l;
    lot_max = std::max(lot_max, l);
  }
  json::Json sizing = json::Json::object();
  sizing["mode"] = cfg.sizing_mode;
  sizing["account_balance"] = balance;
  sizing["risk_per_trade_pct"] = cfg.risk_per_trade_pct;
  sizing["requested_fixed_lot"] = cfg.fixed_lot_size;
  // The test avoids 0 / 0 when the walk sized no trade. Lots of 0.1 and 0.3 give an average of 0.2
  // and a maximum of 0.3.
  sizing["average_effective_lot"] = lots.empty() ? 0.0 : lot_sum / static_cast<double>(lots.size());
  sizing["maximum_effective_lot"] = lot_max;
  sizing["trades_skipped_below_0_01_lot"] = skipped;
  sizing["trades_at_minimum_lot"] = at_minimum;
  sizing["contract_size_oz"] = contract;
  sizing["theoretical_stop_risk_cap"] =
      "risk percent sizes lots from current simulated equity; fixed-lot mode is capped to the same "
      "theoretical SL risk";
  sizing["caveat"] =
      "Gaps, spread, commission, swap and slippage can make realized losses exceed the theoretical "
      "stop-risk cap. When the risk-based size falls below the 0.01 minimum lot, 0.01 is used if its "
      "stop risk is within 2x the requested risk; otherwise the trade is skipped.";
  sim.metrics["position_sizing"] = std::move(sizing);

  // Moved only now, because the daily returns and the drawdown above read account.
  sim.returns = std::move(account);
  sim.daily = std::move(daily);
  // Copied, not moved: pnls refers to walk.pnls and is still read by the next call.
  sim.trades = walk.pnls;
  metrics::attach_rule_stats(sim, cfg, std::span<const double>(lots), std::span<const double>(pnls));
  metrics::add_sortino_metric(sim);
  return sim;
}

}  // namespace torvik::simulation
