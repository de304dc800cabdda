#include "engine/families/families.hpp"
#include "engine/json/json.hpp"
#include "engine/market/resample.hpp"
#include "engine/random/search_random.hpp"
#include "engine/scoring/score.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/time.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "engine/validation/walk_forward.hpp"
#include "tests/engine/validation/bars.hpp"
#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace torvik::validation {
namespace {

using json::Json;

struct Rows {
  std::int64_t train_begin, train_end, test_begin, test_end;
};

std::vector<Rows> rows_of(const std::vector<FoldWindow>& windows, bool running_only) {
  std::vector<Rows> out;
  for (const auto& w : windows) {
    if (!running_only || w.runs()) out.push_back({w.train_begin, w.train_end, w.test_begin, w.test_end});
  }
  return out;
}

bool operator==(const Rows& a, const Rows& b) {
  return a.train_begin == b.train_begin && a.train_end == b.train_end && a.test_begin == b.test_begin &&
         a.test_end == b.test_end;
}

TEST(WalkForwardFolds, WindowsFollowTheFoldArithmetic) {
  // 10000 bars, 4 folds: test_len 1666, first_train 3336.
  EXPECT_EQ(rows_of(fold_windows(10000, 4, WfoMode::Anchored), false),
            (std::vector<Rows>{{0, 3336, 3336, 5002}, {0, 5002, 5002, 6668}, {0, 6668, 6668, 8334},
                               {0, 8334, 8334, 10000}}));
  EXPECT_EQ(rows_of(fold_windows(10000, 4, WfoMode::Rolling), false),
            (std::vector<Rows>{{0, 3336, 3336, 5002}, {1666, 5002, 5002, 6668}, {3332, 6668, 6668, 8334},
                               {4998, 8334, 8334, 10000}}));
  // 600 bars: the anchored pass skips fold 1 (200 training bars); every rolling window has 200.
  const auto anchored600 = fold_windows(600, 4, WfoMode::Anchored);
  EXPECT_EQ(rows_of(anchored600, true),
            (std::vector<Rows>{{0, 300, 300, 400}, {0, 400, 400, 500}, {0, 500, 500, 600}}));
  EXPECT_EQ(anchored600[1].fold, 2);
  EXPECT_TRUE(rows_of(fold_windows(600, 4, WfoMode::Rolling), true).empty());
  // 599 bars: test windows of 99 bars run nowhere.
  EXPECT_TRUE(rows_of(fold_windows(599, 4, WfoMode::Anchored), true).empty());
  // Fewer bars than folds: windows before row 0 are skipped, not cut from garbage.
  EXPECT_TRUE(rows_of(fold_windows(3, 8, WfoMode::Rolling), true).empty());
  EXPECT_TRUE(rows_of(fold_windows(0, 4, WfoMode::Anchored), true).empty());
}

TEST(WalkForwardFolds, FoldCountIsClampedToTwoThroughEight) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{-3, 2}, {1, 2}, {2, 2}, {4, 4}, {8, 8}, {10, 8}};
  for (auto [requested, clamped] : cases) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(clamped_folds(requested), clamped);
    EXPECT_EQ(static_cast<std::int64_t>(fold_windows(10000, requested, WfoMode::Anchored).size()), clamped);
  }
}

