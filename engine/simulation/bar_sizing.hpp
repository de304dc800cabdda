// Account sizing of the family simulators' results: one-unit returns restated for an account of
// `account_balance` US dollars trading lots of `contract_size_oz` units, every trade risking
// `stop_loss_pips` exit units, or ("notional") left as one-unit returns and said so.
//
// Always ends by attaching the rule statistics and the Sortino ratio.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/search_config.hpp"

#include <span>
#include <string_view>

namespace torvik::simulation {

// The refusals that depend on the settings alone, in sizing order: the sizing mode, the positive
// account settings, and the fixed stop-loss exit an account mode needs. Nothing in "notional"
// mode. Throws DataValidationError with the sizing messages.
void check_account_sizing_settings(const SearchConfig& cfg);

// The "notional" sizing of any result: `position_sizing` says the returns are one-unit notional
// returns, then the rule statistics and the Sortino ratio are attached. Returns `sim`.
metrics::SimResult& keep_notional_returns(metrics::SimResult& sim, const SearchConfig& cfg);

// Sizes `sim` in place and returns it. `times` and `prices` are the valuation times and prices
// of its units (they may be the result's own sizing_times and sizing_prices); `exit_unit_size`
// is above 0; `symbol` the traded symbol or "". Throws DataValidationError and leaves `sim`
// unchanged on a refusal.
metrics::SimResult& apply_account_sizing(metrics::SimResult& sim, std::span<const series::Timestamp> times,
                                         std::span<const double> prices, const SearchConfig& cfg,
                                         double exit_unit_size, std::string_view symbol);

}  // namespace torvik::simulation
