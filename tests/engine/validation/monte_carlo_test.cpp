/*
 * Checks the Monte Carlo report and the helpers behind it in two ways: against stored reference
 * vectors, and against rules that need no reference, such as refused input, the stress formula and
 * repeatability by seed. The vectors come from the shared JSON fixture, pass through reals and are
 * compared exactly, without a tolerance. A change in summation order or in the sequence of random
 * draws can therefore fail a test even when the results look nearly the same.
 */
#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"
#include "engine/validation/monte_carlo.hpp"
#include "tests/engine/validation/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace torvik::validation {
namespace {

using json::Json;

// Seed and iterations have the same type and stand side by side, so swapping them compiles without
// a warning.
SearchConfig mc_settings(std::int64_t seed, std::int64_t iterations, double slippage_points) {
  SearchConfig cfg;
  cfg.mc_seed = seed;
  cfg.mc_iterations = iterations;
  cfg.mc_extra_slippage_points = slippage_points;
  return cfg;
}

// A null in the fixture stands for NaN, which JSON cannot hold. NaN never equals itself, so a list
// with nulls can serve as input but not as the expected side of an equality check.
std::vector<double> reals(const Json& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>());
  return out;
}

// Whole reports against the reference computed on the whole index matrix: every number to the
// last bit, integers staying integers, keys in order. The cases cover five to two hundred
// trades, iteration counts that do and do not fill the last block of rows, a constant trade
// list (the widened histogram) and paths that all lose.
TEST(MonteCarlo, ReportsMatchTheReferenceBitForBit) {
  for (const auto& c : testing::monte_carlo_vectors()["reports"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const SearchConfig cfg = mc_settings(c["seed"].get<std::int64_t>(), c["iterations"].get<std::int64_t>(),
                                         c["slippage_points"].get<double>());
    const Json report = monte_carlo(reals(c["trades"]), cfg, c["reference_price"].get<double>(),
                                    c["point_size"].get<double>());
    EXPECT_TRUE(json::strictly_equal(report, c["report"]))
        << "got      " << json::dumps(report) << "\nexpected " << json::dumps(c["report"]);
  }
}

// Both helpers are called directly, so a mismatch here points to the statistics and not to the
// drawing of paths.
TEST(MonteCarlo, PercentilesAndHistogramsMatchTheReference) {
  const Json& vectors = testing::monte_carlo_vectors();
  for (const auto& c : vectors["percentiles"]) {
    SCOPED_TRACE("values " + std::to_string(c["values"].size()));
    EXPECT_TRUE(json::strictly_equal(pct(reals(c["values"])), c["pct"])) << json::dumps(pct(reals(c["values"])));
  }
  for (const auto& c : vectors["histograms"]) {
    // The values can be a long list; the first 80 characters are enough to identify the case.
    SCOPED_TRACE(json::dumps(c["values"]).substr(0, 80));
    const Histogram h = histogram(reals(c["values"]));
    EXPECT_EQ(h.edges, reals(c["edges"]));
    EXPECT_EQ(Json(h.counts), c["counts"]);
  }
  // An infinite value leaves no finite range to divide into bins, and an empty list has no
  // percentile, so both calls throw instead of returning a placeholder.
  EXPECT_THROW(histogram(std::vector<double>{1.0, std::numeric_limits<double>::infinity()}), InvalidValueError);
  EXPECT_THROW(pct({}), InvalidValueError);
}

// The pairwise float sum, not a running sum, with missing closes left out of the count.
TEST(MonteCarlo, MeanCloseMatchesTheReferenceSum) {
  const Json& c = testing::monte_carlo_vectors()["mean_close"];
  EXPECT_EQ(mean_close(reals(c["close"])), c["mean"].get<double>());
  // With no usable close the count is zero and the answer is NaN, not 0 and not an error.
  // stress_fraction turns a NaN price into zero stress, while a price of 0 would give an enormous
  // one.
  EXPECT_TRUE(std::isnan(mean_close(std::vector<double>{std::nan(""), std::nan("")})));
  EXPECT_TRUE(std::isnan(mean_close({})));
}

// Bad trade data is reported in a short form with a reason, not thrown, and the seed and
// iterations are still echoed.
TEST(MonteCarlo, UnavailableFormNamesTheReasonAndEchoesTheSettings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> trades;
    const char* reason;
  };
  // The last case overflows whatever the seed, since every draw is the same trade. A return of 1.0
  // less a stress of 0.000025 almost doubles the equity, and a double overflows near 2 to the
  // power 1024, long before 2000 trades.
  const Case cases[] = {
      {{}, "Only 0 OOS trades; at least 5 required"},
      {{0.01, -0.02, 0.03, 0.0}, "Only 4 OOS trades; at least 5 required"},
      // The trade-count rule comes first.
      {{0.01, nan, 0.03}, "Only 3 OOS trades; at least 5 required"},
      {{0.01, -0.02, nan, 0.03, 0.0}, "Non-finite OOS trade returns"},
      {{0.01, -0.02, 0.03, -inf, 0.0, 0.02}, "Non-finite OOS trade returns"},
      // Finite trades whose compounded paths overflow.
      {std::vector<double>(2000, 1.0), "Non-finite Monte Carlo path returns"},
  };
  const SearchConfig cfg = mc_settings(99, 250, 5.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Json report = monte_carlo(c.trades, cfg, 2000.0, 0.01);
    const Json expected = {{"available", false}, {"reason", c.reason}, {"seed", 99}, {"iterations", 250}};
    EXPECT_TRUE(json::strictly_equal(report, expected)) << json::dumps(report);
  }
  // Five finite trades are the smallest list that is accepted; the full form has ten keys against
  // the four of the unavailable form.
  const Json five = monte_carlo(std::vector<double>{0.01, -0.02, 0.03, 0.0, 0.005}, cfg, 2000.0, 0.01);
  EXPECT_EQ(five["available"], true);
  EXPECT_EQ(five["sampled_trade_count"], 5);
  EXPECT_EQ(five.size(), 10U);
}

