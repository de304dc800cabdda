#include "engine/simulation/tick_bracket.hpp"

#include "engine/errors/errors.hpp"
#include "engine/simulation/bracket_settings.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/simulation/trade_book.hpp"
#include "engine/simulation/trade_value.hpp"
#include "engine/metrics/fill_cost.hpp"

#include <algorithm>
#include <string>

namespace torvik::simulation {

metrics::SimResult simulate_tick_brackets(std::span<const series::Timestamp> times,
                                          std::span<const double> desired, std::span<const double> bid,
                                          std::span<const double> ask, const SearchConfig& cfg,
                                          double point, double exit_unit_size) {
  if (cfg.trailing_stop) {
    throw DataValidationError(
        "Trailing stop is not supported with tick-level bid/ask replay; use OHLC or M1 data or turn "
        "the trailing stop off");
  }
  check_bracket_settings(cfg);
  const std::size_t n = times.size();
  if (n == 0 || desired.size() != n || bid.size() != n || ask.size() != n) {
    throw InvalidValueError("tick bracket simulation needs at least one tick and one exposure, bid "
                            "and ask per tick (" + std::to_string(n) + " ticks)");
  }
  const BracketDistances dist = bracket_distances(cfg, exit_unit_size);
  const double extra_spread = std::max(0.0, cfg.spread_multiplier - 1.0) * 0.5;
  const double commission = cfg.commission_bps / 10000.0;
  const bool swap = swap_charged(cfg);
  const CalendarDays cal = swap || cfg.weekend_off ? calendar_days(times) : CalendarDays{};

  auto mid = [&](std::size_t i) { return (bid[i] + ask[i]) / 2.0; };
  auto closing_quote = [&](double direction, std::size_t i) { return direction > 0.0 ? bid[i] : ask[i]; };
  auto cost = [&](std::size_t i) {
    const double quoted = std::max(0.0, ask[i] - bid[i]) * extra_spread;
    return (quoted + cfg.slippage_points * point) / metrics::floored(mid(i)) + commission;
  };

  metrics::SimResult r;
  r.returns.assign(n, 0.0);
  std::vector<std::uint8_t> active_path(n, 0);
  TradeBook book(r);
  double blocked = 0.0;
  double previous_requested = 0.0;
  // The open trade's value: marked from its fill price (so the returns pay the spread crossed at
  // entry, as the trade does), then at each tick's closing quote. A tick's return is its change
  // over its value at the tick's start, so a trade's ticks compound to its return.
  TradeValue value;
  double unused = 0.0;

  // Closes at `price`, marking the position to it.
  auto close_trade = [&](std::size_t i, double price) {
    const double c = cost(i);
    value.close(price, c);
    return book.close(i, price, c, unused);
  };

  // Tick i.
  auto tick = [&](std::size_t i) {
    // 1. Rollover, before anything else on the tick.
    if (swap && i > 0 && book.is_open()) {
      const int nights = swap_nights(cal, i, cfg.swap_triple_weekday);
      if (nights > 0) {
        const double fee = rollover_fee(book.direction(), cfg.swap_points, point, nights, mid(i));
        book.accrue_swap(fee, unused);
        value.fee(fee);
      }
    }
    // 2-4. Request; a weekend tick asks for no position and leaves the re-entry block as it is,
    // so data with and without weekend ticks block alike.
    double requested = 0.0;
    if (!(cfg.weekend_off && cal.weekend(i))) {
      requested = desired[i];
      if (requested != previous_requested) blocked = 0.0;
      previous_requested = requested;
      if (!book.is_open() && requested == blocked) requested = 0.0;
    }
    // 5. Mark the open position.
    if (book.is_open()) value.mark(closing_quote(book.direction(), i));
    // 6. Change of position.
    if (requested != book.direction()) {
      if (book.is_open()) close_trade(i, closing_quote(book.direction(), i));
      if (requested != 0.0) {
        const double fill = requested > 0.0 ? ask[i] : bid[i];
        const double c = cost(i);
        book.open(i, requested, fill, c, unused);
        value.open(requested, fill, c);
      }
    }
    if (!book.is_open()) return;
    const double active = book.direction();
    const double entry_price = book.entry_price();
    // 7. Brackets on the closing quote.
    active_path[i] = 1;
    const double price = closing_quote(active, i);
    const bool is_long = active > 0.0;
    const double stop = is_long ? entry_price - dist.stop : entry_price + dist.stop;
    const double target = is_long ? entry_price + dist.target : entry_price - dist.target;
    const bool hit = is_long ? (price <= stop || price >= target) : (price >= stop || price <= target);
    if (hit) {
      blocked = close_trade(i, price);
      return;
    }
    // 8. Friday close; no block, so a still-wanted position is taken again on the next weekday.
    if (cfg.weekend_off && cal.friday_last(i)) close_trade(i, price);
  };

  for (std::size_t i = 0; i < n; ++i) {
    value.begin_step(book.is_open());
    tick(i);
    r.returns[i] = value.step_return(book.is_open());
  }
  if (book.is_open()) {
    // The last tick was marked at its closing quote; the close adds its cost.
    value.resume(r.returns[n - 1]);
    close_trade(n - 1, closing_quote(book.direction(), n - 1));
    r.returns[n - 1] = value.step_return(false);
  }

  r.sizing_times.assign(times.begin(), times.end());
  r.sizing_prices.resize(n);
  for (std::size_t i = 0; i < n; ++i) r.sizing_prices[i] = mid(i);
  metrics::attach_core_metrics(r, metrics::count_active(active_path));
  r.metrics["tick_observations"] = static_cast<std::int64_t>(n);
  r.metrics["exit_logic"] = bracket_exit_logic(cfg, exit_unit_size, "quote_ordered", false);
  return r;
}

}  // namespace torvik::simulation
