/*
 * Checks how overnight swap is charged on bars and how positions are flattened over a weekend. Bar
 * times first go through calendar_days, and the resulting weekdays decide how many nights a date
 * change costs, which bar is the last of a Friday, and whether a position closes there. The
 * Rollover tests start from zero returns and pass a trade list that is updated in place, so bar
 * returns and trade results can be checked against the same charge. Times are written as at(day,
 * hour), with day 0 a Monday and day 7 the next Monday.
 */
#include "engine/simulation/swap_weekend.hpp"

#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

namespace torvik::simulation {
namespace {

using namespace fixtures;

// Nights are charged on the step out of a date. With triple day 4, leaving Friday costs 3 nights
// whether the next bar is Saturday or Monday, and later steps out of Saturday or Sunday cost 0, so
// the weekend is never paid twice. With triple day 2, Wednesday to Thursday costs the 3 instead.
TEST(FamilySwapNights, OneChargePerNightWeekendNightsInTheTripleRollover) {
  struct Case {
    const char* name;
    Timestamp previous, current;
    std::int64_t triple;
    int nights;
  };
  const Case cases[] = {
      {"same date", at(0, 1), at(0, 23), 4, 0},
      {"Monday to Tuesday", at(0, 23), at(1, 0), 4, 1},
      {"Friday to Monday", at(4, 23), at(7, 0), 4, 3},
      {"Friday to Saturday", at(4, 23), at(5, 0), 4, 3},
      {"Saturday to Sunday", at(5, 12), at(6, 12), 4, 0},
      {"Sunday to Monday", at(6, 23), at(7, 0), 4, 0},
      {"Wednesday as triple day", at(2, 23), at(3, 0), 2, 3},
      {"gap of several days counts once", at(1, 12), at(3, 12), 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two bars are enough: index 1 asks for the nights between the previous bar and the current
    // one.
    const CalendarDays cal = calendar_days(std::vector<Timestamp>{c.previous, c.current});
    EXPECT_EQ(swap_nights(cal, 1, c.triple), c.nights);
  }
}

// Weekdays run from 0 for Monday, so the bar at day 11 is a Friday again and gives 4.
TEST(FamilyCalendarDays, WeekdaysAndFridayLast) {
  const std::vector<Timestamp> t = {at(3, 12), at(4, 10), at(4, 23), at(5, 1), at(7, 0), at(11, 5)};
  const CalendarDays cal = calendar_days(t);
  EXPECT_EQ(cal.weekday, (std::vector<std::int8_t>{3, 4, 4, 5, 0, 4}));
  EXPECT_FALSE(cal.friday_last(1));  // another bar of the same Friday follows
  EXPECT_TRUE(cal.friday_last(2));
  EXPECT_FALSE(cal.friday_last(5));  // the last bar has no next bar
  // A missing time gets weekday -1, which cannot be mistaken for Monday's 0.
  const CalendarDays missing = calendar_days(std::vector<Timestamp>{series::kNaT});
  EXPECT_EQ(missing.weekday[0], -1);
}

struct Rollover : ::testing::Test {
  SearchConfig cfg = free_config();
  void SetUp() override { cfg.swap_points = 2.0; }
  // The returns begin at zero, so what comes back is the swap alone. The caller's trades are
  // changed in place and must hold one entry per interval.
  std::vector<double> run(const std::vector<Timestamp>& t, const std::vector<double>& positions,
                          const std::vector<double>& opens, std::vector<double>& trades,
                          const std::vector<metrics::TradeInterval>& intervals) {
    std::vector<double> returns(t.size(), 0.0);
    apply_rollover_costs(returns, positions, calendar_days(t), opens, cfg, 0.01, trades, intervals);
    return returns;
  }
};

TEST_F(Rollover, WeekendCostsTheSameWithAndWithoutWeekendBars) {
  std::vector<double> trades = {0.0};
  const auto plain = run({at(4, 23), at(7, 0)}, {1.0, 1.0}, {100.0, 100.0}, trades, {{0, 1}});
  // 2 points of 0.01 for 3 nights on a price of 100 give 0.0006. Positive points credit a long.
  EXPECT_DOUBLE_EQ(plain[1], 2 * 0.01 * 3 / 100.0);
  EXPECT_DOUBLE_EQ(trades[0], plain[1]);

  std::vector<double> trades_weekend = {0.0};
  const auto weekend = run({at(4, 23), at(5, 1), at(6, 1), at(7, 0)}, {1.0, 1.0, 1.0, 1.0},
                           {100.0, 100.0, 100.0, 100.0}, trades_weekend, {{0, 3}});
  // The three nights fall on the Saturday bar, the first after Friday. Sunday and Monday add
  // nothing, so the trade total matches the run without weekend bars.
  EXPECT_EQ(weekend, (std::vector<double>{0.0, 2 * 0.01 * 3 / 100.0, 0.0, 0.0}));
  EXPECT_DOUBLE_EQ(trades_weekend[0], trades[0]);
}

// The sign of the position flips the swap: a short pays 0.02 / 200 = 0.0001 on the first new date.
// The second date change costs nothing because the bar before it is flat.
TEST_F(Rollover, ShortPaysPositiveSwapAndFlatNightsPayNothing) {
  std::vector<double> trades = {0.0};
  const auto r = run({at(0, 23), at(1, 0), at(1, 23), at(2, 0)}, {-1.0, -1.0, 0.0, 0.0},
                     {200.0, 200.0, 200.0, 200.0}, trades, {{0, 2}});
  EXPECT_DOUBLE_EQ(r[1], -2 * 0.01 / 200.0);
  EXPECT_DOUBLE_EQ(r[3], 0.0);  // nothing carried out of the bar before midnight
  EXPECT_DOUBLE_EQ(trades[0], r[1]);
}

TEST_F(Rollover, RolloverOnAReversalBarGoesToTheClosedTrade) {
  // Long from bar 0, reversed at the open of bar 1 (a new date), short to the end.
  std::vector<double> trades = {0.0, 0.0};
  const auto r = run({at(0, 23), at(1, 0), at(1, 1)}, {1.0, -1.0, -1.0}, {100.0, 100.0, 100.0}, trades,
                     {{0, 1}, {1, 2}});
  // The charge follows the position held into the bar, the long of bar 0, although bar 1 itself is
  // already short. Bar 1 lies in both intervals, and only the trade that ends there receives the
  // 0.0002.
  EXPECT_DOUBLE_EQ(r[1], 0.0002);
  EXPECT_DOUBLE_EQ(trades[0], 0.0002);
  EXPECT_DOUBLE_EQ(trades[1], 0.0);
}

TEST_F(Rollover, NothingCarriedAfterAWeekendClose) {
  cfg.weekend_off = true;
  std::vector<double> trades = {0.0, 0.0};
  const auto r = run({at(3, 23), at(4, 23), at(7, 0)}, {1.0, 1.0, 1.0}, {100.0, 100.0, 100.0}, trades,
                     {{0, 1}, {2, 2}});
  // Thursday to Friday pays one night as usual. Friday to Monday would pay three, but the position
  // counts as closed at Friday's close even though the positions passed in stay at 1.
  EXPECT_EQ(r, (std::vector<double>{0.0, 0.0002, 0.0}));
  EXPECT_EQ(trades, (std::vector<double>{0.0002, 0.0}));
}

TEST_F(Rollover, SwapFreeOrZeroPointsChangeNothing) {
  for (const bool free : {true, false}) {
    SCOPED_TRACE(free);
    cfg.swap_free = free;
    cfg.swap_points = free ? 2.0 : 0.0;
    // A nonzero starting result shows that the trade is left as it was, not reset to zero.
    std::vector<double> trades = {0.5};
    const auto r = run({at(0, 23), at(1, 0)}, {1.0, 1.0}, {100.0, 100.0}, trades, {{0, 1}});
    EXPECT_EQ(r, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(trades, std::vector<double>{0.5});
  }
}

TEST(FamilyWeekendFlat, OffCopiesAndValuesToTheNextOpen) {
  const SearchConfig cfg = free_config();
  const std::vector<Timestamp> t = {at(4, 22), at(4, 23), at(5, 1)};
  const WeekendFlat w = weekend_flat_positions(t, std::vector<double>{1, 1, 1},
                                               std::vector<double>{10, 11, 12}, std::vector<double>{20, 21, 22}, cfg);
  EXPECT_EQ(w.positions, (std::vector<double>{1, 1, 1}));
  // With weekend closing off the closes are not used: a bar exits at the next open, and the last
  // bar, having no next one, falls back to its own open of 12.
  EXPECT_EQ(w.exit_prices, (std::vector<double>{11, 12, 12}));
}

TEST(FamilyWeekendFlat, FridayCloseFlattensUntilAnotherWeekday) {
  SearchConfig cfg = free_config();
  cfg.weekend_off = true;
  const std::vector<Timestamp> t = {at(4, 22), at(4, 23), at(5, 1), at(6, 1), at(7, 0), at(7, 1)};
  const std::vector<double> opens = {10, 11, 12, 13, 14, 15};
  const std::vector<double> closes = {20, 21, 22, 23, 24, 25};
  const WeekendFlat held = weekend_flat_positions(t, std::vector<double>(6, 1.0), opens, closes, cfg);
  EXPECT_EQ(held.positions, (std::vector<double>{1, 1, 0, 0, 1, 1}));
  // Only the last Friday bar exits at its own close, 21. The others keep the next open, and the
  // position returns on Monday's first bar.
  EXPECT_EQ(held.exit_prices, (std::vector<double>{11, 21, 13, 14, 15, 15}));
  // The Friday position is closed at that close: nothing is carried into the weekend.
  const CalendarDays cal = calendar_days(t);
  EXPECT_TRUE(closes_for_weekend(cfg, cal, 1));
  EXPECT_FALSE(closes_for_weekend(cfg, cal, 0));

  // A flat last Friday bar keeps the next open; the weekend bars are flat all the same.
  const WeekendFlat flat = weekend_flat_positions(t, std::vector<double>{1, 0, 1, 1, 1, 1}, opens, closes, cfg);
  EXPECT_EQ(flat.positions, (std::vector<double>{1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(flat.exit_prices[1], 12);
}

TEST(FamilyWeekendFlat, DataEndingOnFridayAndFridayHolidayAreLeftAlone) {
  SearchConfig cfg = free_config();
  cfg.weekend_off = true;
  const WeekendFlat ends = weekend_flat_positions(std::vector<Timestamp>{at(4, 22), at(4, 23)},
                                                  std::vector<double>{1, 1}, std::vector<double>{1, 2},
                                                  std::vector<double>{3, 4}, cfg);
  EXPECT_FALSE(closes_for_weekend(cfg, calendar_days(std::vector<Timestamp>{at(4, 22), at(4, 23)}), 1));
  // Without a following bar the final Friday bar is not taken as the week's end, so it keeps its
  // own open of 2 and not the close of 4.
  EXPECT_EQ(ends.exit_prices, (std::vector<double>{2, 2}));
  // Thursday then Saturday: no bar lies on a Friday, nothing is flattened.
  const WeekendFlat holiday = weekend_flat_positions(std::vector<Timestamp>{at(3, 23), at(5, 1)},
                                                     std::vector<double>{1, 1}, std::vector<double>{1, 2},
                                                     std::vector<double>{3, 4}, cfg);
  EXPECT_EQ(holiday.positions, (std::vector<double>{1, 1}));
}

}  // namespace
}  // namespace torvik::simulation
