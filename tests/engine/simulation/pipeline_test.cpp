// The engine's main road end to end: a price file loads, resamples to the strategy timeframe,
// candidates get their signals through the session filter and are simulated on the minutes.
#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/market/market.hpp"
#include "engine/random/search_random.hpp"
#include "engine/simulation/simulation.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvik::simulation {
namespace {

// Prices the same generated history in every test: the suite setup writes, loads and resamples it
// once, and the static tables then serve all tests, which only read them. Each test builds
// strategy specs and hands them to `run`, which makes the signal on the hourly bars and simulates
// it with the minutes as execution data. Tests must leave the shared tables unchanged, or the
// result of one would depend on which ran before it.
class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PriceGeneratorOptions options;
    options.rows = 40'000;  // about five weeks of trading minutes
    options.missing_minute_rate = 0.002;
    testing::TempDir dir;
    auto path = testing::write_price_file(dir.path() / "XAUUSD_M1_sample.csv", options,
                                          testing::PriceFileLayout::Mt5Export);
    auto [minutes, info] = market::load_csv(path);
    minutes_ = new BarTable(std::move(minutes));
    info_ = new DatasetInfo(std::move(info));
    // Resampling reads `minutes_`, so the minute table has to be in place first.
    hours_ = new BarTable(market::resample_ohlc(*minutes_, "H1"));
    // The info was read from the minute file, but `run` passes it along with hourly bars, so its
    // timeframe must name theirs.
    info_->timeframe = "H1";
  }
  static void TearDownTestSuite() {
    delete minutes_;
    delete hours_;
    delete info_;
  }

  static metrics::SimResult run(const json::Json& spec, const SearchConfig& cfg) {
    const BarView bars = hours_->view();
    const BarView execution = minutes_->view();
    const auto signal = families::configured_signals(bars, spec, cfg);
    // `execution` is passed by address; as a local of this function it outlives the call.
    return simulate_for_spec(bars, spec, signal, *info_, cfg, {.execution_data = &execution});
  }

  static BarTable* minutes_;
  static BarTable* hours_;
  static DatasetInfo* info_;
};

BarTable* Pipeline::minutes_ = nullptr;
BarTable* Pipeline::hours_ = nullptr;
DatasetInfo* Pipeline::info_ = nullptr;

TEST_F(Pipeline, TheFileLoadsWithItsProvenance) {
  EXPECT_EQ(info_->symbols, std::vector<std::string>{"XAUUSD"});
  EXPECT_EQ(info_->inferred_point_size, 0.01);
  EXPECT_EQ(info_->volume_type, "tick volume");
  // Still the gap of the minute file: the setup overwrites only the timeframe.
  EXPECT_EQ(info_->median_gap_seconds, 60.0);
  // 40,000 minutes fill about 667 hours, so the floor leaves wide room for gaps.
  EXPECT_GT(hours_->size(), 300u);
}

TEST_F(Pipeline, RandomGenomesSimulateDeterministicallyOnTheMinutes) {
  SearchConfig cfg;
  cfg.swap_points = -2.5;
  cfg.session_filter = "london,new_york";
  cfg.data_timezone = "Europe/Athens";
  cfg.skip_monday_open = true;
  // Seeded once outside the loop, so each pass draws the next genome of a repeatable sequence.
  random::MersenneRandom rng(73021);
  int with_trades = 0;
  for (int i = 0; i < 25; ++i) {
    const json::Json spec = genome::to_json(genome::modular_gp_random_spec(rng));
    SCOPED_TRACE(json::dumps(spec));
    const auto first = run(spec, cfg);
    // The second run rebuilds the signal too, so the comparison covers both stages.
    const auto again = run(spec, cfg);
    EXPECT_EQ(json::dumps(first.metrics), json::dumps(again.metrics));
    EXPECT_EQ(first.returns, again.returns);
    ASSERT_EQ(first.returns.size(), first.unit_times().size());
    for (double r : first.returns) ASSERT_TRUE(std::isfinite(r));
    EXPECT_EQ(first.metrics["trades"].get<std::int64_t>(), static_cast<std::int64_t>(first.trades.size()));
    // Holds for genomes without trades as well: the rate must be a JSON float, not an integer zero
    // or null.
    EXPECT_TRUE(first.metrics["win_rate_pct"].is_number_float());
    EXPECT_LE(first.metrics["max_drawdown_pct"].get<double>(), 0.0);
    std::vector<std::string> keys;
    // Only the first seven keys are compared, in order; further metrics may follow them.
    for (auto it = first.metrics.begin(); it != first.metrics.end() && keys.size() < 7; ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"net_return_pct", "max_drawdown_pct", "sharpe_daily_annualized",
                                              "profit_factor", "trades", "win_rate_pct", "active_bars_pct"}));
    if (!first.trades.empty()) ++with_trades;
  }
  EXPECT_GT(with_trades, 5);  // the road is exercised, not only the flat path
}

TEST_F(Pipeline, TemplateFamiliesSimulateThroughTheMinuteReplay) {
  SearchConfig cfg;
  cfg.sizing_mode = "notional";
  for (const auto& exit_mode : {"signal_reversal", "fixed_sl_tp"}) {
    cfg.exit_mode = exit_mode;
    // Never set back to notional, so `fixed_sl_tp` has to stay last in the list.
    if (cfg.exit_mode == "fixed_sl_tp") cfg.sizing_mode = "fixed_lot";
    for (const auto& spec : families::candidate_specs()) {
      SCOPED_TRACE(std::string(exit_mode) + " " + json::dumps(spec));
      const auto result = run(spec, cfg);
      const auto again = run(spec, cfg);
      EXPECT_EQ(json::dumps(result.metrics), json::dumps(again.metrics));
      EXPECT_EQ(result.metrics["trades"].get<std::int64_t>(), static_cast<std::int64_t>(result.trades.size()));
      EXPECT_TRUE(std::isfinite(result.metrics["net_return_pct"].get<double>()));
    }
  }
}

}  // namespace
}  // namespace torvik::simulation
