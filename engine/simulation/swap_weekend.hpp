// Overnight swap (rollover) and weekend flattening, shared by every simulator that charges swap
// or flattens positions over the weekend.
//
// Dates and weekdays are those of the timestamps as stored (Monday 0 .. Sunday 6); the rollover
// falls at midnight of the data's own clock.
//
// Night rule: a position carried from unit k-1 into unit k on a later calendar date pays one
// rollover on unit k, for 3 nights when unit k-1 falls on `swap_triple_weekday`, for 1 otherwise,
// and for none when unit k-1 falls on a Saturday or Sunday: the weekend's nights are already in
// the triple rollover, so data with weekend bars pays the same swap as data without them.
//
// Weekend flattening (`weekend_off`): a position held on the last unit of a Friday (the next
// unit is on another date) is closed at that unit's close, the weekend units that follow are
// flat, and the position is taken again at the open of the first unit on another weekday.
#pragma once

#include "engine/metrics/sim_result.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/series.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace torvik::simulation {

using series::Timestamp;

// Calendar date (days since 1970-01-01) and weekday of each unit. A missing time gets the date
// kMissingDay and weekday -1: it differs from every real date and is no weekday.
struct CalendarDays {
  static constexpr std::int32_t kMissingDay = INT32_MIN;
  std::vector<std::int32_t> day;
  std::vector<std::int8_t> weekday;

  std::size_t size() const { return day.size(); }
  bool weekend(std::size_t k) const { return weekday[k] == 5 || weekday[k] == 6; }
  // Unit k is the last of a Friday: a next unit exists and lies on another date.
  bool friday_last(std::size_t k) const {
    return weekday[k] == 4 && k + 1 < day.size() && day[k + 1] != day[k];
  }
};
CalendarDays calendar_days(std::span<const Timestamp> times);

// The date and weekday of one unit, as calendar_days gives them.
struct UnitDay {
  std::int64_t day = CalendarDays::kMissingDay;
  int weekday = -1;
};
// Dates of times met in time order, without a division per time: the bounds of the last date
// seen are kept, so a pass over the units needs no date arrays.
class DayCursor {
 public:
  UnitDay operator()(Timestamp t) {
    if (t == series::kNaT) return {};
    if (t < begin_ || t >= end_) move_to(t);
    return current_;
  }
  // True when t lies on the real date of the last real time looked up.
  bool same_date(Timestamp t) const { return (t >= begin_) & (t < end_); }

 private:
  void move_to(Timestamp t);
  Timestamp begin_ = 0;
  Timestamp end_ = 0;
  UnitDay current_;
};

// True when the settings charge swap at all (not swap-free, non-zero swap points).
bool swap_charged(const SearchConfig& cfg);

// Nights paid by one rollover onto a new date, by the weekday of the step before it: 3 after the
// triple weekday, none after a Saturday or Sunday step (the triple rollover already holds the
// weekend's nights, so data with weekend bars pays no more than data without), else 1.
inline int rollover_nights(int previous_weekday, std::int64_t triple_weekday) {
  if (previous_weekday == 5 || previous_weekday == 6) return 0;
  return previous_weekday == triple_weekday ? 3 : 1;
}
// Nights of the rollover between two consecutive units: none on the same date.
inline int swap_nights(std::int64_t previous_day, int previous_weekday, std::int64_t day,
                       std::int64_t triple_weekday) {
  return day == previous_day ? 0 : rollover_nights(previous_weekday, triple_weekday);
}
inline int swap_nights(const CalendarDays& cal, std::size_t k, std::int64_t triple_weekday) {
  return swap_nights(cal.day[k - 1], cal.weekday[k - 1], cal.day[k], triple_weekday);
}

// With `weekend_off`, a position held on unit k is closed at its close: it is the last unit of a
// Friday. The position carried out of unit k into the next is then 0.
inline bool closes_for_weekend(const SearchConfig& cfg, const CalendarDays& cal, std::size_t k) {
  return cfg.weekend_off && cal.friday_last(k);
}

// Sets the Saturday and Sunday units after each last Friday unit flat, up to the first unit on
// another weekday (in place; with or without `weekend_off`, the caller decides).
void flatten_weekend_units(const CalendarDays& cal, std::span<double> positions);

// Positions after weekend flattening.
struct WeekendFlat {
  std::vector<double> positions;    // the position held on each unit (weekend units flat)
  std::vector<double> exit_prices;  // price each unit's holding is valued to at its end
};

// Without `weekend_off`: positions copied, exit price = next open (own open on the last unit).
// With it, on every last Friday unit a held position is valued to the close (and closed there,
// see closes_for_weekend), and the weekend units that follow are flat (flatten_weekend_units).
// The last unit is never a last Friday unit.
WeekendFlat weekend_flat_positions(std::span<const Timestamp> times, std::span<const double> positions,
                                   std::span<const double> opens, std::span<const double> closes,
                                   const SearchConfig& cfg);
WeekendFlat weekend_flat_positions(const CalendarDays& cal, std::span<const double> positions,
                                   std::span<const double> opens, std::span<const double> closes,
                                   const SearchConfig& cfg);

// Charges the rollover on `returns` in place: on each unit k > 0 on a new date, the position
// carried out of unit k-1 (positions[k-1], or 0 after a weekend close) x swap_points x point x
// nights / floored(open_k). Each trade (entry, exit) then receives the rollovers of units
// entry+1 .. exit: those of its own position (the rollover on its entry unit belongs to the
// position before it). Nothing happens when swap is not charged.
void apply_rollover_costs(std::span<double> returns, std::span<const double> positions,
                          const CalendarDays& cal, std::span<const double> opens,
                          const SearchConfig& cfg, double point, std::span<double> trades,
                          std::span<const metrics::TradeInterval> intervals);

// One rollover booked on unit `unit`.
struct BookedRollover {
  std::size_t unit = 0;
  double amount = 0.0;
};
// Adds to each trade (entry, exit) the rollovers booked on its units entry+1 .. exit, in unit
// order; `booked` is in unit order and the trades in entry order.
void add_rollovers_to_trades(std::span<const BookedRollover> booked, std::span<double> trades,
                             std::span<const metrics::TradeInterval> intervals);

}  // namespace torvik::simulation
