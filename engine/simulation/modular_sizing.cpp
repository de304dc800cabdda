#include "engine/simulation/modular_sizing.hpp"

#include "engine/metrics/rule_stats.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/held_measures.hpp"
#include "engine/metrics/fill_cost.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace torvik::simulation {
namespace {

using json::Json;

using metrics::floored;
using metrics::kDivisorFloor;

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Zeros at the units of `spans` that lie inside `values`.
void clear_units(std::vector<double>& values, std::span<const metrics::TradeInterval> spans) {
  const auto n = static_cast<std::int64_t>(values.size());
  for (const metrics::TradeInterval& span : spans) {
    const std::int64_t last = std::min(span.exit, n - 1);
    for (std::int64_t i = std::max<std::int64_t>(span.entry, 0); i <= last; ++i) values[static_cast<std::size_t>(i)] = 0.0;
  }
}

// The account returns into the result. Outside the trades' units both series are 0.0 when
// `zero_outside` holds, so only those units are copied; otherwise all of them.
void copy_account_returns(std::span<const double> account, metrics::SimResult& sim, bool zero_outside) {
  if (!zero_outside) {
    std::copy(account.begin(), account.end(), sim.returns.begin());
    return;
  }
  const auto n = static_cast<std::int64_t>(account.size());
  std::int64_t next = 0;
  for (const metrics::TradeInterval& span : sim.trade_intervals) {
    const std::int64_t last = std::min(span.exit, n - 1);
    for (std::int64_t i = std::max({span.entry, next, std::int64_t{0}}); i <= last; ++i) {
      sim.returns[static_cast<std::size_t>(i)] = account[static_cast<std::size_t>(i)];
    }
    next = std::max(next, last + 1);
  }
}

Json unavailable_record() {
  Json out = Json::object();
  out["mode"] = "unavailable";
  out["reason"] = "No completed position intervals";
  return out;
}

}  // namespace

std::string instrument_code(std::string_view symbol) {
  std::string code;
  for (char c : symbol) {
    if (c == '/') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    code.push_back(c);
  }
  return code;
}

UsdConversion usd_conversion(std::string_view symbol) {
  const std::string code = instrument_code(symbol);
  if (code.size() == 6 && code.compare(0, 3, "USD") == 0 && code.compare(3, 3, "USD") != 0) {
    return UsdConversion::Base;
  }
  if (ends_with(code, "USD") || ends_with(code, "USDT") || ends_with(code, "USDC")) return UsdConversion::Quote;
  return UsdConversion::None;
}

UsdConversion require_usd_conversion(std::string_view symbol) {
  const UsdConversion conversion = usd_conversion(symbol);
  if (conversion == UsdConversion::None) {
    throw DataValidationError("Account-currency sizing for " +
                              (symbol.empty() ? std::string("this instrument") : std::string(symbol)) +
                              " needs a USD-quoted market or an available FX conversion feed. Use "
                              "normalized sizing or import the required conversion history.");
  }
  return conversion;
}

TradeLot trade_lot(bool risk_mode, double equity, double risk_share, double fixed_lot, double stop, double contract,
                   double q) {
  const double risk_lot = equity * risk_share / (stop * contract * q);
  double lot = risk_mode ? risk_lot : (risk_lot < fixed_lot ? risk_lot : fixed_lot);
  // The 1e-10 keeps a lot that prints as 0.3 (0.29999999999999) from stepping down to 0.29.
  lot = std::floor(lot * 100.0 + 1e-10) / 100.0;
  if (!(lot < 0.01)) return {lot, false};  // a NaN lot too: the caller refuses it
  if (0.01 * stop * contract * q <= 2.0 * equity * risk_share) return {0.01, true};
  return {0.0, false};
}

namespace {

// The returns by which one trade's steps grow its value, per unit of its entry notional: the
// step's return, but on a step the trade shares with the trade before it (a reversal) the part
// of it the earlier trade left, and on its exit step what makes the steps compound to the
// trade's own return exactly. So however a simulator marks its steps, a trade is valued at its
// return.
class TradeSteps {
 public:
  // `first_return` is the one-unit return of the first step, which the account may have
  // overwritten already when the walk sizes in place.
  TradeSteps(std::span<const double> returns, double first_return, double shared_part, double trade_return,
             std::int64_t first, std::int64_t last, bool exact)
      : returns_(returns), first_return_(first_return), shared_part_(shared_part), trade_return_(trade_return),
        first_(first), last_(last), exact_(exact) {}

