/*
 * Checks gp_fitness, which folds a candidate's metrics into one number: a weighted sum, damped
 * when there are few trades, minus penalties. Rule violations and a non-finite return or drawdown
 * give kRejected instead. Return and trade series may be passed along, and they supply the
 * stability and sqn terms only where the metrics lack them.
 */
#include "engine/scoring/fitness.hpp"

#include "engine/json/json.hpp"
#include "engine/scoring/score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace torvik::scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Cases fill this by position, so reordering the fields would silently change them. An empty
// optional leaves the key out, which is not the same as NaN.
struct Inputs {
  std::optional<double> net, dd, r2, pf, sqn;
  std::optional<std::int64_t> trades;
};

Json metrics_of(const Inputs& in) {
  Json m = Json::object();
  if (in.net) m["net_return_pct"] = *in.net;
  if (in.dd) m["max_drawdown_pct"] = *in.dd;
  if (in.r2) m["stability_r2"] = *in.r2;
  if (in.pf) m["profit_factor"] = *in.pf;
  if (in.sqn) m["sqn"] = *in.sqn;
  if (in.trades) m["trades"] = *in.trades;
  return m;
}

TEST(GpFitness, SumDampingAndPenalties) {
  struct Case {
    const char* name;
    Inputs in;
    double expected;
  };
  // The expected sums spell out the terms. First case: 12, plus 0.2 x 12/4 = 0.6, 0.35 x 0.8 =
  // 0.28, 0.2 x 1.8 = 0.36 and 0.15 x 2.5 = 0.375. With 6 trades the sum is scaled by sqrt(6/30),
  // and the penalty is taken off afterwards, undamped.
  const Case cases[] = {
      {"full trades, no penalty", {12.0, -4.0, 0.8, 1.8, 2.5, 40}, 12 + 0.6 + 0.28 + 0.36 + 0.375},
      {"few trades damped then penalised",
       {3.0, -2.0, 0.5, kInf, 4.0, 6},
       (3.0 + 0.3 + 0.175 + 0.6 + 0.45) * std::sqrt(0.2) - 0.7},
      {"loss with deep drawdown", {-2.0, -20.0, 0.0, 0.5, -1.0, 30}, -2.07 - 0.5 - 5.0},
      {"empty metrics", {}, -7.8},
      // drawdown floor 1 %, r2 clipped to 1, absent pf with a gain gives 3, sqn clipped to -3
      {"clipping", {5.0, -0.5, 1.2, std::nullopt, -7.0, 30}, 5.0 + 1.0 + 0.35 + 0.6 - 0.45},
      {"return over drawdown capped at 10", {50.0, -1.0, 0.0, 2.0, 0.0, 30}, 50.0 + 2.0 + 0.4},
      {"NaN profit factor counts as 3", {1.0, -1.0, 0.0, kNaN, 0.0, 30}, 1.0 + 0.2 + 0.6},
      {"negative sum damped toward zero", {-3.0, -1.0, 0.0, 0.0, 0.0, 15},
       (-3.0 - 0.6) * std::sqrt(0.5) - 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(gp_fitness(metrics_of(c.in)), c.expected, 1e-12);
  }
}

TEST(GpFitness, RejectsRuleViolationsAndNonFiniteReturnOrDrawdown) {
  Json grid = metrics_of({12.0, -4.0, 0.8, 1.8, 2.5, 40});
  // The same metrics score 13.615 without the violation, as the null case below shows.
  grid["rule_violation"] = "grid";
  EXPECT_EQ(gp_fitness(grid), kRejected);
  EXPECT_EQ(gp_fitness(metrics_of({kNaN, -4.0, 0.8, 1.8, 2.5, 40})), kRejected);
  EXPECT_EQ(gp_fitness(metrics_of({1.0, -kInf, 0.8, 1.8, 2.5, 40})), kRejected);
  Json null_violation = metrics_of({12.0, -4.0, 0.8, 1.8, 2.5, 40});
  null_violation["rule_violation"] = nullptr;
  EXPECT_NEAR(gp_fitness(null_violation), 13.615, 1e-12);
}

TEST(GpFitness, ReturnsAndTradesStandInOnlyForMissingQualityKeys) {
  std::vector<double> straight;
  // Each return lifts equity from 1 + 0.01i to 1 + 0.01(i + 1), a straight line with an r2 of 1,
  // worth 0.35.
  for (int i = 0; i < 20; ++i) straight.push_back((1.0 + 0.01 * (i + 1)) / (1.0 + 0.01 * i) - 1.0);
  const std::vector<double> trades = {0.01, 0.03};  // sqn 2.0

  Json missing = metrics_of({2.0, -1.0, std::nullopt, 2.0, std::nullopt, 30});
  const double base = 2.0 + 0.4 + 0.4;
  EXPECT_NEAR(gp_fitness(missing), base, 1e-12);
  EXPECT_NEAR(gp_fitness(missing, straight, trades), base + 0.35 + 0.3, 1e-9);

  Json present = missing;
  // A stored 0 is a value, so the series must not replace it.
  present["stability_r2"] = 0.0;
  present["sqn"] = 0.0;
  EXPECT_NEAR(gp_fitness(present, straight, trades), base, 1e-12);
  present["stability_r2"] = nullptr;  // null reads as missing
  EXPECT_NEAR(gp_fitness(present, straight, trades), base + 0.35, 1e-9);
}

}  // namespace
}  // namespace torvik::scoring
