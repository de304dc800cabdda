// The run request: the body of POST /api/runs, its 40 members with their types, defaults and
// bounds, and the research-run settings built from it.
//
// Typing is strict: an integer member takes a JSON integer only (5.0 is refused), a real member
// takes integers and reals, a boolean true or false only, null only where a member allows it.
// Members not listed are ignored.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"
#include "service/web/models.hpp"

#include <array>
#include <string_view>

namespace torvik::service::runs {

// The preset a candidate space without one (or with an empty or false one) runs with.
inline constexpr const char* kDefaultPreset = "xauusd_auto";

// The members carried unchanged into the run's SearchConfig, in the order the settings are built.
inline constexpr std::array<std::string_view, 38> kRequestSettings = {
    "is_fraction", "commission_bps", "min_is_trades", "max_is_trades", "no_grid", "trailing_stop", "no_martingale",
    "slippage_points", "spread_multiplier", "point_size", "mc_iterations", "mc_seed", "mc_extra_slippage_points",
    "wfo_folds", "candidate_space", "genetic_islands", "genetic_population", "genetic_crossover_rate",
    "genetic_generations", "exit_mode", "stop_loss_pips", "exit_unit_size", "reward_risk", "take_profit_points",
    "swap_points", "swap_free", "weekend_off", "swap_triple_weekday", "session_filter", "data_timezone",
    "skip_friday", "skip_monday_open", "friday_flat_hour", "sizing_mode", "risk_per_trade_pct", "fixed_lot_size",
    "account_balance", "contract_size_oz"};

// Fills `model` with the 40 members of the run request.
void define_run_request(web::Model& model);

// The candidate space with its preset filled in: a missing preset is added last, an empty or
// false one is replaced in its place; every other key is kept.
json::Json with_default_preset(const json::Json& space);

// The settings of a validated request: the 38 members of kRequestSettings by name (the candidate
// space as a copy), every other field at its default.
SearchConfig search_config_for(const json::Json& request);

}  // namespace torvik::service::runs
