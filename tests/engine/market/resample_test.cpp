#include "engine/market/resample.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"
#include "tests/engine/market/market_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvik::market {
namespace {

using fixtures::minute;
using fixtures::minute_table;
using series::kNaN;

std::string resample_error(const BarTable& t, std::string_view tf) {
  try {
    resample_ohlc(t, tf);
  } catch (const DataValidationError& e) {
    return e.what();
  }
  return "(no DataValidationError)";
}

// Removes row `row` from every column of the table.
void erase_row(BarTable& t, std::size_t row) {
  auto at = [&](auto& v) { v.erase(v.begin() + static_cast<std::ptrdiff_t>(row)); };
  at(t.datetime);
  at(t.open);
  at(t.high);
  at(t.low);
  at(t.close);
  if (t.volume) at(*t.volume);
  if (t.spread) at(*t.spread);
}

TEST(ResampleOhlc, TimeframeCodeIsCheckedFirst) {
  const BarTable empty;
  for (const char* code : {"h1", "D1", "", "M2", "m5", "H1 "}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(resample_error(empty, code), "Strategy timeframe must be M1, M5, M15, M30, H1 or H4");
  }
}

TEST(ResampleOhlc, M1IsACopyOfEveryRowAndColumn) {
  BarTable t = minute_table(10);
  series::Column note;
  note.name = "tick_volume";
  note.kind = series::ColumnKind::Integer;
  note.integers.assign(10, 5);
  t.extra.push_back(note);
  t.column_order.push_back("tick_volume");
  t.column_order.erase(std::find(t.column_order.begin(), t.column_order.end(), "low"));  // "lacks low"

  const BarTable copy = resample_ohlc(t, "M1");
  EXPECT_EQ(copy.datetime, t.datetime);
  EXPECT_EQ(copy.close, t.close);
  EXPECT_EQ(copy.column_order, t.column_order);
  ASSERT_EQ(copy.extra.size(), 1u);
  EXPECT_EQ(copy.extra[0].integers, note.integers);
  // The same table lacks low for every other timeframe; that is checked before the bar count.
  EXPECT_EQ(resample_error(t, "M5"), "M1 aggregation requires timestamp and OHLC fields");
}

TEST(ResampleOhlc, ColumnsMustCoverTheRows) {
  BarTable t = minute_table(1500);
  t.close.clear();
  EXPECT_EQ(resample_error(t, "M5"), "M1 aggregation requires timestamp and OHLC fields");
}

TEST(ResampleOhlc, CompleteBucketsOnlyAndTheBarCountMessage) {
  BarTable t = minute_table(1500);  // 25 hours from midnight
  const BarTable m5 = resample_ohlc(t, "M5");
  ASSERT_EQ(m5.size(), 300u);
  EXPECT_EQ(m5.datetime[1], minute(5));
  EXPECT_EQ(m5.datetime.back(), minute(1495));

  erase_row(t, 703);  // the bucket from minute 700 loses a row and goes whole
  EXPECT_EQ(resample_error(t, "M5"), "M1 history produces only 299 valid M5 bars; at least 300 are required");
  EXPECT_EQ(resample_error(t, "H1"), "M1 history produces only 24 valid H1 bars; at least 300 are required");
}

TEST(ResampleOhlc, HourBarFromItsSixtyMinutes) {
  // 300 complete hours from 10:00, then each H1 bar from the minutes [t, t + 60).
  BarTable t = minute_table(300 * 60, 600);
  (*t.volume)[5] = 4.0;
  const BarTable h1 = resample_ohlc(t, "H1");
  ASSERT_EQ(h1.size(), 300u);
  EXPECT_EQ(h1.datetime[0], minute(600));
  EXPECT_EQ(h1.datetime[1], minute(660));
  EXPECT_DOUBLE_EQ(h1.open[0], 1000.0);   // the 10:00 row
  EXPECT_DOUBLE_EQ(h1.close[0], 1060.0);  // the 10:59 row: 1000 + 59 + 1
  EXPECT_DOUBLE_EQ(h1.high[0], 1061.0);
  EXPECT_DOUBLE_EQ(h1.low[0], 999.0);
  EXPECT_DOUBLE_EQ(h1.open[1], 1060.0);  // 11:00 opens the next bar
  ASSERT_TRUE(h1.volume && h1.spread);
  EXPECT_DOUBLE_EQ((*h1.volume)[0], 63.0);  // 59 ones and a four
  EXPECT_DOUBLE_EQ((*h1.spread)[0], 59.0);  // the last row's spread
  EXPECT_EQ(h1.column_order, (std::vector<std::string>{"datetime", "open", "high", "low", "close", "volume", "spread"}));
}

TEST(ResampleOhlc, GridAnchoredAtMidnight) {
  // Data from 10:03: the 10:00 bucket has two rows only, so the first M5 bar is 10:05.
  const BarTable m5 = resample_ohlc(minute_table(1505, 603), "M5");
  EXPECT_EQ(m5.datetime[0], minute(605));
  EXPECT_DOUBLE_EQ(m5.open[0], 1002.0);
  // H4 buckets start at 00:00, 04:00, ... : data from 01:00 first fills the 04:00 bucket.
  const BarTable h4 = resample_ohlc(minute_table(301 * 240, 60), "H4");
  EXPECT_EQ(h4.datetime[0], minute(240));
  EXPECT_EQ(h4.datetime[1], minute(480));
  EXPECT_EQ(h4.size(), 300u);
}

TEST(ResampleOhlc, OnlyTheBarColumnsReachOtherTimeframes) {
  BarTable t = minute_table(1500, 0, false, false);
  series::Column extra;
  extra.name = "tick_volume";
  extra.kind = series::ColumnKind::Real;
  extra.reals.assign(1500, 1.0);
  t.extra.push_back(extra);
  t.column_order.push_back("tick_volume");
  const BarTable m5 = resample_ohlc(t, "M5");
  EXPECT_EQ(m5.column_order, (std::vector<std::string>{"datetime", "open", "high", "low", "close"}));
  EXPECT_FALSE(m5.volume.has_value());
  EXPECT_FALSE(m5.spread.has_value());
  EXPECT_TRUE(m5.extra.empty());
}

TEST(ResampleOhlc, MissingValuesInsideABucket) {
  BarTable t = minute_table(1505);  // 301 M5 buckets
  // Bucket 0: first open missing, volumes and spreads all missing.
  t.open[0] = kNaN;
  for (std::size_t i = 0; i < 5; ++i) (*t.volume)[i] = (*t.spread)[i] = kNaN;
  // Bucket 1: the last spread missing, so the one before it is the bucket's.
  (*t.spread)[9] = kNaN;
  // Bucket 2: every close missing: the bar is dropped.
  for (std::size_t i = 10; i < 15; ++i) t.close[i] = kNaN;
  const BarTable m5 = resample_ohlc(t, "M5");
  ASSERT_EQ(m5.size(), 300u);
  EXPECT_DOUBLE_EQ(m5.open[0], 1001.0);
  EXPECT_DOUBLE_EQ((*m5.volume)[0], 0.0);
  EXPECT_TRUE(std::isnan((*m5.spread)[0]));
  EXPECT_DOUBLE_EQ((*m5.spread)[1], 8.0);
  EXPECT_EQ(m5.datetime[2], minute(15));
}

TEST(ResampleOhlc, ABucketWithTooManyRowsIsDropped) {
  // Two rows for minute 0, then one per minute up to 1504: the first bucket has six rows.
  BarTable t = minute_table(1506);
  for (std::size_t i = 1; i < t.size(); ++i) t.datetime[i] = minute(static_cast<std::int64_t>(i) - 1);
  const BarTable m5 = resample_ohlc(t, "M5");
  ASSERT_EQ(m5.size(), 300u);
  EXPECT_EQ(m5.datetime[0], minute(5));
}

TEST(ResampleOhlc, RowsOutOfOrderAreBucketedByTime) {
  BarTable t = minute_table(1500);
  std::swap(t.datetime[0], t.datetime[1499]);  // the rows of minutes 0 and 1499 trade places
  std::swap(t.open[0], t.open[1499]);
  const BarTable m5 = resample_ohlc(t, "M5");
  ASSERT_EQ(m5.size(), 300u);
  EXPECT_DOUBLE_EQ(m5.open[0], 1000.0);
  EXPECT_DOUBLE_EQ(m5.open[299], 2495.0);  // the row of minute 1495
}


// Bars at the end of the 64-bit clock: the bucket end would overflow and the loop stop
// advancing. Such rows join no bucket, like missing times, and the call returns.
TEST(ResampleOhlc, BarsAtTheEndsOfTheClockJoinNoBucket) {
  BarTable t = minute_table(2);
  t.datetime = {series::make_timestamp(2262, 4, 11, 23, 30), std::numeric_limits<series::Timestamp>::max()};
  EXPECT_EQ(resample_error(t, "H1"), "M1 history produces only 0 valid H1 bars; at least 300 are required");
  t.datetime = {std::numeric_limits<series::Timestamp>::min() + 1, series::make_timestamp(1677, 9, 22)};
  EXPECT_EQ(resample_error(t, "H4"), "M1 history produces only 0 valid H4 bars; at least 300 are required");
  // Readable rows beside them still form their bars.
  BarTable mixed = minute_table(300 * 5 + 1);
  mixed.datetime.back() = std::numeric_limits<series::Timestamp>::max();
  EXPECT_EQ(resample_ohlc(mixed, "M5").size(), 300u);
}
}  // namespace
}  // namespace torvik::market
