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

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- the sizing walk both account sizings share ------------------------------------------------

// One trade's lot: the risk lot (equity x risk share at the stop distance `stop`, in dollars per
// lot through `q`), capped at `fixed_lot` in "fixed_lot" mode, stepped down to 0.01; below 0.01
// the minimum lot when its stop risk is within twice the requested risk. 0.0: the trade is
// skipped.
struct TradeLot {
  double lot = 0.0;
  bool at_minimum = false;
};
TradeLot trade_lot(bool risk_mode, double equity, double risk_share, double fixed_lot, double stop, double contract,
                   double q);

// What the walk over the trades gives: the account return per unit, one return and one lot per
// sized trade, the counts, the final equity and the units each sized trade valued.
struct SizingWalk {
  SizingWalk(std::vector<double>& account_buffer, std::vector<metrics::TradeInterval>& valued_buffer)
      : account(account_buffer), valued(valued_buffer) {}
  std::vector<double>& account;  // n values, 0.0 outside the valued units
  std::vector<metrics::TradeInterval>& valued;
  // The account buffer holds n zeros already, so the walk only writes the valued units.
  bool account_zeroed = false;
  // The account is the returns' own storage (SkippedUnits::kOccupied only): each unit is read
  // before it is written, and the units left unvalued become 0.0.
  bool in_place = false;
  std::vector<double> pnls;
  std::vector<double> lots;
  std::int64_t skipped = 0;
  std::int64_t at_minimum = 0;
  double equity = 0.0;
};

// What the units of a skipped trade (no positive stop, or refused by the minimum lot) are to the
// trade after it. A modular result books a trade's last move (from the previous step's open to
// the exit) on its exit step, so the next trade starts no earlier than that step, and there takes
// only its own part of it: kOccupied. The family sizing lets the next trade start on any unit
// after the last sized trade's exit: kFree.
enum class SkippedUnits { kOccupied, kFree };

// Walks the trade intervals of one-unit `returns` valued at `prices`, compounding from
// `cfg.account_balance`. Trade t's stop distance is stops[t] (0.0 past the end) or, with
// `stops` empty, `fixed_stop` for every trade. Each sized trade is worth its one-unit return
// trade_returns[t] times its entry price, contract and lot, spread over its units as its steps'
// returns grow it; a trade entering on the exit unit of the trade before (a reversal) shares
// that unit, taking the part of it the earlier trade did not. A trade that starts inside the
// previous trade's other units starts after them, valued by its units' returns alone; one that
// lies wholly inside them is dropped. `refuse_missing_stop` throws DataValidationError instead
// of skipping a trade without a positive stop.
void walk_sized_trades(std::span<const double> returns, std::span<const double> prices,
                       std::span<const metrics::TradeInterval> intervals, std::span<const double> trade_returns,
                       std::span<const double> stops,
                       double fixed_stop, bool refuse_missing_stop, SkippedUnits skipped_units,
                       const SearchConfig& cfg, bool usd_base, SizingWalk& walk);

// Sizes `sim` in place for the "fixed_lot" and "risk_percent" modes and returns it, with
// `position_sizing` and then the rule statistics and the Sortino ratio attached. Throws
// DataValidationError (leaving `sim` unchanged) for another mode, a non-positive setting, an
// instrument that is not dollar-quoted or dollar-based (only when there are trades), or a lot
// that comes out not positive.
// Balance, contract size, risk percentage and lot size must be finite and above zero;
// DataValidationError "Account balance, risk percentage, contract size and lot size must be
// positive" otherwise.
void check_sizing_amounts(const SearchConfig& cfg);

//
// `zero_outside_trades`: the caller knows sim.returns are 0.0 outside its trade intervals (a
// result straight from simulate_modular_gp_into), so only the trades' units are rewritten;
// otherwise that is checked first.
metrics::SimResult& apply_account_sizing_modular(metrics::SimResult& sim, const SearchConfig& cfg,
                                                 std::string_view symbol = "", bool zero_outside_trades = false);

// apply_account_sizing_modular with the same bits, for a result whose returns are scratch (a
// search's kept result): its returns are restated in their own storage, so no per-minute buffer
// is kept beside it. That holds when they are 0.0 outside the trades (`sim.zero_outside_trades`
// says so, or it is checked) and the trades enter in order; otherwise it sizes out of place. A
// lot refused while the trades are walked leaves the returns part restated (the measures as
// they were).
metrics::SimResult& apply_account_sizing_in_place(metrics::SimResult& sim, const SearchConfig& cfg,
                                                  std::string_view symbol = "");

}  // namespace torvik::simulation
