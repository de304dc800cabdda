/*
 * Turns per-unit returns and times into daily returns, equity, drawdown and trade measures, then
 * writes them into a result's metrics mapping. core_metrics first tries one pass that feeds the
 * day products and the equity tracker together. If a time steps back to an earlier day, it
 * regroups the days in any order and recomputes equity separately. The Sharpe ratio reads the
 * daily series that either route leaves in the caller's DailyReturns, so that series must be
 * complete first.
 */
#include "engine/metrics/sim_result.hpp"

#include "engine/errors/errors.hpp"

#include <cmath>
#include <string>

namespace torvik::metrics {
namespace {

constexpr Timestamp kDay = series::kNanosPerDay;

// Integer division truncates toward zero, so a time before the epoch needs one day less: -1 ns
// divides to 0 but belongs to day -1.
std::int64_t floor_day(Timestamp t) {
  std::int64_t d = t / kDay;
  if (t % kDay < 0) --d;
  return d;
}

// General grouping for units whose times are not in ascending order.
void daily_returns_unordered(std::span<const double> returns, std::span<const Timestamp> times,
                             DailyReturns& out) {
  // The first pass finds the day range, so that the second can index one slot per calendar day
  // whatever the order of the units.
  std::int64_t lo = 0;
  std::int64_t hi = -1;
  bool any = false;
  for (Timestamp t : times) {
    if (t == series::kNaT) continue;
    const std::int64_t d = floor_day(t);
    if (!any || d < lo) lo = d;
    if (!any || d > hi) hi = d;
    any = true;
  }
  out.values.clear();
  out.first_day = any ? lo : 0;
  if (!any) return;
  // Each slot starts at the neutral product 1.0, so a day without units ends as 0.0. Returns of
  // 0.10 and -0.10 on one day give 1.1 x 0.9 - 1 = -0.01.
  out.values.assign(static_cast<std::size_t>(hi - lo + 1), 1.0);
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (times[i] == series::kNaT) continue;
    out.values[static_cast<std::size_t>(floor_day(times[i]) - lo)] *= 1.0 + returns[i];
  }
  for (double& v : out.values) v -= 1.0;
}

// Running equity, its peak and the deepest drawdown so far.
struct EquityTracker {
  double equity = 1.0;
  // Below any finite equity, so the first unit sets the peak even when its return is zero.
  double peak = -std::numeric_limits<double>::infinity();
  double worst = 0.0;  // the first unit's drawdown is 0 or NaN, so 0 is a safe start

  // Returns of 0.10 and -0.20 take equity to 1.1 and 0.88, a drawdown of 0.88 / 1.1 - 1 = -0.2.
  // The floor replaces a lower peak as divisor: a first return of -0.1 measures -0.1 against a
  // floor of 1.0, but 0 when the floor is below 0.9.
  void add(double r, double peak_floor) {
    // Equity x 1 changes nothing and the drawdown stays what it was; but the first unit sets the
    // peak even when it is flat, or a fall that follows would be measured from a later, lower peak.
    if (r == 0.0 && equity <= peak) return;
    equity *= 1.0 + r;
    if (!(equity <= peak)) peak = equity;  // a new high, or NaN from here on
    // At the peak the drawdown is exactly 0: skip the division there.
    if (equity == peak && equity > 0.0 && equity < std::numeric_limits<double>::infinity() &&
        peak >= peak_floor) {
      return;
    }
    const double dd = equity / (peak < peak_floor ? peak_floor : peak) - 1.0;
    // The negated comparison also accepts NaN, so a NaN return makes the worst drawdown NaN
    // instead of passing unnoticed.
    if (!(dd >= worst)) worst = dd;
  }
  EquitySummary summary() const { return {equity - 1.0, worst}; }
};

}  // namespace

// trade_sl_distances gets capacity only when it is already set; reserving does not switch it on.
void SimResult::reserve(std::size_t units, std::size_t trade_count) {
  returns.reserve(units);
  sizing_times.reserve(units);
  sizing_prices.reserve(units);
  trades.reserve(trade_count);
  trade_intervals.reserve(trade_count);
  if (trade_sl_distances) trade_sl_distances->reserve(trade_count);
}

// Copies first and empties the views afterwards, so the result no longer depends on the lender's
// storage. An empty view leaves the owned vector as it was.
void SimResult::own_units() {
  if (!lent_times.empty()) sizing_times.assign(lent_times.begin(), lent_times.end());
  if (!lent_prices.empty()) sizing_prices.assign(lent_prices.begin(), lent_prices.end());
  lent_times = {};
  lent_prices = {};
}

