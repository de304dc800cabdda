#include "engine/simulation/minute_replay.hpp"

#include "engine/errors/errors.hpp"
#include "engine/market/resample.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/family_measures.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/simulation/trade_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace torvik::simulation {

std::int64_t timeframe_minutes(std::string_view timeframe) { return market::timeframe_minutes(timeframe).value_or(1); }

MinuteWindow align_minutes(const BarView& df, std::size_t position_count, const BarView& minutes,
                           std::string_view timeframe) {
  const std::size_t m = minutes.size();
  if (minutes.open.size() != m || minutes.high.size() != m || minutes.low.size() != m ||
      minutes.close.size() != m) {
    throw DataValidationError("M1 replay requires timestamp and OHLC columns");
  }
  if (df.size() == 0 || m < 2) {
    throw DataValidationError("M1 replay needs strategy bars and at least two execution bars");
  }
  const auto t = minutes.datetime;
  const auto bars = df.datetime;
  const Timestamp window_end_time =
      series::add_saturating(bars.back(), timeframe_minutes(timeframe) * series::kNanosPerMinute);
  const auto start = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), bars.front()) - t.begin());
  auto end = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), window_end_time) - t.begin());
  if (end < start + 2) {
    throw DataValidationError("M1 execution history does not overlap the selected strategy timeframe");
  }
  // Every minute of the window has a strategy bar started; the minutes from the start of the
  // first strategy bar without a position on are dropped.
  if (position_count < bars.size()) {
    const Timestamp unpositioned = bars[position_count];
    end = std::max(start, static_cast<std::size_t>(
                              std::lower_bound(t.begin() + static_cast<std::ptrdiff_t>(start),
                                               t.begin() + static_cast<std::ptrdiff_t>(end), unpositioned) -
                              t.begin()));
  }
  if (end < start + 2) {
    throw DataValidationError("At least two M1 bars must overlap the selected strategy timeframe");
  }
  MinuteWindow w;
  w.begin = start;
  w.count = end - start;
  w.first_bar = static_cast<std::size_t>(std::upper_bound(bars.begin(), bars.end(), t[start]) - bars.begin());
  return w;
}

namespace {

// Tells when a fill on a minute with no change of position costs exactly +0.0: the cost is then
// +0.0 x (unit cost + commission), which is +0.0 when that sum is finite and of positive sign.
// It is when the commission is finite with its sign bit clear, the slippage amount lies in
// [0, 1e295] and the minute's spread is missing or in [0, max_spread]: the spread and slippage
// amount then stays under 1e296 and its quotient by a price (at least the divisor floor) finite.
// A minute outside these bounds takes the full product.
class ZeroTurnoverCost {
 public:
  ZeroTurnoverCost(const SearchConfig& cfg, double point, double commission) {
    const double multiplier = cfg.spread_multiplier;
    const double slippage = cfg.slippage_points * point;
    usable_ = !std::signbit(commission) && commission <= 1e300 && point >= 0.0 && point <= 1e300 &&
              multiplier >= 0.0 && multiplier <= 1e300 && slippage >= 0.0 && slippage <= 1e295;
    max_spread_ = usable_ ? 1e290 / std::max(1.0, point) / std::max(1.0, multiplier) : -1.0;
  }
  bool usable() const { return usable_; }
  // Whether a minute of this spread (NaN for none) fills for +0.0 without a change of position.
  bool spread_ok(double spread) const { return !(spread < 0.0) && !(spread > max_spread_); }