  // The trade's own return of step i, for i from the first step to the last in order.
  double next(std::int64_t i) {
    double own;
    if (exact_ && i == last_) {
      own = (trade_return_ - (value_ - 1.0)) / value_;
    } else {
      own = i == first_ ? first_return_ : returns_[static_cast<std::size_t>(i)];
      if (i == first_ && shared_part_ != 0.0) own = (own - shared_part_) / (1.0 + shared_part_);
    }
    value_ *= 1.0 + own;
    return own;
  }
  // What the steps so far grew one unit to.
  double value() const { return value_; }
  // Continues with the value that the steps before, walked by the caller, reached.
  void skip_to(double value) { value_ = value; }

 private:
  std::span<const double> returns_;
  double first_return_;
  double shared_part_;
  double trade_return_;
  std::int64_t first_;
  std::int64_t last_;
  bool exact_;
  double value_ = 1.0;
};

}  // namespace

void walk_sized_trades(std::span<const double> returns, std::span<const double> prices,
                       std::span<const metrics::TradeInterval> intervals, std::span<const double> trade_returns,
                       std::span<const double> stops, double fixed_stop, bool refuse_missing_stop,
                       SkippedUnits skipped_units, const SearchConfig& cfg, bool usd_base, SizingWalk& walk) {
  const bool risk_mode = cfg.sizing_mode == "risk_percent";
  const double risk_share = cfg.risk_per_trade_pct / 100.0;
  const double contract = cfg.contract_size_oz;
  const std::size_t n = returns.size();
  const bool in_place = walk.in_place;
  if (in_place && (walk.account.data() != returns.data() || skipped_units != SkippedUnits::kOccupied)) {
    throw InvalidValueError("Sizing in place needs the returns' own storage and occupied skipped units");
  }
  if (!walk.account_zeroed && !in_place) walk.account.assign(n, 0.0);
  walk.valued.clear();
  walk.pnls.reserve(intervals.size());
  walk.lots.reserve(intervals.size());
  double equity = cfg.account_balance;
  std::int64_t last_exit = -1;
  const std::int64_t last_unit = static_cast<std::int64_t>(n) - 1;
  // The exit step of the trade listed before and the return its own part of that step had:
  // a trade entering on that step (a reversal) starts from what that part left.
  std::int64_t previous_exit = -1;
  double previous_exit_part = 0.0;
  // In place, the one-unit return of that step, which the account has overwritten by now.
  double previous_exit_return = 0.0;
  // In place, units the walk does not value hold one-unit returns still: they become 0.0 here,
  // after the walk read them, as they are in a buffer of zeros.
  const auto clear = [&](std::int64_t from, std::int64_t to) {
    if (!in_place) return;
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i <= to; ++i) walk.account[static_cast<std::size_t>(i)] = 0.0;
  };
  std::size_t t = 0;

  for (; t < intervals.size(); ++t) {
    if (equity <= 0.0) break;
    const std::int64_t first = intervals[t].entry;
    const bool shares_entry = first >= 0 && first == previous_exit;
    const std::int64_t after_previous = shares_entry && last_exit == first ? last_exit : last_exit + 1;
    const std::int64_t entry = std::max({std::int64_t{0}, first, after_previous});
    const std::int64_t exit = std::min(last_unit, intervals[t].exit);
    if (exit < entry) continue;  // wholly inside the previous trade's units: dropped
    // The trade's own return is reached exactly when all its steps are walked from its entry.
    const bool exact = entry == first && exit == intervals[t].exit && t < trade_returns.size();
    const double shared_part = shares_entry && entry == first ? previous_exit_part : 0.0;
    const double entry_return =
        in_place && entry == previous_exit ? previous_exit_return : returns[static_cast<std::size_t>(entry)];
    const double exit_return = exit == entry ? entry_return : returns[static_cast<std::size_t>(exit)];
    TradeSteps steps(returns, entry_return, shared_part, exact ? trade_returns[t] : 0.0, entry, exit, exact);
    const auto note_exit = [&](double exit_part) {
      previous_exit = exit;
      previous_exit_part = exit_part;
      previous_exit_return = exit_return;
    };
    // The first unit this trade may write: the shared step holds the earlier trade's part.
    const std::int64_t own_first = std::max(entry, last_exit + 1);

    const double stop = stops.empty() ? fixed_stop : (t < stops.size() ? stops[t] : 0.0);
    const double start_equity = equity;
    const double entry_price = floored(prices[static_cast<std::size_t>(entry)]);
    if (refuse_missing_stop && !(stop > 0.0)) {
      throw DataValidationError(risk_mode ? "Risk-percent sizing requires a positive Stop Loss"
                                          : "Fixed-lot sizing requires a positive Stop Loss");
    }
    const double q = usd_base ? 1.0 / entry_price : 1.0;
    const TradeLot chosen =
        stop <= 0.0 ? TradeLot{} : trade_lot(risk_mode, equity, risk_share, cfg.fixed_lot_size, stop, contract, q);
    if (chosen.lot == 0.0) {
      ++walk.skipped;
      double own = 0.0;
      for (std::int64_t i = entry; i <= exit; ++i) own = steps.next(i);
      note_exit(own);
      clear(own_first, exit);
      if (skipped_units == SkippedUnits::kOccupied) last_exit = exit;
      continue;
    }
    const double lot = chosen.lot;
    if (chosen.at_minimum) ++walk.at_minimum;
    if (!std::isfinite(lot) || lot <= 0.0) {
      throw DataValidationError("Calculated position size is not a positive lot amount");
    }
    walk.lots.push_back(lot);

    // Each step is worth the change of the trade's value times its entry price, contract and lot.
    const double notional = entry_price * contract * lot;
    // A step shared with the trade before holds both parts, one after the other.
    const bool after_part = shares_entry && last_exit == first && entry == first;
    double* const account = walk.account.data();
    double money = 0.0;
    double own = 0.0;
    double value = steps.value();
    // One step of the trade with its own return: false once the account is spent.
    const auto book = [&](std::int64_t i, bool first_step) {
      const auto u = static_cast<std::size_t>(i);
      double m = value * own * notional;
      value *= 1.0 + own;
      if (usd_base) m /= floored(prices[u]);
      if (equity + m < 0.0) m = -equity;
      money += m;
      const double part = m / floored(equity);
      account[u] = first_step && after_part ? account[u] + part + account[u] * part : part;
      equity += m;
      if (equity > 0.0) return true;
      equity = 0.0;
      return false;
    };
    // The first step may hold a reversal's shared part and the last one closes the trade
    // exactly; the steps between grow by their own return as it stands.
    const std::int64_t plain_end = exact ? exit : exit + 1;
    std::int64_t i = entry;
    own = steps.next(i);
    bool open = book(i, true);
    if (open) {
      for (++i; i < plain_end; ++i) {
        own = returns[static_cast<std::size_t>(i)];
        if (!book(i, false)) {
          open = false;
          break;
        }
      }
    }
    if (open && i <= exit && i > entry) {
      steps.skip_to(value);
      own = steps.next(i);
      open = book(i, false);
    }
    if (open) i = exit + 1;
    clear(i + 1, exit);
    note_exit(own);
    walk.valued.push_back({entry, std::min(i, exit)});
    last_exit = exit;
    walk.pnls.push_back(money / floored(start_equity));
  }
  // The trades after a ruin are not walked.
  for (; in_place && t < intervals.size(); ++t) {
    const std::int64_t exit = std::min(last_unit, intervals[t].exit);
    clear(std::max(intervals[t].entry, last_exit + 1), exit);
    last_exit = std::max(last_exit, exit);
  }
  walk.equity = equity;
}