namespace {

// The passes below index both spans with the same counter, so a length mismatch must stop here,
// before any element is read.
void require_aligned(std::span<const double> returns, std::span<const Timestamp> times) {
  if (returns.size() != times.size()) {
    throw InvalidValueError("daily returns need one time per return (" +
                            std::to_string(returns.size()) + " returns, " +
                            std::to_string(times.size()) + " times)");
  }
}

// The daily series, and with a tracker the equity measures too, in one pass over units in time
// order: a day's product is closed when a later day starts and the days between get 0.0. Returns
// false, with `out` unfinished, at the first time that goes back to an earlier day.
template <bool kTrackEquity>
bool ordered_pass(std::span<const double> returns, std::span<const Timestamp> times,
                  DailyReturns& out, EquityTracker& tracker, double peak_floor) {
  out.values.clear();
  out.first_day = 0;
  if (returns.empty()) return true;
  // Only a capacity estimate from the first and last times; the series still grows by push_back,
  // so times outside that range do no harm.
  if (times.front() != series::kNaT && times.back() >= times.front()) {
    out.values.reserve(static_cast<std::size_t>(floor_day(times.back()) - floor_day(times.front())) + 1);
  }
  bool open = false;
  std::int64_t day = 0;
  // Bounds of the open day, kept so that units within it need two comparisons and no division.
  Timestamp day_begin = 0;
  Timestamp day_end = 0;
  double product = 1.0;
  for (std::size_t i = 0; i < returns.size(); ++i) {
    const double r = returns[i];
    const Timestamp t = times[i];
    // Equity takes the return before the time is checked: a unit without a time counts toward
    // equity but belongs to no day.
    if constexpr (kTrackEquity) tracker.add(r, peak_floor);
    if (t == series::kNaT) continue;
    if (!open || t >= day_end || t < day_begin) {
      const std::int64_t d = floor_day(t);
      if (!open) {
        out.first_day = d;
      } else {
        // An earlier day's product is already closed and cannot be reopened. Past this line d is
        // greater than day, so the gap below is never negative: going from day 10 to day 13 stores
        // day 10, then two zeros.
        if (d < day) return false;
        out.values.push_back(product - 1.0);
        out.values.resize(out.values.size() + static_cast<std::size_t>(d - day - 1), 0.0);
      }
      open = true;
      day = d;
      day_begin = series::day_start(d);
      day_end = series::day_start(d + 1);
      product = 1.0;
    }
    if (r != 0.0) product *= 1.0 + r;
  }
  // No later day arrives to close the last one, so it is closed here.
  if (open) out.values.push_back(product - 1.0);
  return true;
}

}  // namespace

void daily_returns(std::span<const double> returns, std::span<const Timestamp> times,
                   DailyReturns& out) {
  require_aligned(returns, times);
  EquityTracker unused;
  // The unordered grouping clears `out` before filling it, so the unfinished series of a failed
  // pass does not leak into the result.
  if (!ordered_pass<false>(returns, times, out, unused, kNoPeakFloor)) {
    daily_returns_unordered(returns, times, out);
  }
}

// Compounds in the order given, without looking at times; no returns give a default summary.
EquitySummary equity_summary(std::span<const double> returns, double peak_floor) {
  if (returns.empty()) return {};
  EquityTracker tracker;
  for (double r : returns) tracker.add(r, peak_floor);
  return tracker.summary();
}

// Mean over sample deviation (n - 1) of the days that are not NaN, scaled by sqrt(252). Days of
// 0.01 and 0.03 give 0.02 / 0.01414 x 15.87, about 22.4.
std::optional<double> sharpe_daily_annualized(std::span<const double> daily) {
  if (daily.size() <= 1) return std::nullopt;
  double sum = 0.0;
  std::size_t n = 0;
  for (double d : daily) {
    if (std::isnan(d)) continue;
    sum += d;
    ++n;
  }
  if (n < 2) return std::nullopt;
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double d : daily) {
    if (std::isnan(d)) continue;
    squares += (d - mean) * (d - mean);
  }
  const double deviation = std::sqrt(squares / static_cast<double>(n - 1));
  // Catches a flat series, which would divide by zero, and a NaN deviation caused by an infinite
  // day.
  if (!(deviation > 0.0)) return std::nullopt;
  return mean / deviation * std::sqrt(252.0);
}

