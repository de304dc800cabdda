#include "engine/simulation/minute_replay.hpp"

#include "engine/errors/errors.hpp"
#include "engine/market/resample.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/family_measures.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/simulation/trade_book.hpp"
#include "engine/simulation/trade_value.hpp"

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

// out[i] = the return of a held minute marked from open[i] to open[i + 1] for i < count, each
// over the trade's value at the minute's start.
void held_price_moves(double base, double unit, const double* __restrict open, std::size_t count,
                      double* __restrict out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = 0.0 + (open[i + 1] - open[i]) * unit / metrics::floored(base + open[i] * unit);
  }
}

// The signal-reversal replay in one pass over the minutes: each minute's position (its strategy
// bar's, flat on the weekend minutes after a Friday), its return, its rollover and the trade it
// opens or closes. `mb` holds the minutes of the window.
//
// Most minutes are quiet: the same strategy bar and the same date as the minute before and the
// minute after, and not the last. Their position is the one carried in, so they fill nothing,
// pay no rollover and open or close no trade, and the return is the price move alone; they run
// in a tight inner loop, every other minute takes the full step.
//
// A minute's return is the change of the value of the trade it holds over that value at the
// minute's start (TradeValue): a held minute is marked from its open to the next one, a fill
// starts from the minute's open, and the trade's minutes compound to its return.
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
  TradeValue value;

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
    const bool held_in = trade_open;
    value.begin_step(trade_open);
    // Rollover onto a new date, for the position carried out of the minute before it.
    if (swap && new_date && before != 0.0) {
      const int nights = rollover_nights(previous_day.weekday, cfg.swap_triple_weekday);
      if (nights != 0) {
        const double fee = rollover_fee(before, cfg.swap_points, point, nights, o);
        value.fee(fee);
        rollovers.push_back({k, fee});
      }
    }

    // Trades: runs of one non-zero position, ended by a change of position (at this minute's
    // open), a Friday close (at the close) or the end of the data (at the last open).
    if (trade_open && p != side) {
      value.close(o, unit_cost(k, o) + commission);
      close_trade(k, o);
    }
    if (!trade_open && p != 0.0) {
      trade_open = true;
      side = p;
      entry = k;
      value.open(p, o, unit_cost(k, o) + commission);
    }
    if (trade_open) {
      if (weekend_close) {
        const double c = mb.close[k];
        value.close(c, unit_cost(k, c) + commission);
        close_trade(k, c);
      } else if (last) {
        value.close(o, unit_cost(k, o) + commission);
        close_trade(k, o);
      } else {
        value.mark(opens[k + 1]);
      }
    }
    const double net = value.step_return(trade_open);
    r.returns.push_back(net);
    if (!held_in && !trade_open) flat_zero &= net == 0.0;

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
    r.returns.resize(end);  // a flat minute returns 0.0
    if (p != 0.0) {
      held_price_moves(value.value_at(0.0), value.unit(), opens.data() + k, count, r.returns.data() + k);
      value.marked_to(opens[end]);
      active += count;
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
