// Account sizing of modular simulations: one-unit returns restated for a US-dollar account.
//
// Each trade is sized from its own stop-loss distance and the equity the earlier trades left:
// "risk_percent" risks a share of the equity at the stop, "fixed_lot" trades a fixed lot capped
// at that risk. Lots move in steps of 0.01; below 0.01 the minimum lot is used when its stop
// risk is within twice the requested risk, else the trade is skipped. Bars are valued in
// dollars, equity compounds from trade to trade and cannot fall below zero, and the result's
// returns, daily returns, trade returns and six core measures are rebuilt on the account.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/search_config.hpp"

#include <string>
#include <string_view>

namespace torvik::simulation {

// How an instrument's amounts become US dollars.
enum class UsdConversion {
  None,   // neither side is the dollar: cannot be sized
  Base,   // USDxxx: divide quote-currency amounts by the price
  Quote,  // xxxUSD, xxxUSDT, xxxUSDC: amounts are dollars already
};

// The instrument code of a symbol: upper-cased, pair separators ("/") removed, and a broker
// suffix dropped, i.e. the letters before the first other non-letter ("XAUUSD.m" -> "XAUUSD",
// "xau/usd" -> "XAUUSD", "EURUSD-ECN" -> "EURUSD").
std::string instrument_code(std::string_view symbol);
UsdConversion usd_conversion(std::string_view symbol);
// usd_conversion, refusing with the user's message an instrument it cannot value in US dollars.
UsdConversion require_usd_conversion(std::string_view symbol);

// Sizes `sim` in place for the "fixed_lot" and "risk_percent" modes and returns it, with
// `position_sizing` and then the rule statistics and the Sortino ratio attached. Throws
// DataValidationError (leaving `sim` unchanged) for another mode, a non-positive setting, an
// instrument that is not dollar-quoted or dollar-based (only when there are trades), or a lot
// that comes out not positive.
metrics::SimResult& apply_account_sizing_modular(metrics::SimResult& sim, const SearchConfig& cfg,
                                                 std::string_view symbol = "");

}  // namespace torvik::simulation
