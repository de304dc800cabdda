/*
 * Checks the basic statistics and row operations on small series with known results. Missing
 * values are skipped by percentile and median, while shift and the differences produce them where
 * a row has no partner.
 */
#include "engine/series/series.hpp"

#include <gtest/gtest.h>

namespace torvik::series {
namespace {

TEST(Percentile, LinearInterpolationBetweenSortedValues) {
  // 100 values: eleven 3s and eighty-nine 2s -> position 89.1 lies among the 3s.
  Series counts(89, 2.0);
  counts.insert(counts.end(), 11, 3.0);
  EXPECT_EQ(percentile(counts, 90), 3.0);
  Series ten(90, 2.0);
  // Sorted index 89 is the last 2 and index 90 the first 3, so position 89.1 gives 2 + 0.1 * 1.
  ten.insert(ten.end(), 10, 3.0);
  // Position 0.9 * 99 is 89.10000000000001 in doubles; the cut to an integer still gives 2.
  EXPECT_NEAR(percentile(ten, 90), 2.1, 1e-12);
  EXPECT_EQ(std::trunc(percentile(ten, 90)), 2.0);
  EXPECT_EQ(percentile(Series{1.0, kNaN, 2.0}, 50), 1.5);
  EXPECT_TRUE(std::isnan(percentile(Series{kNaN}, 50)));
}

TEST(Median, SkipsMissing) {
  EXPECT_EQ(median(Series{3.0, 1.0, kNaN, 2.0}), 2.0);
  EXPECT_EQ(median(Series{4.0, 1.0}), 2.5);
  EXPECT_TRUE(std::isnan(median(Series{})));
}

TEST(ShiftAndDiff, MissingAtTheEdges) {
  Series x{1.0, 2.0, 4.0};
  Series s = shift(x, 1);
  EXPECT_TRUE(std::isnan(s[0]));
  EXPECT_EQ(s[2], 2.0);
  Series back = shift(x, -1);
  EXPECT_EQ(back[0], 2.0);
  EXPECT_TRUE(std::isnan(back[2]));
  Series d = diff(x);
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_EQ(d[2], 2.0);
  Series secs = diff_seconds(Times{0, 60 * kNanosPerSecond, kNaT});
  EXPECT_EQ(secs[1], 60.0);
  EXPECT_TRUE(std::isnan(secs[2]));
}

TEST(StableOrder, EqualKeysKeepTheirOrder) {
  Times keys{5, 1, 5, 0};
  // The smallest key, 0, sits at index 3; the two 5s keep the order 0, 2.
  EXPECT_EQ(stable_order(keys), (std::vector<std::size_t>{3, 1, 0, 2}));
}

}  // namespace
}  // namespace torvik::series