TEST(WalkForwardAggregate, CompoundsTestDaysFromTheStartingEquity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A single losing day: the running peak starts at the starting equity, so it is a drawdown.
  const Json one_loss = wfo_aggregate(std::vector<std::vector<double>>{{-0.02}}, 1);
  EXPECT_EQ(one_loss["net_return_pct"].get<double>(), (0.98 - 1.0) * 100.0);
  EXPECT_EQ(one_loss["max_drawdown_pct"].get<double>(), (0.98 - 1.0) * 100.0);
  // A boundary day shared by two windows counts once per window, in fold order.
  const Json joined = wfo_aggregate(std::vector<std::vector<double>>{{0.1, -0.05}, {0.0, 0.02}}, 2);
  const double peak = 1.1;
  const double low = 1.1 * 0.95;
  EXPECT_EQ(joined["net_return_pct"].get<double>(), (low * 1.0 * 1.02 - 1.0) * 100.0);
  EXPECT_EQ(joined["max_drawdown_pct"].get<double>(), (low / peak - 1.0) * 100.0);
  EXPECT_EQ(joined["test_folds"], 2);
  EXPECT_EQ(joined["test_days"], 4);
  EXPECT_EQ(Json(std::vector<std::string>{joined.items().begin().key()}), Json({"net_return_pct"}));
  // A gain-only run has no drawdown.
  EXPECT_EQ(wfo_aggregate(std::vector<std::vector<double>>{{0.01, 0.02}}, 1)["max_drawdown_pct"].get<double>(), 0.0);
  // Non-finite values are stored as null; nothing tested gives no aggregate.
  const Json broken = wfo_aggregate(std::vector<std::vector<double>>{{0.01, nan, 0.02}}, 1);
  EXPECT_TRUE(broken["net_return_pct"].is_null());
  EXPECT_TRUE(broken["max_drawdown_pct"].is_null());
  EXPECT_EQ(broken["test_days"], 3);
  EXPECT_TRUE(wfo_aggregate({}, 0).is_null());
}

// Hourly closes on a slow wave that an EMA crossover trades many times per window, or on a
// straight line that it enters once and never leaves.
Json ema(std::int64_t fast, std::int64_t slow) {
  return Json{{"family", "EMA crossover"}, {"params", {{"fast", fast}, {"slow", slow}}}};
}

// Signal-reversal exits trade one notional unit.
SearchConfig settings() {
  SearchConfig cfg;
  cfg.sizing_mode = "notional";
  return cfg;
}

struct Recorded {
  std::string stage;
  std::int64_t current, total;
  std::string message;
};

