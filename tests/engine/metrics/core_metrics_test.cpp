/*
 * Checks the performance figures computed from unit returns and trade returns, mostly against
 * values worked out in the tests. Unit returns compound into calendar days, which feed the Sharpe
 * ratio, and also give net return and drawdown; trade returns give profit factor, win rate and
 * SQN. attach_core_metrics gathers the core figures in the JSON metrics of a SimResult, and
 * write_core_metrics can later replace values without moving their keys. Many cases fix the result
 * for empty, constant, NaN or infinite input. The last group covers the cost of a fill and the
 * choice of point size.
 */
#include "engine/metrics/sim_result.hpp"

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace torvik::metrics {
namespace {

using series::make_timestamp;

// NaN is unequal even to itself, so results expected to be NaN are checked with std::isnan and not
// with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Day number counted from 1970-01-01. A date's midnight is a whole multiple of the day length, so
// the division is exact before 1970 too.
std::int64_t day_of(int y, unsigned m, unsigned d) {
  return make_timestamp(y, m, d) / series::kNanosPerDay;
}

// ---- daily returns ------------------------------------------------------------------------

TEST(DailyReturns, CompoundsEachDayAndFillsDaysWithoutUnitsWithZero) {
  // Friday 2024-01-05 two bars, Monday 2024-01-08 one bar: Saturday and Sunday are 0.0.
  const std::vector<double> r = {0.01, 0.02, -0.03};
  const std::vector<Timestamp> t = {make_timestamp(2024, 1, 5, 10), make_timestamp(2024, 1, 5, 23, 59),
                                    make_timestamp(2024, 1, 8, 0, 0)};
  DailyReturns d;
  daily_returns(r, t, d);
  EXPECT_EQ(d.first_day, day_of(2024, 1, 5));
  ASSERT_EQ(d.size(), 4u);
  // The two Friday bars compound to 0.0302; adding them would give 0.03.
  EXPECT_DOUBLE_EQ(d.values[0], 1.01 * 1.02 - 1.0);
  EXPECT_EQ(d.values[1], 0.0);
  EXPECT_EQ(d.values[2], 0.0);
  // Written as (1 - 0.03) - 1 because the comparison is exact and this rounds differently from the
  // literal -0.03.
  EXPECT_EQ(d.values[3], (1.0 - 0.03) - 1.0);
  EXPECT_EQ(d.label(3), make_timestamp(2024, 1, 8));
}

TEST(DailyReturns, MissingTimesAreLeftOutAndNaNReturnsMarkTheirDay) {
  const std::vector<double> r = {0.5, 0.01, kNaN, 0.02};
  const std::vector<Timestamp> t = {series::kNaT, make_timestamp(2024, 3, 1, 1), make_timestamp(2024, 3, 1, 2),
                                    make_timestamp(2024, 3, 2, 1)};
  DailyReturns d;
  daily_returns(r, t, d);
  // The 0.5 belongs to a missing time, so it neither opens a day nor enters the product of
  // another.
  EXPECT_EQ(d.first_day, day_of(2024, 3, 1));
  ASSERT_EQ(d.size(), 2u);
  // One NaN makes the whole day NaN, although its other bar returned 0.01. The next day starts
  // again from 1 and is unaffected.
  EXPECT_TRUE(std::isnan(d.values[0]));
  EXPECT_EQ(d.values[1], 1.02 - 1.0);
}

TEST(DailyReturns, TimesBefore1970AndUnorderedTimesGroupByCalendarDay) {
  // 1969-12-31 23:00 belongs to day -1, not day 0.
  const std::vector<double> r = {0.1, 0.2, 0.3};
  const std::vector<Timestamp> ordered = {make_timestamp(1969, 12, 31, 23), make_timestamp(1970, 1, 1, 1),
                                          make_timestamp(1970, 1, 3, 1)};
  DailyReturns a;
  daily_returns(r, ordered, a);
  // One hour before the epoch divided by a day truncates to 0, so the day number must be rounded
  // down to get -1.
  EXPECT_EQ(a.first_day, -1);
  EXPECT_EQ(a.values, (std::vector<double>{1.1 - 1.0, 1.2 - 1.0, 0.0, 1.3 - 1.0}));

  const std::vector<double> r2 = {0.3, 0.1, 0.2};
  // The same pairs of return and time in another order. Each day holds one unit, so rounding
  // cannot depend on the order and the results can be compared exactly.
  const std::vector<Timestamp> shuffled = {ordered[2], ordered[0], ordered[1]};
  DailyReturns b;
  b.values = {9.0, 9.0, 9.0, 9.0, 9.0, 9.0};  // stale content is replaced
  daily_returns(r2, shuffled, b);
  EXPECT_EQ(b, a);
}

TEST(DailyReturns, EmptyOrAllMissingTimesGiveNoDaysAndMismatchedLengthsFail) {
  DailyReturns d;
  daily_returns({}, {}, d);
  EXPECT_TRUE(d.empty());
  const std::vector<double> r = {0.1};
  const std::vector<Timestamp> nat = {series::kNaT};
  daily_returns(r, nat, d);
  EXPECT_TRUE(d.empty());
  // Both values are readable times, so the only thing wrong with this call is two times for one
  // return.
  const std::vector<Timestamp> two = {0, 1};
  EXPECT_THROW(daily_returns(r, two, d), InvalidValueError);
}

// ---- equity measures -----------------------------------------------------------------------

TEST(EquitySummary, CompoundsAndFindsTheDeepestFallBelowTheRunningPeak) {
  struct Case {
    const char* name;
    std::vector<double> returns;
    double net;
    // A fraction of the peak, zero or negative: equity falling from 1.1 to 0.55 gives -0.5.
    double max_dd;
  };
  // The running peak begins with the equity after the first unit, not with the starting 1.0.
  // Returns of -0.2 and 0.1 give 0.8 and 0.88, hence no fall, whereas a flat first unit puts 1.0
  // on the curve.
  const Case cases[] = {
      {"no units", {}, 0.0, 0.0},
      {"never falls", {0.01, 0.0, 0.02}, 1.01 * 1.02 - 1.0, 0.0},
      // equity 1.1, 0.55, 0.66: the fall is measured from 1.1
      {"fall and partial recovery", {0.1, -0.5, 0.2}, 1.1 * 0.5 * 1.2 - 1.0, 0.55 / 1.1 - 1.0},
      {"first unit loses", {-0.2, 0.1}, 0.8 * 1.1 - 1.0, 0.0},
      // A flat first unit puts the peak at 1.0: the falls after it are measured from there.
      {"flat first unit, then a fall", {0.0, -0.1}, 0.9 - 1.0, 0.9 - 1.0},
      {"flat first unit, then two falls", {0.0, -0.1, -0.1}, 0.9 * 0.9 - 1.0, 0.9 * 0.9 - 1.0},
      {"flat units, then a fall and a recovery", {0.0, 0.0, -0.2, 0.1}, 0.8 * 1.1 - 1.0, 0.8 - 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EquitySummary s = equity_summary(c.returns);
    EXPECT_DOUBLE_EQ(s.net_return, c.net);
    EXPECT_DOUBLE_EQ(s.max_drawdown, c.max_dd);
    // The floor may only matter for a peak near zero. All peaks here are far above 1e-12, so the
    // result must be the same as without it.
    EXPECT_DOUBLE_EQ(equity_summary(c.returns, 1e-12).max_drawdown, c.max_dd);  // the account floor
    // The one-pass path of the core metrics, on units of one day.
    std::vector<Timestamp> times;
    // Steps of 60 nanoseconds keep every unit inside 1970-01-01.
    for (std::size_t i = 0; i < c.returns.size(); ++i) times.push_back(static_cast<Timestamp>(i) * 60);
    DailyReturns daily;
    // No trades and no active units are passed, since only the two equity figures are compared
    // here. `daily` is filled along the way.
    const CoreMetrics m = core_metrics(c.returns, times, {}, 0, daily);
    EXPECT_DOUBLE_EQ(m.net_return_pct, 100.0 * c.net);
    EXPECT_DOUBLE_EQ(m.max_drawdown_pct, 100.0 * c.max_dd);
  }
}

TEST(EquitySummary, NaNPropagatesAndTheAccountFloorGuardsAZeroPeak) {
  const std::vector<double> with_nan = {0.1, kNaN, 0.1};
  // A NaN stays in the running product from its unit onward and is reported, unlike in the Sharpe
  // ratio, which skips NaN days.
  EXPECT_TRUE(std::isnan(equity_summary(with_nan).net_return));
  EXPECT_TRUE(std::isnan(equity_summary(with_nan).max_drawdown));

  // A ruined account from the first bar: 0/0 without the floor, -100 % with it.
  const std::vector<double> ruined = {-1.0, 0.0};
  EXPECT_TRUE(std::isnan(equity_summary(ruined).max_drawdown));
  const EquitySummary floored = equity_summary(ruined, 1e-12);
  EXPECT_DOUBLE_EQ(floored.net_return, -1.0);
  // Equity is 0 and the peak is raised to 1e-12, so the fall is 0 / 1e-12 - 1 = -1.
  EXPECT_DOUBLE_EQ(floored.max_drawdown, -1.0);
}

TEST(Sharpe, SampleDeviationOfAllDaysAnnualisedWithSqrt252) {
  const std::vector<double> symmetric = {0.01, -0.01};
  ASSERT_TRUE(sharpe_daily_annualized(symmetric).has_value());
  // A zero mean over a non-zero deviation is a proper ratio of 0, not a missing one.
  EXPECT_EQ(*sharpe_daily_annualized(symmetric), 0.0);

  // mean 0.01, sample deviation 0.01 (values 0, 0.01, 0.02) -> sqrt(252)
  const std::vector<double> rising = {0.0, 0.01, 0.02};
  EXPECT_NEAR(*sharpe_daily_annualized(rising), std::sqrt(252.0), 1e-12);

  // weekend zeros count in the mean and the deviation
  const std::vector<double> friday_monday = {0.02, 0.0, 0.0, 0.02};
  const double mean = 0.01;
  // All four values lie 0.01 from the mean, so the squares sum to 4 x 0.0001, divided by n - 1 =
  // 3.
  const double sd = std::sqrt(4 * 0.0001 / 3.0);
  EXPECT_NEAR(*sharpe_daily_annualized(friday_monday), mean / sd * std::sqrt(252.0), 1e-9);

  const std::vector<double> one_day = {0.05};
  const std::vector<double> flat = {0.0, 0.0, 0.0};
  const std::vector<double> one_present = {0.01, kNaN};
  // No ratio exists with fewer than two usable days or with a deviation of zero. The third case
  // has two days, but only one is left once the NaN is skipped.
  EXPECT_FALSE(sharpe_daily_annualized(one_day).has_value());
  EXPECT_FALSE(sharpe_daily_annualized(flat).has_value());
  EXPECT_FALSE(sharpe_daily_annualized(one_present).has_value());

  // NaN days are skipped: same as {0, 0.01, 0.02}
  const std::vector<double> gap = {0.0, kNaN, 0.01, 0.02};
  EXPECT_NEAR(*sharpe_daily_annualized(gap), std::sqrt(252.0), 1e-12);
}

TEST(TradeMeasures, ProfitFactorAndWinRateFollowTheNoTradeOnlyWinsOnlyLossesRules) {
  struct Case {
    const char* name;
    std::vector<double> trades;
    // Empty when there is neither gain nor loss to divide, infinite with gains alone and 0 with
    // losses alone.
    std::optional<double> pf;
    double win_rate;
  };
  // In the mixed case the gain of 0.02 over the loss of 0.01 gives 2, and the zero trade still
  // counts for the win rate, one in three. With NaN it is 0.03 / 0.03 = 1 and one win in four.
  const Case cases[] = {
      {"no trades", {}, std::nullopt, 0.0},
      {"only wins", {0.01, 0.02}, kInf, 100.0},
      {"only losses", {-0.01, -0.02}, 0.0, 0.0},
      {"only zero trades", {0.0, 0.0}, std::nullopt, 0.0},
      {"mixed", {0.02, -0.01, 0.0}, 2.0, 100.0 / 3.0},
      // a NaN trade neither wins nor loses but counts in the denominator
      {"with NaN", {0.03, kNaN, -0.01, -0.02}, 1.0, 25.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pf = profit_factor(c.trades);
    // Ends the test on a mismatch, so the expected value is not read from an empty optional below.
    ASSERT_EQ(pf.has_value(), c.pf.has_value());
    if (pf) {
      EXPECT_DOUBLE_EQ(*pf, *c.pf);
    }
    EXPECT_DOUBLE_EQ(win_rate_pct(c.trades), c.win_rate);
  }
}

TEST(ActiveBars, ShareOfUnitsHoldingAPosition) {
  const std::vector<double> positions = {0.0, 1.0, -1.0, 0.0};
  // Long and short both count as active: 1 and -1 make two units, where a sum would cancel to 0.
  EXPECT_EQ(count_active(positions), 2u);
  const std::vector<std::uint8_t> flags = {1, 1, 1};
  EXPECT_EQ(count_active(flags), 3u);
  EXPECT_DOUBLE_EQ(active_bars_pct(2, 4), 50.0);
  EXPECT_DOUBLE_EQ(active_bars_pct(3, 3), 100.0);
  // No units gives 0 instead of the undefined 0 / 0.
  EXPECT_EQ(active_bars_pct(0, 0), 0.0);
  // 100 x (n / N), the share rounded first: each of these differs by an ulp from 100 n / N.
  struct Share {
    std::size_t active, units;
    double pct;
  };
  for (const Share& c : {Share{1, 3, 33.333333333333329}, Share{2, 3, 66.666666666666657},
                         Share{5, 6, 83.333333333333343}, Share{1, 7, 14.285714285714285},
                         Share{7, 9, 77.777777777777786}, Share{9, 11, 81.818181818181827}}) {
    // Exact comparison is needed: EXPECT_DOUBLE_EQ allows four ulps and would accept either order
    // of the multiplication and division.
    EXPECT_EQ(active_bars_pct(c.active, c.units), c.pct) << c.active << " of " << c.units;
  }
}

// ---- the metrics mapping -----------------------------------------------------------------

SimResult small_result() {
  SimResult r;
  // The bar model's worked example: opens 100, 101, 102, one long trade over bars 1..2.
  r.returns = {0.0, 1.0 / 101 - 0.01 / 101 - 0.001, -0.01 / 102};
  r.sizing_times = {make_timestamp(2024, 1, 2, 10), make_timestamp(2024, 1, 2, 11),
                    make_timestamp(2024, 1, 2, 12)};
  r.sizing_prices = {100.0, 101.0, 102.0};
  r.trades = {(1.0 - 0.01 - 0.01) / 101 - 0.002};
  r.trade_intervals = {{1, 2}};
  return r;
}

TEST(AttachCoreMetrics, WritesTheSevenKeysInOrderWithTheirTypes) {
  SimResult r = small_result();
  attach_core_metrics(r, 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.metrics.items()) keys.push_back(k);
  // The order can be checked because the metrics object keeps insertion order; sorted keys would
  // begin with active_bars_pct.
  EXPECT_EQ(keys, (std::vector<std::string>{"net_return_pct", "max_drawdown_pct", "sharpe_daily_annualized",
                                            "profit_factor", "trades", "win_rate_pct", "active_bars_pct"}));
  // The units compound to 1.008802 x 0.999902 - 1, about 0.0087031, shown in percent.
  EXPECT_NEAR(r.metrics["net_return_pct"].get<double>(), 0.87031, 1e-5);
  // Equity peaks on the middle bar and then loses 0.01 / 102, which in percent is 1 / 102.
  EXPECT_NEAR(r.metrics["max_drawdown_pct"].get<double>(), -1.0 / 102, 1e-9);  // the last bar
  EXPECT_TRUE(r.metrics["sharpe_daily_annualized"].is_null());  // one day only
  // The one trade is a gain of about 0.0077, so there is no loss to divide by.
  EXPECT_EQ(r.metrics["profit_factor"].get<double>(), kInf);
  EXPECT_TRUE(r.metrics["trades"].is_number_integer());
  EXPECT_EQ(r.metrics["trades"].get<std::int64_t>(), 1);
  EXPECT_TRUE(r.metrics["win_rate_pct"].is_number_float());
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 200.0 / 3.0);
  ASSERT_EQ(r.daily.size(), 1u);
  // The first unit returned 0 and contributes a factor of 1, so it is left out of the expected
  // product.
  EXPECT_DOUBLE_EQ(r.daily.values[0], (1 + r.returns[1]) * (1 + r.returns[2]) - 1.0);
}

TEST(AttachCoreMetrics, NoTradeWinRateIsTheIntegerZeroOnlyWhenAskedFor) {
  SimResult a;
  a.returns = {0.0, 0.0};
  a.sizing_times = {0, 60};
  // Copied before anything is attached, so the two results differ only in the option passed.
  SimResult b = a;
  attach_core_metrics(a, 0);
  attach_core_metrics(b, 0, NoTradeWinRate::Integer);
  // The strict comparison tells the real 0.0 from the integer 0; the two results differ in type
  // and not in value.
  EXPECT_TRUE(json::strictly_equal(a.metrics["win_rate_pct"], Json(0.0)));
  EXPECT_TRUE(json::strictly_equal(b.metrics["win_rate_pct"], Json(0)));
  EXPECT_TRUE(a.metrics["profit_factor"].is_null());
  EXPECT_TRUE(json::strictly_equal(a.metrics["net_return_pct"], Json(0.0)));
  EXPECT_TRUE(json::strictly_equal(a.metrics["max_drawdown_pct"], Json(0.0)));
}

TEST(WriteCoreMetrics, OverwritingKeepsEachKeyInItsPlace) {
  SimResult r = small_result();
  attach_core_metrics(r, 2);
  // A foreign key after the core ones: if overwriting removed and re-added a key, that key would
  // end up behind this one.
  r.metrics["exit_logic"] = "x";
  CoreMetrics account;
  account.net_return_pct = 5.0;
  account.trades = 3;
  account.win_rate_pct = 50.0;
  account.active_bars_pct = 99.0;  // not written: the one-unit share stays
  write_core_metrics(r.metrics, account, NoTradeWinRate::Real, /*with_active=*/false);
  r.metrics["position_sizing"] = "p";
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.metrics.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"net_return_pct", "max_drawdown_pct", "sharpe_daily_annualized",
                                            "profit_factor", "trades", "win_rate_pct", "active_bars_pct",
                                            "exit_logic", "position_sizing"}));
  EXPECT_EQ(r.metrics["net_return_pct"].get<double>(), 5.0);
  // Still 2 of 3 units from the first call, not the 99 held by `account`.
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 200.0 / 3.0);
}

