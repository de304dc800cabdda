// The simulation result every simulator returns, and the measures computed from it.
//
// A simulator fills one SimResult: per-unit net returns (a unit is a strategy bar, a minute bar
// or a tick, whatever it steps through), the unit times and valuation prices, the trade list
// with its unit intervals, and a metrics mapping. It then calls attach_core_metrics, which
// builds `daily` and writes the seven core measures; account sizing and the rule statistics
// (rule_stats.hpp) complete the mapping in place. From then on the record is only read.
//
// The metrics mapping is a Json object: it keeps insertion order (writing an existing key keeps
// its place), keeps integers apart from reals, and holds NaN and infinities as computed. They
// become null only where a result is stored (scoring::json_metric).
//
//   SimResult r;
//   r.reserve(n_units, expected_trades);
//   ... push returns, sizing_times, sizing_prices, trades, trade_intervals ...
//   attach_core_metrics(r, active_units);             // daily + the seven core keys
//   r.metrics["exit_logic"] = ...;                     // the simulator's own keys follow
#pragma once

#include "engine/json/json.hpp"
#include "engine/series/series.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace torvik::metrics {

using json::Json;
using series::Timestamp;

// Entry and exit unit of one trade: indexes into returns, sizing_times and sizing_prices.
struct TradeInterval {
  std::int64_t entry = 0;
  std::int64_t exit = 0;
  bool operator==(const TradeInterval&) const = default;
};

// One compounded return per calendar day, from the day of the first unit to the day of the last;
// values[k] belongs to the day number first_day + k (days since 1970-01-01 in the units' own
// clock), and a day without units holds 0.0.
struct DailyReturns {
  std::int64_t first_day = 0;
  std::vector<double> values;

  std::size_t size() const { return values.size(); }
  bool empty() const { return values.empty(); }
  // 00:00 of day k, the label of values[k].
  Timestamp label(std::size_t k) const {
    return (first_day + static_cast<std::int64_t>(k)) * series::kNanosPerDay;
  }
  bool operator==(const DailyReturns&) const = default;
};

struct SimResult {
  std::vector<double> returns;                    // net return of each unit, a fraction
  DailyReturns daily;
  std::vector<double> trades;                     // net return of each trade, in entry order
  std::vector<TradeInterval> trade_intervals;     // one per trade, same order
  std::optional<std::vector<double>> trade_sl_distances;  // modular simulator only
  std::vector<Timestamp> sizing_times;            // time of each unit (kNaT when unreadable)
  std::vector<double> sizing_prices;              // valuation price of each unit
  // A simulator that steps through bars of a table may lend the table's own times and opens
  // instead of copying them into the two vectors above (which it leaves empty): the views stay
  // valid as long as those bars live. Read the units through unit_times() and unit_prices().
  std::span<const Timestamp> lent_times;
  std::span<const double> lent_prices;
  Json metrics = Json::object();
  Json extras = Json::object();                   // keys callers add of their own ("_prop_ok")
  // True when every return outside trade_intervals is +0.0, as the modular simulator leaves its
  // results (sized or not): a simulation into this result then clears those units alone instead
  // of the whole series. Whatever changes returns or trade_intervals otherwise sets it false.
  bool zero_outside_trades = false;

  // Capacity for `units` per-unit values and `trade_count` trades (stop distances included when
  // set), so filling allocates nothing.
  void reserve(std::size_t units, std::size_t trade_count);

  std::span<const Timestamp> unit_times() const {
    return lent_times.empty() ? std::span<const Timestamp>(sizing_times) : lent_times;
  }
  std::span<const double> unit_prices() const {
    return lent_prices.empty() ? std::span<const double>(sizing_prices) : lent_prices;
  }
  // Copies lent units into the vectors, so the result no longer refers to the bars.
  void own_units();
};

// ---- core measures -------------------------------------------------------------------------

// The seven core measures, percentages already multiplied by 100. Null values are nullopt.
struct CoreMetrics {
  double net_return_pct = 0.0;
  double max_drawdown_pct = 0.0;
  std::optional<double> sharpe_daily_annualized;
  std::optional<double> profit_factor;
  std::int64_t trades = 0;
  double win_rate_pct = 0.0;
  double active_bars_pct = 0.0;
};

// How `win_rate_pct` is written when there are no trades: the bar model writes the integer 0,
// every other simulator the real 0.0.
enum class NoTradeWinRate { Real, Integer };

// No floor on the running peak (the simulators); account sizing divides by max(peak, 1e-12).
inline constexpr double kNoPeakFloor = -std::numeric_limits<double>::infinity();

// Groups 1 + r by calendar day of `times` and writes prod - 1 per day into `out` (its storage is
// reused). Units with a missing time are left out; a day holding a NaN return is NaN. The two
// spans must have equal lengths.
void daily_returns(std::span<const double> returns, std::span<const Timestamp> times,
                   DailyReturns& out);