 private:
  bool usable_ = false;
  double max_spread_ = -1.0;
};

// out[i] = p x (open[i + 1] - open[i]) / floored(open[i]) for i < count: the returns of quiet
// minutes, which move with the price alone. Returns whether every minute's spread lets its +0.0
// fill go (ZeroTurnoverCost); `spread` may be null for none.
bool quiet_price_moves(double p, const double* __restrict open, const double* __restrict spread,
                       std::size_t count, const ZeroTurnoverCost& zero_cost, double* __restrict out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = p * (open[i + 1] - open[i]) / metrics::floored(open[i]);
  if (!zero_cost.usable()) return false;
  if (spread == nullptr) return true;
  bool ok = true;
  for (std::size_t i = 0; i < count; ++i) ok &= zero_cost.spread_ok(spread[i]);
  return ok;
}

// The signal-reversal replay in one pass over the minutes: each minute's position (its strategy
// bar's, flat on the weekend minutes after a Friday), its return, its rollover and the trade it
// opens or closes. `mb` holds the minutes of the window.
//
// Most minutes are quiet: the same strategy bar and the same date as the minute before and the
// minute after, and not the last. Their position is the one carried in, so they fill nothing,
// pay no rollover and open or close no trade, and the return is the price move alone; they run
// in a tight inner loop, every other minute takes the full step.
metrics::SimResult signal_reversal_replay(const BarView& df, std::span<const double> bar_positions,
                                          const BarView& mb, std::size_t first_bar,
                                          const SearchConfig& cfg, double point) {
  const std::size_t n = mb.size();
  const auto bars = df.datetime;
  const auto times = mb.datetime;
  const auto opens = mb.open;
  const bool has_spread = mb.spread.size() == n;
  const bool swap = swap_charged(cfg);
  const bool dated = swap || cfg.weekend_off;
  const double commission = cfg.commission_bps / 10000.0;
  // Spread and slippage of one unit, per price.
  auto unit_cost = [&](std::size_t k, double price) {
    const double s = has_spread && !std::isnan(mb.spread[k]) ? mb.spread[k] : 0.0;
    return (s * point * 0.5 * cfg.spread_multiplier + cfg.slippage_points * point) / metrics::floored(price);
  };
  const ZeroTurnoverCost zero_cost(cfg, point, commission);

  metrics::SimResult r;
  r.returns.reserve(n);
  std::vector<BookedRollover> rollovers;
  DayCursor day_of;
  UnitDay previous_day;                                  // minute k - 1
  UnitDay day = dated ? day_of(times[0]) : UnitDay{};  // minute k
  std::size_t started = first_bar;  // strategy bars started by minute k
  std::size_t active = 0;
  double before = 0.0;          // position carried into minute k (0 after a Friday close)
  bool weekend_flat = false;    // minute k is a weekend minute after a Friday
  bool trade_open = false;
  double side = 0.0;
  std::size_t entry = 0;
  bool flat_zero = true;        // every minute outside the trades returned 0.0

  auto close_trade = [&](std::size_t exit, double exit_price) {
    const double entry_price = opens[entry];
    r.trades.push_back(side * (exit_price - entry_price) / metrics::floored(entry_price) -
                       unit_cost(entry, entry_price) - unit_cost(exit, exit_price) - 2.0 * commission);
    r.trade_intervals.push_back({static_cast<std::int64_t>(entry), static_cast<std::int64_t>(exit)});
    trade_open = false;
  };

  // The full step of minute k.
  auto step = [&](std::size_t k) {
    const bool last = k + 1 == n;
    const UnitDay next_day = dated && !last ? day_of(times[k + 1]) : UnitDay{};
    const bool new_date = k > 0 && day.day != previous_day.day;
    // Weekend rule: the weekend minutes after a Friday's last minute are flat, and a position held
    // on that last minute is valued to its close and closed there.
    if (cfg.weekend_off && k > 0) {
      weekend_flat = (day.weekday == 5 || day.weekday == 6) && (weekend_flat || (previous_day.weekday == 4 && new_date));
    }
    const bool weekend_close = cfg.weekend_off && day.weekday == 4 && !last && next_day.day != day.day;

    while (started < bars.size() && bars[started] <= times[k]) ++started;
    const double p = weekend_flat ? 0.0 : bar_positions[started - 1];
    active += p != 0.0 ? 1 : 0;

    const double o = opens[k];
    const double exit_price = weekend_close ? mb.close[k] : (last ? o : opens[k + 1]);
    const double gross = last ? 0.0 : p * (exit_price - o) / metrics::floored(o);
    const double turnover = std::abs(p - before);
    double cost = turnover * (unit_cost(k, o) + commission);
    if (weekend_close) cost += std::abs(p) * (unit_cost(k, mb.close[k]) + commission);
    if (last && p != 0.0) cost += unit_cost(k, o) + commission;  // close at the end of the data
    double net = gross - cost;
    // Rollover onto a new date, for the position carried out of the minute before it.
    if (swap && new_date && before != 0.0) {
      const int nights = rollover_nights(previous_day.weekday, cfg.swap_triple_weekday);
      if (nights != 0) {
        const double fee = rollover_fee(before, cfg.swap_points, point, nights, o);
        net += fee;
        rollovers.push_back({k, fee});
      }
    }
    r.returns.push_back(net);

    // Trades: runs of one non-zero position, ended by a change of position (at this minute's
    // open), a Friday close (at the close) or the end of the data (at the last open).
    const bool held_in = trade_open;
    if (trade_open && p != side) close_trade(k, o);
    if (!trade_open && p != 0.0) {
      trade_open = true;
      side = p;
      entry = k;
    }
    if (!held_in && !trade_open) flat_zero &= net == 0.0;
    if (trade_open && weekend_close) close_trade(k, mb.close[k]);

    before = weekend_close ? 0.0 : p;
    previous_day = day;
    day = next_day;
  };

  // Quiet minutes from k on, after the full step of minute k - 1; returns the first minute that
  // is not quiet. Minute k is on the date of minute k - 1 (`day` and `previous_day` agree and
  // the cursor holds that date) and each quiet minute checks that the next one is too, so the
  // calendar state stays as the full step left it.
  auto quiet_run = [&](std::size_t k) {
    const double p = before;
    if (!std::isfinite(p) || k + 1 >= n) return k;
    if (dated && (day.day == CalendarDays::kMissingDay || day.day != previous_day.day)) return k;
    const Timestamp next_bar = started < bars.size() ? bars[started] : std::numeric_limits<Timestamp>::max();
    const std::size_t stop = n - 1;  // the last minute closes the data: never quiet
    std::size_t end = k;
    if (dated) {
      while (end < stop && times[end] < next_bar && day_of.same_date(times[end + 1])) ++end;
    } else {
      while (end < stop && times[end] < next_bar) ++end;
    }
    if (end == k) return k;
    const std::size_t count = end - k;
    r.returns.resize(end);
    double* out = r.returns.data() + k;
    if (!quiet_price_moves(p, opens.data() + k, has_spread ? mb.spread.data() + k : nullptr, count, zero_cost, out)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (zero_cost.usable() && (!has_spread || zero_cost.spread_ok(mb.spread[k + i]))) continue;
        out[i] -= 0.0 * (unit_cost(k + i, opens[k + i]) + commission);
      }
    }
    if (p != 0.0) {
      active += count;
    } else {
      for (std::size_t i = 0; i < count; ++i) flat_zero &= out[i] == 0.0;
    }
    return end;
  };