void check_sizing_amounts(const SearchConfig& cfg) {
  // "Not above zero or not finite", so NaN and infinite amounts fail too.
  for (const double amount : {cfg.account_balance, cfg.contract_size_oz, cfg.risk_per_trade_pct, cfg.fixed_lot_size}) {
    if (!(amount > 0.0) || !std::isfinite(amount)) {
      throw DataValidationError("Account balance, risk percentage, contract size and lot size must be positive");
    }
  }
}

namespace {

// Whether the trades enter in order: then a unit that a trade starts after lies in a trade walked
// before it.
bool entries_in_order(std::span<const metrics::TradeInterval> intervals) {
  for (std::size_t t = 1; t < intervals.size(); ++t) {
    if (intervals[t].entry < intervals[t - 1].entry) return false;
  }
  return true;
}

metrics::SimResult& size_modular(metrics::SimResult& sim, const SearchConfig& cfg, std::string_view symbol,
                                 bool zero_outside_trades, bool may_size_in_place) {
  if (cfg.sizing_mode != "risk_percent" && cfg.sizing_mode != "fixed_lot") throw DataValidationError("Unsupported position sizing mode");
  check_sizing_amounts(cfg);

  if (sim.trade_intervals.empty()) {
    sim.metrics["position_sizing"] = unavailable_record();
    metrics::attach_rule_stats(sim, cfg);
    metrics::add_sortino_metric(sim);
    return sim;
  }

  static const std::vector<double> kNoDistances;
  const std::vector<double>& distances = sim.trade_sl_distances ? *sim.trade_sl_distances : kNoDistances;
  const double balance = cfg.account_balance;

  const UsdConversion conversion = require_usd_conversion(symbol);
  const bool usd_base = conversion == UsdConversion::Base;

  const bool zero_outside_units =
      zero_outside_trades || zero_outside(sim.returns, HeldSteps{sim.trade_intervals});
  // Copying only the trades' units, or sizing in place, relies on trades that enter in order.
  const bool ordered = entries_in_order(sim.trade_intervals);
  const bool in_place = may_size_in_place && zero_outside_units && ordered;
  // Out of place, the account returns are built in a per-thread buffer that nothing else
  // writes: it holds zeros but at the units its last sizing valued, which are cleared first, so
  // sizing result after result never clears a whole series. If the walk throws, `sim` is left
  // as it was. In place, the walk writes the result's own returns as it reads them.
  thread_local std::vector<double> buffer;
  // The bars each sized trade valued: outside them the account return stays 0.0.
  thread_local std::vector<metrics::TradeInterval> buffer_valued;
  thread_local std::vector<metrics::TradeInterval> in_place_valued;
  std::vector<metrics::TradeInterval>& valued = in_place ? in_place_valued : buffer_valued;
  if (!in_place) {
    clear_units(buffer, buffer_valued);
    buffer.resize(sim.returns.size(), 0.0);
  }
  std::vector<double>& account = in_place ? sim.returns : buffer;
  SizingWalk walk{account, valued};
  walk.account_zeroed = true;
  walk.in_place = in_place;
  walk_sized_trades(sim.returns, sim.unit_prices(), sim.trade_intervals, sim.trades, distances, 0.0, false,
                    SkippedUnits::kOccupied, cfg, usd_base, walk);
  const double equity = walk.equity;
  const std::vector<double>& pnls = walk.pnls;
  const std::vector<double>& lots = walk.lots;
  const std::int64_t skipped = walk.skipped;
  const std::int64_t at_minimum = walk.at_minimum;

  // Rebuild the measures on the account.
  metrics::DailyReturns daily;
  const HeldSteps held{valued};
  std::optional<metrics::CoreMetrics> held_core =
      held_core_metrics(account, sim.unit_times(), pnls, 0, held, daily, kDivisorFloor);
  metrics::CoreMetrics core =
      held_core ? *held_core : metrics::core_metrics(account, sim.unit_times(), pnls, 0, daily, kDivisorFloor);
  core.net_return_pct = 100.0 * (equity / balance - 1.0);

  double lot_sum = 0.0;
  double lot_max = 0.0;
  for (double lot : lots) {
    lot_sum += lot;
    if (lot > lot_max) lot_max = lot;
  }
  Json sizing = Json::object();
  sizing["mode"] = cfg.sizing_mode;
  sizing["account_balance"] = balance;
  sizing["risk_per_trade_pct"] = cfg.risk_per_trade_pct;
  sizing["requested_fixed_lot"] = cfg.fixed_lot_size;
  sizing["average_effective_lot"] = lots.empty() ? 0.0 : lot_sum / static_cast<double>(lots.size());
  sizing["maximum_effective_lot"] = lots.empty() ? 0.0 : lot_max;
  sizing["trades_skipped_below_0_01_lot"] = skipped;
  sizing["trades_at_minimum_lot"] = at_minimum;
  sizing["contract_size_oz"] = cfg.contract_size_oz;
  sizing["theoretical_stop_risk_cap"] =
      "each trade sizes lots from its own evolved ATR-based SL distance and current simulated equity";
  sizing["caveat"] =
      "Gaps, spread, commission, swap and slippage can make realized losses exceed the theoretical "
      "stop-risk cap. When the risk-based size falls below the 0.01 minimum lot, 0.01 is used if its "
      "stop risk is within 2x the requested risk; otherwise the trade is skipped.";

  metrics::write_core_metrics(sim.metrics, core, metrics::NoTradeWinRate::Real, /*with_active=*/false);
  sim.metrics["position_sizing"] = std::move(sizing);
  if (!in_place) copy_account_returns(account, sim, zero_outside_units && ordered);
  sim.daily = std::move(daily);
  sim.trades = walk.pnls;

  metrics::attach_rule_stats(sim, cfg, std::span<const double>(lots), std::span<const double>(pnls));
  metrics::add_sortino_metric(sim);
  return sim;
}

}  // namespace

metrics::SimResult& apply_account_sizing_modular(metrics::SimResult& sim, const SearchConfig& cfg,
                                                 std::string_view symbol, bool zero_outside_trades) {
  return size_modular(sim, cfg, symbol, zero_outside_trades, /*may_size_in_place=*/false);
}

metrics::SimResult& apply_account_sizing_in_place(metrics::SimResult& sim, const SearchConfig& cfg,
                                                  std::string_view symbol) {
  return size_modular(sim, cfg, symbol, sim.zero_outside_trades, /*may_size_in_place=*/true);
}

}  // namespace torvik::simulation
