// The measures over the held steps against the whole-array procedures on the same series: when
// a held walk gives a value it is the whole-array value bit for bit, and on ordinary series it
// does give one. The series are random with their returns 0.0 outside the spans, and carry now
// and then what the walk must notice or survive: NaN and infinite returns, a return of -1 or
// below (equity at zero or negative), returns that overflow the equity, a missing, repeated or
// falling time, and gaps of days between the steps.
#include "engine/metrics/sim_result.hpp"
#include "engine/series/series.hpp"
#include "engine/simulation/held_measures.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace torvik::simulation {
namespace {

using metrics::CoreMetrics;
using metrics::TradeInterval;
using series::Timestamp;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Series {
  std::vector<double> returns;
  std::vector<Timestamp> times;
  std::vector<TradeInterval> spans;
  std::vector<double> trades;
  bool odd = false;  // carries one of the values or times the walk must notice
};

Series random_series(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  Series s;
  const std::size_t n = 1 + below(300);
  Timestamp t = (19000 + static_cast<Timestamp>(below(400))) * series::kNanosPerDay +
                static_cast<Timestamp>(below(1440)) * series::kNanosPerMinute;
  if (uniform() < 0.05) t = -t;  // before 1970: the day numbers are floored
  for (std::size_t i = 0; i < n; ++i) {
    s.times.push_back(t);
    const double jump = uniform();
    t += jump < 0.02 ? static_cast<Timestamp>(1 + below(5)) * series::kNanosPerDay
                     : (jump < 0.2 ? static_cast<Timestamp>(1 + below(600)) : 1) * series::kNanosPerMinute;
  }
  s.returns.assign(n, 0.0);
  // Ascending spans, some sharing an end step with the one before (a reversal).
  std::size_t at = below(4);
  while (at < n) {
    const std::size_t entry = !s.spans.empty() && uniform() < 0.2 ? static_cast<std::size_t>(s.spans.back().exit) : at;
    const std::size_t exit = std::min(n - 1, entry + below(40));
    s.spans.push_back({static_cast<std::int64_t>(entry), static_cast<std::int64_t>(exit)});
    for (std::size_t i = entry; i <= exit; ++i) {
      const double pick = uniform();
      s.returns[i] = pick < 0.25 ? (uniform() < 0.5 ? 0.0 : -0.0) : (uniform() - 0.5) * 0.02;
    }
    s.trades.push_back((uniform() - 0.5) * 0.05);
    at = exit + 1 + below(30);
  }
  if (s.spans.empty()) return s;
  // Now and then one odd value or time.
  const std::size_t span = below(s.spans.size());
  const auto inside = static_cast<std::size_t>(
      s.spans[span].entry + static_cast<std::int64_t>(below(static_cast<std::size_t>(s.spans[span].exit - s.spans[span].entry + 1))));
  const double drawn = uniform();
  s.odd = drawn < 0.45;
  if (drawn < 0.05) {
    s.returns[inside] = kNaN;
  } else if (drawn < 0.1) {
    s.returns[inside] = uniform() < 0.5 ? kInf : -kInf;
  } else if (drawn < 0.15) {
    s.returns[inside] = -1.0;  // the equity reaches zero and stays there
  } else if (drawn < 0.2) {
    s.returns[inside] = -1.0 - uniform() * 2.0;  // negative equity, positive again after another
  } else if (drawn < 0.25) {
    s.returns[inside] = 1e300;
    if (static_cast<std::int64_t>(inside) < s.spans[span].exit) s.returns[inside + 1] = 1e300;  // overflows
  } else if (drawn < 0.3) {
    s.times[inside] = series::kNaT;
  } else if (drawn < 0.35) {
    if (inside > 0) s.times[inside] = s.times[inside - 1] - series::kNanosPerMinute;  // falls back
  } else if (drawn < 0.4) {
    s.times[inside] = s.times.back() + series::kNanosPerDay;  // past the last time
  } else if (drawn < 0.45) {
    for (std::size_t i = inside; i < n; ++i) s.returns[i] = 0.0;  // a tail of zeros and a big loss
    s.returns[inside] = -0.999999;
  }
  return s;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
std::optional<std::uint64_t> bits(const std::optional<double>& v) {
  return v ? std::optional<std::uint64_t>(bits(*v)) : std::nullopt;
}

void expect_same(const CoreMetrics& held, const CoreMetrics& whole) {
  EXPECT_EQ(bits(held.net_return_pct), bits(whole.net_return_pct));
  EXPECT_EQ(bits(held.max_drawdown_pct), bits(whole.max_drawdown_pct));
  EXPECT_EQ(bits(held.sharpe_daily_annualized), bits(whole.sharpe_daily_annualized));
  EXPECT_EQ(bits(held.profit_factor), bits(whole.profit_factor));
  EXPECT_EQ(held.trades, whole.trades);
  EXPECT_EQ(bits(held.win_rate_pct), bits(whole.win_rate_pct));
  EXPECT_EQ(bits(held.active_bars_pct), bits(whole.active_bars_pct));
}

void expect_same(const metrics::DailyReturns& held, const metrics::DailyReturns& whole) {
  EXPECT_EQ(held.first_day, whole.first_day);
  ASSERT_EQ(held.values.size(), whole.values.size());
  for (std::size_t k = 0; k < held.values.size(); ++k) EXPECT_EQ(bits(held.values[k]), bits(whole.values[k])) << k;
}

TEST(HeldMeasures, EqualTheWholeArrayMeasuresWheneverTheyGiveAValue) {
  struct Counts {
    int taken = 0;       // ordinary series, all of which must take the shortcut
    int odd_taken = 0;   // odd series the shortcut still measured
    int odd_refused = 0;
  } counts;
  metrics::DailyReturns held_daily;  // reused: nothing of an earlier series may survive in it
  for (std::uint64_t seed = 1; seed <= 4000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Series s = random_series(seed);
    const HeldSteps held{s.spans};
    const std::size_t active = s.returns.size() / 3;
    ASSERT_TRUE(zero_outside(s.returns, held));

    for (const double floor : {metrics::kNoPeakFloor, 1e-12}) {
      SCOPED_TRACE(floor);
      metrics::DailyReturns whole_daily;
      const CoreMetrics whole = metrics::core_metrics(s.returns, s.times, s.trades, active, whole_daily, floor);
      const std::optional<CoreMetrics> core = held_core_metrics(s.returns, s.times, s.trades, active, held, held_daily, floor);
      if (!s.odd) {
        EXPECT_TRUE(core.has_value());
      }
      if (core) {
        expect_same(*core, whole);
        expect_same(held_daily, whole_daily);
      }
    }

    metrics::DailyReturns whole_daily;
    const CoreMetrics whole = metrics::core_metrics(s.returns, s.times, s.trades, active, whole_daily);
    const double whole_r2 = metrics::gp_equity_stability_r2(s.returns);
    const std::optional<HeldMeasures> both = held_core_and_stability(s.returns, s.times, s.trades, active, held, held_daily);
    const std::optional<double> r2 = held_stability_r2(s.returns, held);
    if (!s.odd) {
      EXPECT_TRUE(both.has_value());
      EXPECT_TRUE(r2.has_value());
    }
    if (both) {
      expect_same(both->core, whole);
      expect_same(held_daily, whole_daily);
      EXPECT_EQ(bits(both->stability_r2), bits(whole_r2));
    }
    if (r2) {
      EXPECT_EQ(bits(*r2), bits(whole_r2));
    }
    if (::testing::Test::HasFailure()) return;  // one failing seed is enough to read
    if (!s.odd) {
      ++counts.taken;
    } else if (both) {
      ++counts.odd_taken;
    } else {
      ++counts.odd_refused;
    }
  }
  // The cases reach what they are meant to reach: odd series both measured and refused.
  EXPECT_GT(counts.taken, 2000);
  EXPECT_GT(counts.odd_taken, 300);
  EXPECT_GT(counts.odd_refused, 300);
}

TEST(HeldMeasures, OverTradesWritesWhatTheWholeArrayPassWrites) {
  for (std::uint64_t seed = 1; seed <= 500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Series s = random_series(seed);
    metrics::SimResult over_trades;
    over_trades.returns = s.returns;
    over_trades.sizing_times = s.times;
    over_trades.trades = s.trades;
    over_trades.trade_intervals = s.spans;
    metrics::SimResult whole = over_trades;
    attach_core_metrics_over_trades(over_trades, 7);
    metrics::attach_core_metrics(whole, 7);
    EXPECT_EQ(json::dumps(over_trades.metrics), json::dumps(whole.metrics));
    expect_same(over_trades.daily, whole.daily);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace torvik::simulation