// ---- quality measures --------------------------------------------------------------------

TEST(EquityStability, NeedsTenFiniteReturnsAndAStraightCurveScoresOne) {
  std::vector<double> rising;
  std::vector<double> falling;
  // Each return is the ratio of neighbouring points on a straight line less 1, so compounding them
  // gives the line back.
  for (int i = 0; i < 20; ++i) {
    // E[i] = 1 + 0.01 (i + 1) and E[i] = 1 - 0.01 (i + 1)
    rising.push_back((1.0 + 0.01 * (i + 1)) / (1.0 + 0.01 * i) - 1.0);
    falling.push_back((1.0 - 0.01 * (i + 1)) / (1.0 - 0.01 * i) - 1.0);
  }
  EXPECT_NEAR(gp_equity_stability_r2(rising), 1.0, 1e-12);
  // The correlation is squared, so a steady fall scores as high as a steady rise.
  EXPECT_NEAR(gp_equity_stability_r2(falling), 1.0, 1e-12);
  // Not clipped to 1: on these straight lines rounding carries the correlation past it.
  for (auto [n, step] : {std::pair{10, -0.01}, std::pair{14, 0.001}, std::pair{19, 0.01}}) {
    std::vector<double> line;
    for (int i = 0; i < n; ++i) line.push_back((1.0 + step * (i + 1)) / (1.0 + step * i) - 1.0);
    // The excess over 1 is pure rounding, so a change in the order of the sums can fail this check
    // even where the measure stays mathematically the same.
    EXPECT_GT(gp_equity_stability_r2(line), 1.0) << n << " returns, step " << step;
  }

  // Eleven entries, of which NaN and infinity do not count, leaving nine: one short of the ten
  // required.
  const std::vector<double> nine = {0.01, 0.02, -0.01, 0.03, 0.0, 0.01, kNaN, kInf, 0.02, -0.02, 0.01};
  EXPECT_EQ(gp_equity_stability_r2(nine), 0.0);
  EXPECT_EQ(gp_equity_stability_r2({}), 0.0);
  // A flat curve has no variance to explain and scores 0 instead of 0 / 0.
  EXPECT_EQ(gp_equity_stability_r2(std::vector<double>(50, 0.0)), 0.0);
}