// Trades of 0.04, -0.01 and -0.01 give 2. Wins without losses give infinity, and neither gives no
// value; zero and NaN trades add to neither side.
std::optional<double> profit_factor(std::span<const double> trades) {
  double wins = 0.0;
  double losses = 0.0;
  for (double t : trades) {
    if (t > 0.0) wins += t;
    if (t < 0.0) losses -= t;
  }
  if (losses > 0.0) return wins / losses;
  if (wins == 0.0) return std::nullopt;
  return std::numeric_limits<double>::infinity();
}

// A zero trade is not a win but still counts in the divisor: 0.02, 0 and -0.01 give 33.3.
double win_rate_pct(std::span<const double> trades) {
  if (trades.empty()) return 0.0;
  std::size_t won = 0;
  for (double t : trades) won += t > 0.0 ? 1 : 0;
  return 100.0 * static_cast<double>(won) / static_cast<double>(trades.size());
}

double active_bars_pct(std::size_t active_units, std::size_t units) {
  if (units == 0) return 0.0;
  // 100 x the share, the share rounded first.
  return 100.0 * (static_cast<double>(active_units) / static_cast<double>(units));
}

// Negative positions count as active, and so does NaN, which compares unequal to zero.
std::size_t count_active(std::span<const double> positions) {
  std::size_t n = 0;
  for (double p : positions) n += p != 0.0 ? 1 : 0;
  return n;
}

std::size_t count_active(std::span<const std::uint8_t> flags) {
  std::size_t n = 0;
  for (auto f : flags) n += f != 0 ? 1 : 0;
  return n;
}

CoreMetrics core_metrics(std::span<const double> returns, std::span<const Timestamp> times,
                         std::span<const double> trades, std::size_t active_units,
                         DailyReturns& daily_out, double peak_floor) {
  require_aligned(returns, times);
  EquityTracker tracker;
  EquitySummary equity;
  if (ordered_pass<true>(returns, times, daily_out, tracker, peak_floor)) {
    equity = returns.empty() ? EquitySummary{} : tracker.summary();
  } else {
    // The tracker stopped partway through the series, so its numbers are dropped and equity starts
    // again from the first return.
    daily_returns_unordered(returns, times, daily_out);
    equity = equity_summary(returns, peak_floor);
  }
  CoreMetrics m;
  m.net_return_pct = 100.0 * equity.net_return;
  m.max_drawdown_pct = 100.0 * equity.max_drawdown;
  m.sharpe_daily_annualized = sharpe_daily_annualized(daily_out.values);
  m.profit_factor = profit_factor(trades);
  m.trades = static_cast<std::int64_t>(trades.size());
  m.win_rate_pct = win_rate_pct(trades);
  m.active_bars_pct = active_bars_pct(active_units, returns.size());
  return m;
}

// Measures without a value are written as null, so their keys are present either way.
void write_core_metrics(Json& metrics, const CoreMetrics& m, NoTradeWinRate no_trade,
                        bool with_active) {
  auto optional_real = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  metrics["net_return_pct"] = m.net_return_pct;
  metrics["max_drawdown_pct"] = m.max_drawdown_pct;
  metrics["sharpe_daily_annualized"] = optional_real(m.sharpe_daily_annualized);
  metrics["profit_factor"] = optional_real(m.profit_factor);
  metrics["trades"] = m.trades;
  // The value is zero in both branches when there are no trades; only its JSON number type
  // differs.
  if (m.trades == 0 && no_trade == NoTradeWinRate::Integer) {
    metrics["win_rate_pct"] = std::int64_t{0};
  } else {
    metrics["win_rate_pct"] = m.win_rate_pct;
  }
  if (with_active) metrics["active_bars_pct"] = m.active_bars_pct;
}

// Also fills result.daily, which later measures read. An existing mapping keeps its other keys;
// anything else is replaced by an empty object.
void attach_core_metrics(SimResult& result, std::size_t active_units, NoTradeWinRate no_trade) {
  const CoreMetrics m =
      core_metrics(result.returns, result.unit_times(), result.trades, active_units, result.daily);
  if (!result.metrics.is_object()) result.metrics = Json::object();
  write_core_metrics(result.metrics, m, no_trade);
}

}  // namespace torvik::metrics
