/*
 * Builds small records for a run result, each from its arguments alone, with no shared state
 * beyond a fixed key list. Some turn settings and dataset facts into wording or JSON; others tidy
 * values, so that a missing row or key, or a number that is not finite, becomes an empty text or
 * null rather than an error. selection_config and exit_logic are stricter and can throw.
 */
#include "engine/run/result_parts.hpp"

#include "engine/market/exit_unit.hpp"
#include "engine/scoring/score.hpp"
#include "engine/series/time.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace torvik::run {

using json::Json;

namespace {

// The order here is the order in which selection_config inserts the keys. Each name must be one
// that to_json writes for the settings, because at() throws for an absent key, and the array size
// has to change along with the list.
constexpr std::array<std::string_view, 34> kSelectionConfigKeys = {
    "is_fraction",       "commission_bps",    "slippage_points",        "spread_multiplier",
    "point_size",        "mc_iterations",     "mc_seed",                "mc_extra_slippage_points",
    "wfo_folds",         "candidate_space",   "genetic_islands",        "genetic_population",
    "genetic_crossover_rate", "genetic_generations", "exit_mode",       "stop_loss_pips",
    "exit_unit_size",    "trailing_stop",     "reward_risk",            "take_profit_points",
    "swap_points",       "swap_free",         "weekend_off",            "swap_triple_weekday",
    "sizing_mode",       "risk_per_trade_pct", "fixed_lot_size",        "account_balance",
    "contract_size_oz",  "session_filter",    "data_timezone",          "skip_friday",
    "skip_monday_open",  "friday_flat_hour"};

}  // namespace

// Fixed exits and one-minute data are independent switches, so the combined case is tested first;
// the single tests after it would otherwise catch it with the wrong wording. The returned pointers
// are to string literals and stay valid for the whole program.
ExecutionText execution_text(bool fixed, bool execution_data) {
  if (fixed && execution_data) {
    return {"M1 OHLC replay with intrabar SL/TP checks and next-open signal fills",
            "Signals use completed strategy bars; fixed SL/TP is checked against each underlying M1 OHLC bar, "
            "with SL assumed first when both levels touch in one bar. Signal reversals fill at the next M1 open; "
            "broker latency and market impact are not modeled. Historical results do not prove future "
            "profitability or live execution quality."};
  }
  if (execution_data) {
    return {"M1 OHLC replay with next-open signal fills",
            "Signals use completed M1-derived strategy bars; positions replay over underlying M1 OHLC bars with "
            "next-open fills and recorded spread. Intraminute price order and broker latency are not modeled. "
            "Historical results do not prove future profitability or live execution quality."};
  }
  if (fixed) {
    return {"OHLC-bar SL/TP checks",
            "Fixed SL/TP is checked on strategy-bar OHLC; if both levels touch in one bar, SL is assumed first. "
            "This is a bar-resolution approximation. Historical results do not prove future profitability or "
            "live execution quality."};
  }
  return {"OHLC next-open approximation",
          "Backtest statistics are historical OHLC simulations on the supplied demo-data file. They are not proof "
          "of future profitability or live execution quality."};
}

std::string bar_time(const BarView& df, std::size_t row) {
  return row < df.size() ? series::format_timestamp(df.datetime[row]) : std::string();
}

Json lookup_or_null(const Json& mapping, const std::string& key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? Json(nullptr) : *it;
}

Json selection_config(const SearchConfig& cfg) {
  const Json all = to_json(cfg);
  Json out = Json::object();
  for (std::string_view key : kSelectionConfigKeys) out[std::string(key)] = all.at(std::string(key));
  return out;
}

// Works through the tree by recursion, moving each child out and putting the cleaned one back in
// its place, so keys and order stay. {"a": [1.5, NaN]} becomes {"a": [1.5, null]}; integers, texts
// and booleans pass unchanged.
Json json_safe(Json value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>()) ? value : Json(nullptr);
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) item = json_safe(std::move(item));
  }
  return value;
}

// Label and value are read at the same index, so row k is day k; an empty series gives an empty
// array rather than null.
Json daily_return_rows(const metrics::DailyReturns& daily) {
  Json rows = Json::array();
  for (std::size_t k = 0; k < daily.size(); ++k) {
    Json row = Json::object();
    row["date"] = series::format_date(daily.label(k));
    row["return"] = scoring::json_metric(daily.values[k]);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json exit_logic(const DatasetInfo& info, const SearchConfig& cfg) {
  const double unit = market::exit_unit_size(info, cfg);
  if (cfg.exit_mode != "fixed_sl_tp") {
    return {{"mode", "signal_reversal"},
            {"description",
             "Close or reverse at the next executable open when the strategy signal changes; no price-based SL/TP."}};
  }
  Json out = Json::object();
  out["mode"] = "fixed_sl_tp";
  out["stop_loss_points"] = cfg.stop_loss_pips;
  // An explicit take profit wins; without one the distance follows from the stop, so a stop of 50
  // with a reward_risk of 2 gives 100.
  out["take_profit_points"] = cfg.take_profit_points ? *cfg.take_profit_points : cfg.stop_loss_pips * cfg.reward_risk;
  out["evolved_per_genome"] = false;
  out["point_unit_price"] = unit;
  out["trailing_stop"] = cfg.trailing_stop;
  out["unit_label"] = market::exit_unit_label(info);
  out["trigger_resolution"] = "M1 OHLC intrabar checks; stop is assumed first if both levels touch in one bar";
  return out;
}

}  // namespace torvik::run
