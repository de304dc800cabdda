// The family simulators on 1,000,000 one-minute bars: the minute-bar replay (signal reversal
// with weekend flattening and swap, and its fixed stop-loss / take-profit hand-off) and the
// bracket simulator on the minutes directly. Positions come from H1 strategy bars.
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/minute_replay.hpp"
#include "tests/support/price_generator.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using torvik::BarView;
using torvik::series::Timestamp;

constexpr std::size_t kMinutes = 1'000'000;

// `hours` and `hour_positions` run in parallel, one entry per hour, and `minute_desired` runs in
// parallel with the rows of `minutes`.
struct Market {
  torvik::BarTable minutes;
  std::vector<Timestamp> hours;         // H1 strategy bar times
  std::vector<double> hour_positions;   // position held during each hour
  std::vector<double> minute_desired;   // each minute's hour position
};

// Built once on first use and shared read-only by all benchmarks here, so they replay the same
// prices and positions. The fixed seed keeps the positions equal from run to run as well.
const Market& market() {
  static const Market m = [] {
    Market out;
    out.minutes = torvik::testing::generate_minute_bars({.rows = kMinutes});
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> side(-1, 1);
    constexpr Timestamp kHour = 3600LL * 1'000'000'000;
    double position = 0.0;
    for (const Timestamp t : out.minutes.datetime) {
      // Rounds down to the full hour in nanoseconds: a minute at 10:37 belongs to the hour bar of
      // 10:00.
      const Timestamp hour = t - t % kHour;
      // Comparing with the last hour alone is enough because the minutes come in time order. An
      // hour without minutes gets no entry.
      if (out.hours.empty() || out.hours.back() != hour) {
        out.hours.push_back(hour);
        // About one hour in six draws a new side from -1, 0 and 1, which may equal the old one;
        // otherwise the position carries over from the hour before.
        if (random() % 6 == 0) position = side(random);  // a few changes a day
        out.hour_positions.push_back(position);
      }
      // The first minute has already pushed an hour above, so back() has an element from the
      // start.
      out.minute_desired.push_back(out.hour_positions.back());
    }
    return out;
  }();
  return m;
}

// Describes the data set by hand instead of loading it from a file. The timeframe is that of the
// strategy bars, not of the minutes.
torvik::DatasetInfo h1_info() {
  return torvik::DatasetInfo{.name = "XAUUSD_M1.csv", .source = "bench", .rows = 0, .start = "", .end = "",
                             .timeframe = "H1", .symbols = {"XAUUSD"}, .volume_column = std::nullopt,
                             .volume_type = "", .spread_column = "spread", .spread_unit = "points",
                             .inferred_point_size = 0.01, .point_size_source = "", .duplicates_removed = 0,
                             .invalid_rows_removed = 0, .missing_ohlc_cells = 0,
                             .median_gap_seconds = std::nullopt, .gaps_over_3x_median = 0, .timezone = "UTC",
                             .sha256 = ""};
}

// The base configuration of every benchmark here. It is returned by value, so the bracket
// benchmarks set their exit mode and trailing flag on a copy of their own.
torvik::SearchConfig costs() {
  torvik::SearchConfig cfg;
  cfg.commission_bps = 0.5;
  cfg.swap_points = -2.0;
  cfg.weekend_off = true;
  cfg.sizing_mode = "notional";
  return cfg;
}

// Counts minutes, not strategy hours, so the rates of the replay and of the bracket simulator can
// be compared directly.
void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kMinutes));
}

void BM_MinuteReplaySignalReversal(benchmark::State& state) {
  const Market& m = market();
  // Only the times of the strategy bars are filled in; the prices reach the replay through the
  // minute view.
  BarView hours;
  hours.datetime = m.hours;
  const torvik::DatasetInfo info = h1_info();
  const torvik::SearchConfig cfg = costs();
  for (auto _ : state) {
    auto r = torvik::simulation::simulate_m1_replay(hours, m.hour_positions, m.minutes.view(), info, cfg, 0.01);
    benchmark::DoNotOptimize(r.returns.data());
  }
  report(state);
}
BENCHMARK(BM_MinuteReplaySignalReversal)->Unit(benchmark::kMillisecond);

void BM_MinuteReplayBrackets(benchmark::State& state) {
  const Market& m = market();
  BarView hours;
  hours.datetime = m.hours;
  const torvik::DatasetInfo info = h1_info();
  torvik::SearchConfig cfg = costs();
  // This setting is what separates the run from the signal-reversal benchmark: the same inputs now
  // go through the fixed stop-loss / take-profit hand-off.
  cfg.exit_mode = "fixed_sl_tp";
  // The benchmark argument picks the variant: 0 runs without the trailing stop, 1 with it.
  cfg.trailing_stop = state.range(0) != 0;
  for (auto _ : state) {
    auto r = torvik::simulation::simulate_m1_replay(hours, m.hour_positions, m.minutes.view(), info, cfg, 0.01);
    benchmark::DoNotOptimize(r.returns.data());
  }
  report(state);
}
BENCHMARK(BM_MinuteReplayBrackets)->Arg(0)->Arg(1)->ArgName("trailing")->Unit(benchmark::kMillisecond);

void BM_FixedBracketsOnMinutes(benchmark::State& state) {
  const Market& m = market();
  const torvik::DatasetInfo info = h1_info();
  torvik::SearchConfig cfg = costs();
  cfg.exit_mode = "fixed_sl_tp";
  for (auto _ : state) {
    // The simulator walks the minutes themselves, so it takes one desired position per minute
    // where the replay takes one per hour.
    auto r = torvik::simulation::simulate_fixed_brackets(m.minutes.view(), m.minute_desired, info, cfg, 0.01);
    benchmark::DoNotOptimize(r.returns.data());
  }
  report(state);
}
BENCHMARK(BM_FixedBracketsOnMinutes)->Unit(benchmark::kMillisecond);

// Wide brackets: a position is held most of the time (the walk of held minutes, not the flat
// bars between trades), with and without trailing.
void BM_FixedBracketsOnMinutesHeld(benchmark::State& state) {
  const Market& m = market();
  const torvik::DatasetInfo info = h1_info();
  torvik::SearchConfig cfg = costs();
  cfg.exit_mode = "fixed_sl_tp";
  cfg.stop_loss_pips = 500.0;
  cfg.trailing_stop = state.range(0) != 0;
  std::size_t held = 0;
  for (auto _ : state) {
    auto r = torvik::simulation::simulate_fixed_brackets(m.minutes.view(), m.minute_desired, info, cfg, 0.01);
    // Turns a percentage into whole per mille, dropping the rest: 62.5 % becomes 625. The inputs
    // do not change between iterations, so keeping the last value is enough.
    held = static_cast<std::size_t>(r.metrics["active_bars_pct"].get<double>() * 10.0);
    benchmark::DoNotOptimize(r.returns.data());
  }
  // Reported next to the time to show that the wide stop really keeps positions open for most of
  // the walk.
  state.counters["held_per_mille"] = static_cast<double>(held);
  report(state);
}
BENCHMARK(BM_FixedBracketsOnMinutesHeld)->Arg(0)->Arg(1)->ArgName("trailing")->Unit(benchmark::kMillisecond);

}  // namespace