  for (std::size_t k = 0; k < n;) {
    step(k);
    k = quiet_run(k + 1);
  }
  if (trade_open) close_trade(n - 1, opens[n - 1]);
  add_rollovers_to_trades(rollovers, r.trades, r.trade_intervals);

  r.lent_times = times;  // the minutes' own times and opens, not copies
  r.lent_prices = opens;
  attach_core_metrics_flat_known(r, active, flat_zero);
  return r;
}

}  // namespace

metrics::SimResult simulate_m1_replay(const BarView& df, std::span<const double> bar_positions,
                                      const BarView& execution_data, const DatasetInfo& info,
                                      const SearchConfig& cfg, double point) {
  const MinuteWindow w = align_minutes(df, bar_positions.size(), execution_data, info.timeframe.value_or("M1"));
  const std::size_t n = w.size();
  const BarView minutes = execution_data.slice(w.begin, w.begin + n);
  metrics::SimResult r =
      cfg.exit_mode == "fixed_sl_tp"
          ? simulate_fixed_brackets_on_minutes(minutes, df.datetime, bar_positions, w.first_bar, info, cfg, point)
          : signal_reversal_replay(df, bar_positions, minutes, w.first_bar, cfg, point);
  r.metrics["m1_execution_bars"] = static_cast<std::int64_t>(n);
  return r;
}

}  // namespace torvik::simulation
