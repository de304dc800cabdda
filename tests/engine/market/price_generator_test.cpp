// The price generator of the test support library, checked through the loader it feeds.
#include "engine/market/bar_loader.hpp"
#include "engine/market/resample.hpp"
#include "engine/series/time.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace torvik::market {
namespace {

using testing::PriceFileLayout;
using testing::PriceGeneratorOptions;

// Whole file texts are compared: two separate calls with equal options must agree in every byte,
// while a seed one higher must change something.
TEST(PriceGenerator, SameSeedSameFile) {
  const PriceGeneratorOptions a{.rows = 2000};
  PriceGeneratorOptions b = a;
  b.seed = a.seed + 1;
  EXPECT_EQ(price_file_text(a, PriceFileLayout::PlainCsv), price_file_text(a, PriceFileLayout::PlainCsv));
  EXPECT_NE(price_file_text(a, PriceFileLayout::PlainCsv), price_file_text(b, PriceFileLayout::PlainCsv));
}

TEST(PriceGenerator, BarsFollowTheTradingWeek) {
  // Two weeks from Tuesday 2024-01-02, some quiet minutes left out.
  const BarTable bars = testing::generate_minute_bars({.rows = 12'000, .missing_minute_rate = 0.01});
  ASSERT_EQ(bars.size(), 12'000u);
  EXPECT_EQ(bars.datetime.front(), series::make_timestamp(2024, 1, 2, 1, 0));
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(series::weekday(bars.datetime[i]), 5);
    // Hour 0 is closed, which leaves 23 x 60 = 1380 minutes a day.
    ASSERT_GE(series::hour_of(bars.datetime[i]), 1);
    ASSERT_GE(bars.high[i], std::max({bars.open[i], bars.low[i], bars.close[i]}));
    ASSERT_LE(bars.low[i], std::min({bars.open[i], bars.high[i], bars.close[i]}));
    ASSERT_GT((*bars.spread)[i], 0.0);
    ASSERT_GE((*bars.volume)[i], 1.0);
    // Row 0 has no predecessor. The strict comparison also rules out two bars with the same time.
    if (i > 0) {
      ASSERT_LT(bars.datetime[i - 1], bars.datetime[i]);
    }
  }
  // 1380 open minutes a day; about 1 % of them are left out.
  const auto days = (bars.datetime.back() - bars.datetime.front()) / series::kNanosPerDay;
  // 12,000 / (1380 x 0.99) is about 8.8 trading days, so from Tuesday the last bar falls near
  // Friday 2024-01-12, ten days on. The bounds leave room around that.
  EXPECT_GE(days, 9);
  EXPECT_LE(days, 12);
}

TEST(PriceGenerator, BothLayoutsLoadAsTheBarsInMemory) {
  testing::TempDir dir;
  const PriceGeneratorOptions options{.rows = 5000};
  // Built from the same options as each file below, so the exact comparisons hold only if the
  // prices survive being written as text and read back.
  const BarTable expected = testing::generate_minute_bars(options);
  for (auto layout : {PriceFileLayout::PlainCsv, PriceFileLayout::Mt5Export}) {
    SCOPED_TRACE(layout == PriceFileLayout::PlainCsv ? "plain" : "mt5");
    auto path = testing::write_price_file(dir.path() / "XAUUSD_M1.csv", options, layout);
    auto [bars, info] = load_csv(path);
    EXPECT_EQ(bars.datetime, expected.datetime);
    EXPECT_EQ(bars.open, expected.open);
    EXPECT_EQ(bars.high, expected.high);
    EXPECT_EQ(bars.low, expected.low);
    EXPECT_EQ(bars.close, expected.close);
    EXPECT_EQ(bars.volume, expected.volume);
    EXPECT_EQ(bars.spread, expected.spread);
    EXPECT_EQ(info.invalid_rows_removed, 0);
    EXPECT_DOUBLE_EQ(info.inferred_point_size, 0.01);
    EXPECT_EQ(info.median_gap_seconds, std::optional<double>(60.0));
    if (layout == PriceFileLayout::PlainCsv) {
      EXPECT_EQ(bars.column_order, expected.column_order);
    } else {
      EXPECT_EQ(info.volume_type, "tick volume");
    }
  }
  // Hours 01..23 of each trading day are complete.
  EXPECT_EQ(resample_ohlc(testing::generate_minute_bars({.rows = 400 * 60}), "H1").size(), 400u);
}

}  // namespace
}  // namespace torvik::market