TEST(WalkForward, TradesTheSpecificationOnEveryLongEnoughFold) {
  const BarTable bars = testing::wave_bars(1200, 50.0);
  const BarView df = bars.view();
  const SearchConfig cfg = settings();  // 4 folds: test windows of 200 bars, first training window 400 bars
  const std::vector<Json> specs = {ema(5, 20)};
  std::vector<Recorded> calls;
  WfoOptions options;
  options.progress = [&](const std::string& s, std::int64_t c, std::int64_t t, const std::string& m) {
    calls.push_back({s, c, t, m});
  };
  const Json result = wfo(df, testing::dataset(), specs, cfg, options);

  ASSERT_EQ(Json(std::vector<std::string>{"anchored", "rolling"}),
            Json(std::vector<std::string>{result.items().begin().key(), std::next(result.items().begin()).key()}));
  const Json& anchored = result["anchored"];
  EXPECT_EQ(anchored["method"], "anchored train windows; each test window is the immediately following unseen period");
  EXPECT_EQ(result["rolling"]["method"], "rolling train windows; each test window is the immediately following unseen period");
  EXPECT_EQ(anchored["requested_folds"], 4);
  ASSERT_EQ(anchored["folds"].size(), 4U);

  const Json& first = anchored["folds"][0];
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fold", "train_start", "train_end", "test_start", "test_end",
                                            "selected_strategy", "test_metrics"}));
  EXPECT_EQ(first["fold"], 1);
  EXPECT_EQ(first["train_start"], series::format_timestamp(bars.datetime[0]));
  EXPECT_EQ(first["train_end"], series::format_timestamp(bars.datetime[399]));
  EXPECT_EQ(first["test_start"], series::format_timestamp(bars.datetime[400]));
  EXPECT_EQ(first["test_end"], series::format_timestamp(bars.datetime[599]));
  EXPECT_TRUE(json::strictly_equal(first["selected_strategy"], specs[0]));
  EXPECT_EQ(anchored["folds"][3]["test_end"], series::format_timestamp(bars.datetime[1199]));

  // The test run is warmed on every earlier bar and starts in the position held before it.
  const series::Series full = families::configured_signals(df, specs[0], cfg);
  ASSERT_NE(full[399], 0.0);
  const auto expected = simulation::simulate_for_spec(df.slice(400, 600), specs[0],
                                                      std::span<const double>(full.data() + 400, 200),
                                                      testing::dataset(), cfg, {.initial_signal = full[399]});
  EXPECT_TRUE(json::strictly_equal(first["test_metrics"], scoring::json_metrics(expected.metrics)));

  // One test window per fold: the aggregate counts every test day of the four windows.
  const Json& aggregate = anchored["aggregate"];
  EXPECT_EQ(aggregate["test_folds"], 4);
  EXPECT_GE(aggregate["test_days"].get<std::int64_t>(), 4 * 8);
  EXPECT_LE(aggregate["max_drawdown_pct"].get<double>(), 0.0);
  // With one specification both passes test the same windows; only the training windows differ.
  const Json& rolling = result["rolling"]["folds"];
  ASSERT_EQ(rolling.size(), 4U);
  EXPECT_EQ(rolling[1]["train_start"], series::format_timestamp(bars.datetime[200]));
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(rolling[k]["test_start"], anchored["folds"][k]["test_start"]);
    EXPECT_TRUE(json::strictly_equal(rolling[k]["test_metrics"], anchored["folds"][k]["test_metrics"]));
  }

  ASSERT_EQ(calls.size(), 8U);
  EXPECT_EQ(calls[1].stage, "wfo_anchored");
  EXPECT_EQ(calls[1].current, 2);
  EXPECT_EQ(calls[1].total, 4);
  EXPECT_EQ(calls[1].message, "Anchored WFO test fold 2/4");
  EXPECT_EQ(calls[7].stage, "wfo_rolling");
  EXPECT_EQ(calls[7].message, "Rolling WFO test fold 4/4");

  const Json report = wfo_report(result);
  std::vector<std::string> report_keys;
  for (const auto& item : report.items()) report_keys.push_back(item.key());
  EXPECT_EQ(report_keys, (std::vector<std::string>{"method", "requested_folds", "folds", "aggregate", "rolling_folds",
                                                   "rolling_aggregate", "rolling_method"}));
  EXPECT_EQ(report["rolling_aggregate"], result["rolling"]["aggregate"]);
  EXPECT_EQ(report["rolling_method"], result["rolling"]["method"]);
}

TEST(WalkForward, FoldsWithoutAQualifiedSpecificationAreSkipped) {
  // A straight line: one long entry per window, far below the trade minimum.
  const BarTable bars = testing::line_bars(1200);
  const SearchConfig cfg = settings();
  std::vector<Recorded> calls;
  WfoOptions options;
  options.progress = [&](const std::string& s, std::int64_t c, std::int64_t t, const std::string& m) {
    calls.push_back({s, c, t, m});
  };
  const Json result = wfo(bars.view(), testing::dataset(), std::vector<Json>{ema(5, 20)}, cfg, options);
  for (const char* mode : {"anchored", "rolling"}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(result[mode]["folds"].empty());
    EXPECT_TRUE(result[mode]["aggregate"].is_null());
  }
  ASSERT_EQ(calls.size(), 8U);
  EXPECT_EQ(calls[0].message, "Skipped anchored fold 1: no IS candidate reached the trade minimum");
  EXPECT_EQ(calls[6].stage, "wfo_rolling");
  EXPECT_EQ(calls[6].message, "Skipped rolling fold 3: no IS candidate reached the trade minimum");
  // No specification at all skips every fold the same way.
  const Json none = wfo(bars.view(), testing::dataset(), {}, cfg);
  EXPECT_TRUE(none["anchored"]["folds"].empty());
}