TEST(EquityStability, NonFiniteReturnsAreRemovedAndTheRestCompoundAsAdjacent) {
  const std::vector<double> clean = {0.01, -0.02, 0.03, 0.0, 0.01, 0.02, -0.01, 0.04, 0.0, 0.01};
  std::vector<double> dirty = clean;
  dirty.insert(dirty.begin() + 3, kNaN);
  // The position refers to the vector already lengthened by the NaN, so this lands before the
  // seventh clean value.
  dirty.insert(dirty.begin() + 7, -kInf);
  dirty.push_back(kInf);
  // Once filtered, both calls work on the same ten numbers in the same order, so even the last bit
  // must agree.
  EXPECT_EQ(gp_equity_stability_r2(dirty), gp_equity_stability_r2(clean));

  // R^2 of E against 0..9 computed directly from its definition.
  std::vector<double> e;
  double eq = 1.0;
  for (double r : clean) e.push_back(eq *= 1.0 + r);
  // 4.5 is the mean of the positions 0 to 9.
  double me = 0, mx = 4.5;
  for (double v : e) me += v / 10.0;
  double sxy = 0, sxx = 0, syy = 0;
  for (int i = 0; i < 10; ++i) {
    sxy += (i - mx) * (e[i] - me);
    sxx += (i - mx) * (i - mx);
    syy += (e[i] - me) * (e[i] - me);
  }
  EXPECT_NEAR(gp_equity_stability_r2(clean), sxy * sxy / (sxx * syy), 1e-12);
}