// Wrong settings throw, unlike poor trade data. The first two calls use five finite trades so that
// they get past the trade checks and reach the settings.
TEST(MonteCarlo, RefusesNegativeSeedsAndEmptyRuns) {
  const std::vector<double> trades = {0.01, -0.02, 0.03, 0.0, 0.005};
  EXPECT_THROW(monte_carlo(trades, mc_settings(-1, 100, 5.0), 2000.0, 0.01), InvalidValueError);
  EXPECT_THROW(monte_carlo(trades, mc_settings(1, 0, 5.0), 2000.0, 0.01), InvalidValueError);
  // Too few trades answer before the settings are looked at.
  EXPECT_EQ(monte_carlo({}, mc_settings(-1, 0, 5.0), 2000.0, 0.01)["available"], false);
}

TEST(MonteCarlo, StressIsAFractionOfPriceAndNeverNegative) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double points, point_size, price, expected;
  };
  // Five points of 0.01 are 0.05 in price, and 0.05 / 2000 = 0.000025. Negative points are held at
  // 0. A zero or negative price is raised to 1e-12, giving 0.05 / 1e-12, about 5e10; those
  // expected values are written as an expression so that they round as the computed ones do.
  const Case cases[] = {
      {5.0, 0.01, 2000.0, 0.000025},
      {0.0, 0.01, 2000.0, 0.0},
      {-5.0, 0.01, 2000.0, 0.0},
      {5.0, 0.01, nan, 0.0},
      {5.0, 0.01, 0.0, 5.0 * 0.01 / 1e-12},
      {5.0, 0.01, -3.0, 5.0 * 0.01 / 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.points) + " points at " + std::to_string(c.price));
    EXPECT_EQ(stress_fraction(c.points, c.point_size, c.price), c.expected);
  }
}

// A stressed path draws the same trades as the unstressed one, each lower by the stress: the
// same as trading the lowered trades without stress.
TEST(MonteCarlo, StressLowersEveryDrawnTradeOfTheSamePaths) {
  const std::vector<double> trades = {0.012, -0.004, 0.021, -0.015, 0.003, 0.008, -0.022};
  const double stress = 0.0004;
  std::vector<double> lowered;
  for (double t : trades) lowered.push_back(t - stress);
  // Both calls use 37 paths and the same seed. They agree only if the stress takes no part in the
  // drawing and uses up no random numbers.
  const PathOutcomes stressed = bootstrap_paths(trades, stress, 37, 73021);
  const PathOutcomes plain = bootstrap_paths(lowered, 0.0, 37, 73021);
  // Exact equality also depends on rounding: the stress has to come off the trade before the 1 is
  // added for compounding, as in the lowered list.
  EXPECT_EQ(stressed.final_return_pct, plain.final_return_pct);
  EXPECT_EQ(stressed.max_drawdown_pct, plain.max_drawdown_pct);
  // Drawdowns are percentages at or below zero; a path that never falls gives 0.
  for (double m : stressed.max_drawdown_pct) EXPECT_LE(m, 0.0);
}

// The sample size comes from the trade list and the stress from points and price, so neither may
// move with the seed. Even the next seed up must give other percentiles and another histogram.
TEST(MonteCarlo, SeedChangesThePathsButNotTheSampleOrStress) {
  const std::vector<double> trades = {0.012, -0.004, 0.021, -0.015, 0.003, 0.008, -0.022, 0.01};
  const Json a = monte_carlo(trades, mc_settings(73021, 400, 5.0), 2000.0, 0.01);
  const Json again = monte_carlo(trades, mc_settings(73021, 400, 5.0), 2000.0, 0.01);
  const Json b = monte_carlo(trades, mc_settings(73022, 400, 5.0), 2000.0, 0.01);
  EXPECT_TRUE(json::strictly_equal(a, again));
  EXPECT_EQ(b["seed"], 73022);
  EXPECT_EQ(a["sampled_trade_count"], b["sampled_trade_count"]);
  EXPECT_EQ(a["stress_per_trade_return_fraction"], b["stress_per_trade_return_fraction"]);
  EXPECT_NE(a["net_return_pct_percentiles"], b["net_return_pct_percentiles"]);
  EXPECT_NE(a["return_histogram"], b["return_histogram"]);
  const auto& counts = a["return_histogram"]["counts"];
  // The counts must add up to the 400 iterations, so each path lands in exactly one bin and none
  // is dropped at the outer edges. The typed zero makes the sum run in 64 bits, because accumulate
  // takes its type from the starting value.
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::int64_t{0},
                            [](std::int64_t s, const Json& c) { return s + c.get<std::int64_t>(); }),
            400);
}

}  // namespace
}  // namespace torvik::validation
