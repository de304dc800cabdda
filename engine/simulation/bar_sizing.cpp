#include "engine/simulation/bar_sizing.hpp"

#include "engine/metrics/rule_stats.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/modular_sizing.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace torvik::simulation {
namespace {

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
  if (cfg.account_balance <= 0.0 || cfg.contract_size_oz <= 0.0 || cfg.risk_per_trade_pct <= 0.0 ||
      cfg.fixed_lot_size <= 0.0) {
    throw DataValidationError("Account balance, risk percentage, contract size and lot size must be positive");
  }
  if (cfg.exit_mode != "fixed_sl_tp") {
    throw DataValidationError(
        "Account-based sizing requires Fixed Stop Loss + Take Profit to define the risk limit");
  }
}

metrics::SimResult& apply_account_sizing(metrics::SimResult& sim, std::span<const series::Timestamp> times,
                                         std::span<const double> prices, const SearchConfig& cfg,
                                         double exit_unit_size, std::string_view symbol) {
  if (cfg.sizing_mode == "notional") {
    sim.metrics["position_sizing"] = {
        {"mode", "normalized_notional"},
        {"description", "one-unit unleveraged notional exposure; not account-currency P/L"}};
    attach_final_stats(sim, cfg);
    return sim;
  }
  check_account_sizing_settings(cfg);
  const std::size_t n = sim.returns.size();
  if (prices.size() != times.size() || n != times.size()) {
    throw DataValidationError("Position sizing could not align replay bars with prices and timestamps");
  }
  if (sim.trade_intervals.empty()) {
    sim.metrics["position_sizing"] = {{"mode", "unavailable"}, {"reason", "No completed position intervals"}};
    attach_final_stats(sim, cfg);
    return sim;
  }

  const bool risk_mode = cfg.sizing_mode == "risk_percent";
  const double balance = cfg.account_balance;
  const double risk_fraction = cfg.risk_per_trade_pct / 100.0;
  const double contract = cfg.contract_size_oz;
  const double stop = cfg.stop_loss_pips * exit_unit_size;
  // The instrument test is the one modular sizing applies, so both sizings accept the same symbols.
  const UsdConversion conversion = require_usd_conversion(symbol);
  const bool usd_base = conversion == UsdConversion::Base;

  double equity = balance;
  std::vector<double> account(n, 0.0);
  std::vector<double> pnls;
  std::vector<double> lots;
  std::int64_t skipped = 0;
  std::int64_t at_minimum = 0;
  std::int64_t last_exit = -1;
  const auto last_unit = static_cast<std::int64_t>(n) - 1;
  for (const metrics::TradeInterval& trade : sim.trade_intervals) {
    if (equity <= 0.0) break;
    const std::int64_t entry = std::max({std::int64_t{0}, trade.entry, last_exit + 1});
    const std::int64_t exit = std::min(last_unit, trade.exit);
    if (exit < entry) continue;  // wholly inside the previous trade's units: dropped
    if (!(stop > 0.0)) {
      // Every road here has a positive stop (the bracket simulators refuse others); a sizing
      // without one has no risk limit, in either mode.
      throw DataValidationError(risk_mode ? "Risk-percent sizing requires a positive Stop Loss"
                                          : "Fixed-lot sizing requires a positive Stop Loss");
    }
    const double start_equity = equity;
    const double entry_price = std::max(prices[static_cast<std::size_t>(entry)], 1e-12);
    const double q = usd_base ? 1.0 / entry_price : 1.0;
    const double risk_lot = equity * risk_fraction / (stop * contract * q);
    double lot = risk_mode ? risk_lot : std::min(cfg.fixed_lot_size, risk_lot);
    lot = std::floor(lot * 100.0 + 1e-10) / 100.0;
    if (lot < 0.01) {
      if (0.01 * stop * contract * q <= 2.0 * equity * risk_fraction) {
        lot = 0.01;
        ++at_minimum;
      } else {
        ++skipped;  // the next trade may start on this trade's units
        continue;
      }
    }
    if (!std::isfinite(lot) || lot <= 0.0) {
      throw DataValidationError("Calculated position size is not a positive lot amount");
    }
    lots.push_back(lot);
    double money = 0.0;
    for (std::int64_t i = entry; i <= exit; ++i) {
      const auto u = static_cast<std::size_t>(i);
      const double p = std::max(prices[u], 1e-12);
      const double qi = usd_base ? 1.0 / p : 1.0;
      double m = sim.returns[u] * p * contract * lot * qi;
      if (equity + m < 0.0) m = -equity;
      money += m;
      account[u] = m / std::max(equity, 1e-12);
      equity += m;
      if (equity <= 0.0) {
        equity = 0.0;
        break;
      }
    }
    last_exit = exit;
    pnls.push_back(money / std::max(start_equity, 1e-12));
  }

  metrics::CoreMetrics core;
  metrics::DailyReturns daily;
  metrics::daily_returns(account, times, daily);
  core.net_return_pct = 100.0 * (equity / balance - 1.0);
  core.max_drawdown_pct = 100.0 * metrics::equity_summary(account, 1e-12).max_drawdown;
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

  sim.returns = std::move(account);
  sim.daily = std::move(daily);
  sim.trades = pnls;
  metrics::attach_rule_stats(sim, cfg, std::span<const double>(lots), std::span<const double>(pnls));
  metrics::add_sortino_metric(sim);
  return sim;
}

}  // namespace torvik::simulation