TEST(Sqn, SqrtCountTimesMeanOverSampleDeviation) {
  struct Case {
    const char* name;
    std::vector<double> trades;
    double expected;
  };
  // For the winners the mean is 0.02 and the sample deviation 0.02 / sqrt(2), so sqrt(2) x mean /
  // deviation = 2. Fewer than two trades or equal trades leave no deviation to divide by and score
  // 0.
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"one trade", {0.05}, 0.0},
      {"two equal trades", {0.02, 0.02}, 0.0},
      {"winners", {0.01, 0.03}, 2.0},
      {"losers", {-0.01, -0.03}, -2.0},
      {"non-finite removed", {0.01, kNaN, 0.03, kInf}, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(gp_sqn(c.trades), c.expected, 1e-12);
  }
}

}  // namespace
}  // namespace torvik::metrics

#include "engine/metrics/fill_cost.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

namespace torvik::metrics {
namespace {

TEST(FillCost, HalfSpreadAndSlippagePerPricePlusCommission) {
  SearchConfig cfg;
  cfg.slippage_points = 1.0;
  cfg.commission_bps = 10.0;
  cfg.spread_multiplier = 2.0;
  // One point of slippage is 0.01 of price, taken relative to 101, and 10 basis points add 0.001.
  // The multiplier of 2 changes nothing here, as it scales the spread and not the slippage.
  EXPECT_DOUBLE_EQ(fill_cost(0.0, 0.01, cfg, 101.0), 0.01 / 101 + 0.001);
  EXPECT_DOUBLE_EQ(fill_cost(kNaN, 0.01, cfg, 101.0), 0.01 / 101 + 0.001);  // missing spread is 0
  // 20 points of spread: 20 x 0.01 x 0.5 x 2 = 0.2 of price
  EXPECT_DOUBLE_EQ(fill_cost(20.0, 0.01, cfg, 100.0), (0.2 + 0.01) / 100 + 0.001);

  DatasetInfo info{};
  info.inferred_point_size = 0.01;
  // Checked before a point size is configured: the one inferred from the data applies until then,
  // and the configured 0.1 overrides it afterwards.
  EXPECT_EQ(point_in_use(cfg, info), 0.01);
  cfg.point_size = 0.1;
  EXPECT_EQ(point_in_use(cfg, info), 0.1);
}

}  // namespace
}  // namespace torvik::metrics