// Genomes are chosen by their fitness, which has no hard trade minimum; family specifications
// by the score, which refuses a training window below min_is_trades.
TEST(WalkForward, GenomesAreScoredByFitnessAndFamiliesByTheTradeBoundedScore) {
  const BarTable bars = testing::wave_bars(1200, 50.0);
  SearchConfig cfg = settings();
  cfg.min_is_trades = 1000;
  random::MersenneRandom rng(7);
  const Json genome = families::genetic_random_spec(rng);
  const Json by_fitness = wfo(bars.view(), testing::dataset(), std::vector<Json>{genome}, cfg);
  EXPECT_FALSE(by_fitness["anchored"]["folds"].empty()) << json::dumps(genome);
  const Json by_score = wfo(bars.view(), testing::dataset(), std::vector<Json>{ema(5, 20)}, cfg);
  EXPECT_TRUE(by_score["anchored"]["folds"].empty());
}

TEST(WalkForward, TheBestQualifyingSpecificationWinsAndTheFirstOnTies) {
  const BarTable bars = testing::wave_bars(1200, 50.0);
  const SearchConfig cfg = settings();
  const Json good = ema(5, 20);
  Json twin = good;
  twin["label"] = "twin";  // the same rule under another text
  const Json slow = ema(30, 200);
  struct Case {
    std::vector<Json> specs;
    Json expected;
  };
  const Case cases[] = {
      {{good, twin}, good},
      {{twin, good}, twin},
      {{slow, good}, good},
      {{good, slow}, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dumps(c.specs));
    const Json result = wfo(bars.view(), testing::dataset(), c.specs, cfg);
    ASSERT_FALSE(result["anchored"]["folds"].empty());
    for (const auto& fold : result["anchored"]["folds"]) {
      EXPECT_TRUE(json::strictly_equal(fold["selected_strategy"], c.expected)) << json::dumps(fold["selected_strategy"]);
    }
  }
}

// Members walked forward one after another on one cache and one kept result, as a worker and
// the one-worker run do, read windows of other lengths and the work of the members before them:
// every report must still be the one a call of its own makes. Fills replayed on minutes, so the
// minute alignment, its extremes and the ATR series come from the cache.
TEST(WalkForward, SharedWorkGivesEveryMemberItsOwnReport) {
  const BarTable minutes = torvik::testing::generate_minute_bars({.rows = 40'000});
  const BarTable bars = market::resample_ohlc(minutes, "M15");
  const BarView minute_view = minutes.view();
  DatasetInfo info = testing::dataset();
  info.timeframe = "M15";
  SearchConfig cfg;
  cfg.wfo_folds = 3;
  random::MersenneRandom rng(5);
  std::vector<Json> bank;
  for (int i = 0; i < 4; ++i) bank.push_back(families::genetic_random_spec(rng));

  std::vector<Json> alone;
  for (const Json& member : bank) {
    alone.push_back(wfo(bars.view(), info, std::span(&member, 1), cfg, {.execution_data = &minute_view}));
  }
  std::size_t tested = 0;
  for (const Json& report : alone) tested += report["anchored"]["folds"].size() + report["rolling"]["folds"].size();
  ASSERT_GT(tested, 0U) << "no member was tested: the reports would compare nothing";

  simulation::SimulationCache cache(simulation::kWorkerIndicatorColumnBytes);
  metrics::SimResult scratch;
  // Twice through the bank: the second round finds every window's work kept.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < bank.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", member " << i);
      const Json shared = wfo(bars.view(), info, std::span(&bank[i], 1), cfg,
                              {.execution_data = &minute_view, .cache = &cache, .scratch = &scratch});
      EXPECT_TRUE(json::strictly_equal(shared, alone[i])) << json::dumps(shared) << "\n" << json::dumps(alone[i]);
    }
  }
}

}  // namespace
}  // namespace torvik::validation
