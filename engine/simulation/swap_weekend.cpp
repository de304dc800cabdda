/*
 * Turns timestamps into dates and weekdays, flattens positions over weekends and books overnight
 * rollover fees into unit returns and trades. The per-unit arrays from calendar_days feed both the
 * flattening and the fees, while DayCursor derives the same values one time at a time. Fees go
 * onto the returns first, then the short list of booked units is matched against the trade
 * intervals. That matching relies on both lists being in ascending order.
 */
#include "engine/simulation/swap_weekend.hpp"

#include "engine/errors/errors.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/simulation/trade_book.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace torvik::simulation {

CalendarDays calendar_days(std::span<const Timestamp> times) {
  CalendarDays cal;
  cal.day.resize(times.size());
  cal.weekday.resize(times.size());
  for (std::size_t k = 0; k < times.size(); ++k) {
    const Timestamp t = times[k];
    if (t == series::kNaT) {
      cal.day[k] = CalendarDays::kMissingDay;
      cal.weekday[k] = -1;
      continue;
    }
    std::int64_t d = t / series::kNanosPerDay;
    // Integer division truncates toward zero, so a time before 1970 that is not exactly midnight
    // must step down a day: -1 ns divides to 0 but belongs to day -1.
    if (t % series::kNanosPerDay < 0) --d;
    cal.day[k] = static_cast<std::int32_t>(d);
    // 1970-01-01 was a Thursday (weekday 3).
    std::int64_t w = (d + 3) % 7;
    // The remainder keeps the sign of d + 3: day -4 gives -1, which becomes 6, a Sunday.
    if (w < 0) w += 7;
    cal.weekday[k] = static_cast<std::int8_t>(w);
  }
  return cal;
}

void DayCursor::move_to(Timestamp t) {
  constexpr Timestamp kDay = series::kNanosPerDay;
  std::int64_t d = t / kDay;
  if (t % kDay < 0) --d;
  current_.day = d;
  std::int64_t w = (d + 3) % 7;  // 1970-01-01 was a Thursday (weekday 3)
  if (w < 0) w += 7;
  current_.weekday = static_cast<int>(w);
  // The bounds of dates at the ends of the clock's range would overflow: look those up anew.
  if (d > std::numeric_limits<Timestamp>::min() / kDay + 1 && d < std::numeric_limits<Timestamp>::max() / kDay - 1) {
    begin_ = d * kDay;
    end_ = begin_ + kDay;
  } else {
    // An empty range contains no time, so the next lookup comes back here instead of reusing this
    // date.
    begin_ = end_ = 0;
  }
}

bool swap_charged(const SearchConfig& cfg) { return !cfg.swap_free && cfg.swap_points != 0.0; }

WeekendFlat weekend_flat_positions(std::span<const Timestamp> times, std::span<const double> positions,
                                   std::span<const double> opens, std::span<const double> closes,
                                   const SearchConfig& cfg) {
  return weekend_flat_positions(calendar_days(times), positions, opens, closes, cfg);
}

void flatten_weekend_units(const CalendarDays& cal, std::span<double> positions) {
  const std::size_t n = positions.size();
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (!cal.friday_last(k)) continue;
    std::size_t j = k + 1;
    for (; j < n && cal.weekend(j); ++j) positions[j] = 0.0;
    // The loop's own increment then lands on j, the first unit not flattened. With a last Friday
    // unit at 4 and weekend units 5 and 6, j stops at 7 and k becomes 6.
    k = j - 1;
  }
}

WeekendFlat weekend_flat_positions(const CalendarDays& cal, std::span<const double> positions,
                                   std::span<const double> opens, std::span<const double> closes,
                                   const SearchConfig& cfg) {
  const std::size_t n = positions.size();
  // The calendar is read only with `weekend_off`, so its length is checked only then.
  if (opens.size() != n || closes.size() != n || (cfg.weekend_off && cal.size() != n)) {
    throw InvalidValueError("weekend flattening needs one time, open and close per position (" +
                            std::to_string(n) + " positions)");
  }
  WeekendFlat out;
  out.positions.assign(positions.begin(), positions.end());
  out.exit_prices.resize(n);
  for (std::size_t k = 0; k + 1 < n; ++k) out.exit_prices[k] = opens[k + 1];
  if (n > 0) out.exit_prices[n - 1] = opens[n - 1];
  if (!cfg.weekend_off) return out;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // The Friday position itself stays in place; only its valuation changes, which keeps the gap
    // to the next open out of the result. With a close of 1.10 and a next open of 1.08, the unit
    // is valued to 1.10.
    if (cal.friday_last(k) && out.positions[k] != 0.0) out.exit_prices[k] = closes[k];
  }
  flatten_weekend_units(cal, out.positions);
  return out;
}

void apply_rollover_costs(std::span<double> returns, std::span<const double> positions,
                          const CalendarDays& cal, std::span<const double> opens,
                          const SearchConfig& cfg, double point, std::span<double> trades,
                          std::span<const metrics::TradeInterval> intervals) {
  if (!swap_charged(cfg)) return;
  const std::size_t n = returns.size();
  if (positions.size() != n || opens.size() != n || cal.size() != n) {
    throw InvalidValueError("rollover costs need one position, time and open per return (" +
                            std::to_string(n) + " returns)");
  }
  if (n < 2) return;
  // Rollovers are sparse (one per date change), so the trades look them up in a short list.
  std::vector<BookedRollover> charged;
  for (std::size_t k = 1; k < n; ++k) {
    if (cal.day[k] == cal.day[k - 1]) continue;
    // Taking the weekend close into account here gives the same fees whether or not the caller has
    // already flattened the weekend units.
    const double carried = closes_for_weekend(cfg, cal, k - 1) ? 0.0 : positions[k - 1];
    const int nights = carried == 0.0 ? 0 : swap_nights(cal, k, cfg.swap_triple_weekday);
    if (nights == 0) continue;
    // The fee is signed and added: a long of 1 at -5 swap points, point 0.0001, 3 nights and a
    // divisor of 1.25 gets -0.0012, a short +0.0012.
    const double fee = rollover_fee(carried, cfg.swap_points, point, nights, opens[k]);
    returns[k] += fee;
    charged.push_back({k, fee});
  }
  add_rollovers_to_trades(charged, trades, intervals);
}

void add_rollovers_to_trades(std::span<const BookedRollover> booked, std::span<double> trades,
                             std::span<const metrics::TradeInterval> intervals) {
  auto next = booked.begin();
  const std::size_t m = std::min(trades.size(), intervals.size());
  for (std::size_t t = 0; t < m && next != booked.end(); ++t) {
    // Starting after the entry keeps a reversal from counting a fee twice: with trades (3, 7) and
    // (7, 9), a rollover on unit 7 goes to the first only.
    const auto first = static_cast<std::size_t>(intervals[t].entry + 1);
    const auto last = static_cast<std::size_t>(intervals[t].exit);
    // The search resumes from the previous trade's start, which is valid only while entries do not
    // decrease.
    next = std::lower_bound(next, booked.end(), first,
                            [](const BookedRollover& c, std::size_t k) { return c.unit < k; });
    // A separate iterator leaves `next` at this trade's first rollover, so a following trade that
    // overlaps it can still find the shared ones.
    for (auto it = next; it != booked.end() && it->unit <= last; ++it) trades[t] += it->amount;
  }
}

}  // namespace torvik::simulation