struct EquitySummary {
  double net_return = 0.0;    // E_last - 1 (a fraction), 0.0 without units
  double max_drawdown = 0.0;  // smallest E_i / peak_i - 1, zero or negative, 0.0 without units
};
// Compounds the returns into equity and measures it; a NaN return makes both NaN.
EquitySummary equity_summary(std::span<const double> returns, double peak_floor = kNoPeakFloor);

// Mean over sample deviation of the daily values, times sqrt(252); nullopt when there are fewer
// than two values or the deviation is not above 0. NaN days are skipped.
std::optional<double> sharpe_daily_annualized(std::span<const double> daily);
// Gross wins over gross losses; nullopt without wins and losses, +inf with wins only.
std::optional<double> profit_factor(std::span<const double> trades);
// 100 x share of trades above 0; 0.0 without trades.
double win_rate_pct(std::span<const double> trades);
// 100 x (active / units), the share rounded first; 0.0 without units.
double active_bars_pct(std::size_t active_units, std::size_t units);
// Number of non-zero positions (NaN counts as non-zero) or set flags.
std::size_t count_active(std::span<const double> positions);
std::size_t count_active(std::span<const std::uint8_t> flags);

// All seven measures of one series; fills `daily_out` from returns and times on the way.
CoreMetrics core_metrics(std::span<const double> returns, std::span<const Timestamp> times,
                         std::span<const double> trades, std::size_t active_units,
                         DailyReturns& daily_out, double peak_floor = kNoPeakFloor);

// Writes the measures under their keys in core order (existing keys keep their place). With
// `with_active` false `active_bars_pct` is left as it is (account sizing keeps the one-unit one).
void write_core_metrics(Json& metrics, const CoreMetrics& m,
                        NoTradeWinRate no_trade = NoTradeWinRate::Real, bool with_active = true);

// The simulators' last step: daily from returns and sizing_times, and the seven core keys.
void attach_core_metrics(SimResult& result, std::size_t active_units,
                         NoTradeWinRate no_trade = NoTradeWinRate::Real);

// ---- quality measures of the modular simulator ---------------------------------------------

// R-squared of the compounded equity of the finite returns against their number; 0.0 for fewer
// than 10 finite returns or a flat curve. A falling line scores as high as a rising one.
double gp_equity_stability_r2(std::span<const double> returns);

// The same R-squared from a curve given as runs of equal equity: `each_run(visit)` calls
// visit(equity, first, length) for every run in order, the runs covering units 0..n-1. Two
// passes, the mean first, then centred sums, which keep their digits on long curves whose
// equity stays near 1. Any enumeration of the same runs gives the same bits.
template <class EachRun>
double equity_runs_r2_after_sum(double sum, std::size_t n, EachRun&& each_run);

template <class EachRun>
double equity_runs_r2(EachRun&& each_run) {
  double sum = 0.0;
  std::size_t n = 0;
  each_run([&](double e, std::size_t, std::size_t len) {
    sum += e * static_cast<double>(len);
    n += len;
  });
  return equity_runs_r2_after_sum(sum, n, each_run);
}

// The second pass alone, for a caller that summed the runs' equity x length (in run order) and
// their lengths on a walk of its own.
template <class EachRun>
double equity_runs_r2_after_sum(double sum, std::size_t n, EachRun&& each_run) {
  if (n < 10) return 0.0;
  const double count = static_cast<double>(n);
  const double mean_e = sum / count;
  const double mean_x = (count - 1.0) / 2.0;
  double syy = 0.0;
  double sxy = 0.0;
  each_run([&](double e, std::size_t first, std::size_t len) {
    const double dy = e - mean_e;
    // Through a signed integer: the same values (counts stay far below 2^63), a cheaper conversion.
    const double length = static_cast<double>(static_cast<std::int64_t>(len));
    // sum of (x - mean_x) over x = first .. first + len - 1
    const double dx_sum =
        length * ((2.0 * static_cast<double>(static_cast<std::int64_t>(first)) + length - 1.0) / 2.0 - mean_x);
    syy += length * dy * dy;
    sxy += dx_sum * dy;
  });
  const double deviation = std::sqrt(syy / count);
  // A flat curve, or one that overflowed and has no defined correlation.
  if (!(deviation > 1e-12)) return 0.0;
  const double sxx = count * (count * count - 1.0) / 12.0;
  const double c = sxy / std::sqrt(sxx * syy);
  if (!std::isfinite(c)) return 0.0;
  // Unclipped: rounding may carry a straight curve's c a little past 1.
  return c * c;
}
// sqrt(n) x mean / sample deviation of the finite trade returns; 0.0 for fewer than two or a
// deviation at or below 1e-12.
double gp_sqn(std::span<const double> trades);

}  // namespace torvik::metrics
