// Comparing a computed series with the expected one, row by row.
#pragma once

#include "engine/series/series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace torvik::testing {

// Same length, NaN in the same rows, and the other values within `tolerance` (0: bit-equal).
inline void expect_series(const series::Series& actual, const series::Series& expected, double tolerance = 0.0) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << actual[i];
    } else if (tolerance == 0.0) {
      EXPECT_EQ(actual[i], expected[i]);
    } else {
      EXPECT_NEAR(actual[i], expected[i], tolerance);
    }
  }
}

}  // namespace torvik::testing
