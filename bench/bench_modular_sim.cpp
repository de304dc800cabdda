// The modular simulator's main road: one genome over 1,000,000 one-minute steps aligned to H1
// strategy bars, swap, break-even and trailing on, metrics included. Reports ns per minute step.
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/series.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/simulation/modular_simulator.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using torvik::BarView;
using torvik::json::Json;
using torvik::series::Timestamp;

// Counts the rows produced, not calendar minutes: skipped weekend minutes do not use it up.
constexpr std::size_t kMinutes = 1'000'000;

// One vector per column, all of equal length because market() appends to all six for each new row.
struct Columns {
  std::vector<Timestamp> t;
  std::vector<double> o, h, l, c, sp;
  BarView view() const { return BarView{t, o, h, l, c, sp, {}}; }
};

// The signal holds one value per hourly bar, not per minute.
struct Market {
  Columns minutes;
  Columns hours;
  std::vector<double> signal;
};

// A deterministic random walk of gold-like prices on weekday minutes, its H1 bars and a signal
// that follows a slow trend of the hourly closes, flat now and then.
const Market& market() {
  // Built on the first call and then shared, so every benchmark here sees the same data. The
  // benchmarks call it before their timed loops.
  static const Market m = [] {
    Market out;
    // A fixed seed makes the data repeat from run to run. It must not be zero, since shifts and
    // xors would then yield zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto uniform = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Dropping 11 bits leaves 53, as many as a double holds exactly; dividing by 2^53 gives a
      // value from 0 up to but not including 1.
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    const Timestamp minute = torvik::series::kNanosPerMinute;
    Timestamp t = 1704067200LL * torvik::series::kNanosPerSecond;  // Monday 2024-01-01 00:00
    double price = 2000.0;
    while (out.minutes.t.size() < kMinutes) {
      const std::int64_t day = t / torvik::series::kNanosPerDay;
      // Day 0 of the epoch was a Thursday, so adding 3 makes Monday 0. 2024-01-01 is day 19723,
      // and 19726 % 7 = 0; 5 and 6 are the weekend.
      const int weekday = static_cast<int>((day + 3) % 7);
      if (weekday >= 5) {
        t += minute;
        continue;
      }
      // Each minute opens at the previous close, also across a weekend, so the walk has no gaps.
      const double open = price;
      price += (uniform() - 0.5) * 0.6;
      // Starting from the larger of open and close, and for the low from the smaller, keeps both
      // inside the bar's range.
      const double high = std::max(open, price) + uniform() * 0.2;
      const double low = std::min(open, price) - uniform() * 0.2;
      out.minutes.t.push_back(t);
      out.minutes.o.push_back(open);
      out.minutes.h.push_back(high);
      out.minutes.l.push_back(low);
      out.minutes.c.push_back(price);
      // Whole numbers from 0 to 29, which bench_info() declares as points.
      out.minutes.sp.push_back(std::floor(uniform() * 30.0));
      t += minute;
    }
    // H1 bars.
    const Timestamp hour = 60 * minute;
    for (std::size_t i = 0; i < kMinutes; ++i) {
      // Integer division rounds down to the hour, so 00:59 falls into the 00:00 bar. The million
      // minutes make 16,667 bars, the last from only 40 minutes.
      const Timestamp bar_time = out.minutes.t[i] / hour * hour;
      if (out.hours.t.empty() || out.hours.t.back() != bar_time) {
        out.hours.t.push_back(bar_time);
        out.hours.o.push_back(out.minutes.o[i]);
        out.hours.h.push_back(out.minutes.h[i]);
        out.hours.l.push_back(out.minutes.l[i]);
        out.hours.c.push_back(out.minutes.c[i]);
        out.hours.sp.push_back(out.minutes.sp[i]);
      } else {
        // Later minutes widen the range and replace the close. Open and spread stay those of the
        // hour's first minute.
        out.hours.h.back() = std::max(out.hours.h.back(), out.minutes.h[i]);
        out.hours.l.back() = std::min(out.hours.l.back(), out.minutes.l[i]);
        out.hours.c.back() = out.minutes.c[i];
      }
    }
    // Both averages start at the first close, so the gap is 0 and the signal flat for the first
    // two bars.
    double fast = out.hours.c[0];
    double slow = out.hours.c[0];
    for (std::size_t b = 0; b < out.hours.t.size(); ++b) {
      // Uses the close of the bar before, so the signal of bar b does not know how b itself ends.
      const double previous = b > 0 ? out.hours.c[b - 1] : out.hours.c[0];
      // Smoothing factors of the form 2 / (n + 1): 2/13 stands for 12 bars and 2/49 for 48.
      fast += (previous - fast) * 2.0 / 13.0;
      slow += (previous - slow) * 2.0 / 49.0;
      const double gap = fast - slow;
      // A gap under 0.3 either way counts as flat: 0.2 gives 0, while -0.5 gives -1.
      out.signal.push_back(std::fabs(gap) < 0.3 ? 0.0 : (gap > 0 ? 1.0 : -1.0));
    }
    return out;
  }();
  return m;
}

// The exit settings that differ between the benchmarks; the other genome parameters are fixed in
// bench_genome().
struct Exits {
  double sl_mult = 2.0;
  double tp_mult = 4.0;
  double trail_atr_mult = 1.5;
  std::int64_t max_bars = 48;
};

// Only the order block's name and the exits vary. The order parameters are the same for each order
// type.
Json bench_genome(const char* order, const Exits& x = {}) {
  return Json{{"architecture", "modular_gp"},
              {"order_type", {{"block", order}, {"params", {{"atr_period", 14}, {"atr_mult", 0.3}}}}},
              {"exit_blocks",
               {{"sl_tp",
                 {{"block", "exit_atr_sl_tp"},
                  {"params", {{"atr_period", 14}, {"sl_mult", x.sl_mult}, {"tp_mult", x.tp_mult}}}}},
                {"management",
                 {{"block", "exit_trailing_and_time"},
                  {"params", {{"trail_atr_mult", x.trail_atr_mult}, {"be_trigger_r", 1.0}, {"max_bars", x.max_bars}}}}}}}};
}

torvik::DatasetInfo bench_info() {
  // The timeframe is that of the strategy bars, not of the minutes. At a point size of 0.01 the
  // largest spread, 29 points, is 0.29 in price.
  return torvik::DatasetInfo{.name = "XAUUSD_M1.csv", .source = "bench", .rows = 0, .start = "", .end = "",
                             .timeframe = "H1", .symbols = {"XAUUSD"}, .volume_column = std::nullopt,
                             .volume_type = "", .spread_column = "spread", .spread_unit = "points",
                             .inferred_point_size = 0.01, .point_size_source = "", .duplicates_removed = 0,
                             .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = std::nullopt,
                             .gaps_over_3x_median = 0, .timezone = "", .sha256 = ""};
}

torvik::SearchConfig bench_cfg() {
  torvik::SearchConfig cfg;
  // Nonzero swap and commission keep cost handling part of the measured work.
  cfg.swap_points = -2.5;
  cfg.commission_bps = 0.5;
  return cfg;
}

void report(benchmark::State& state, std::size_t steps, const torvik::metrics::SimResult& result) {
  // The flags multiply the steps by the iterations, divide by the time and invert, which gives
  // seconds per step: 20 ms for 1,000,000 steps is 2e-8, printed as 20n.
  state.counters["ns_per_step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Exposure and trades describe the last iteration's result. They show how much work the genome
  // caused, which helps in comparing times.
  state.counters["exposure_pct"] = result.metrics["active_bars_pct"].get<double>();
  state.counters["trades"] = static_cast<double>(result.trades.size());
}

void BM_ModularSimulator(benchmark::State& state, const char* order, Exits exits) {
  const Market& m = market();
  const BarView hours = m.hours.view();
  const BarView minutes = m.minutes.view();
  const Json spec = bench_genome(order, exits);
  const torvik::DatasetInfo info = bench_info();
  const torvik::SearchConfig cfg = bench_cfg();
  // Declared outside the loop and filled again by each iteration, so storage it keeps can be
  // reused.
  torvik::metrics::SimResult result;
  for (auto _ : state) {
    torvik::simulation::simulate_modular_gp_into(result, hours, m.signal, spec, info, cfg, 0.01, 0.0, &minutes);
    benchmark::DoNotOptimize(result);
  }
  report(state, kMinutes, result);
}
// This and the next case differ only in the order block, so their gap shows what the order type
// costs.
BENCHMARK_CAPTURE(BM_ModularSimulator, market, "order_market_next_open", Exits{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ModularSimulator, stop, "order_stop_atr_breakout", Exits{})->Unit(benchmark::kMillisecond);
// An evolved genome's usual shape: wide brackets and a wide trailing stop with break-even, in
// position about half of the minutes.
BENCHMARK_CAPTURE(BM_ModularSimulator, held, "order_market_next_open",
                  Exits{.sl_mult = 3.0, .tp_mult = 6.0, .trail_atr_mult = 3.0, .max_bars = 200})
    ->Unit(benchmark::kMillisecond);

// The same through the entry point with risk-percent account sizing and the rule statistics.
void BM_SimulateForSpecRiskPercent(benchmark::State& state) {
  const Market& m = market();
  const BarView hours = m.hours.view();
  const BarView minutes = m.minutes.view();
  const Json spec = bench_genome("order_market_next_open");
  const torvik::DatasetInfo info = bench_info();
  torvik::SearchConfig cfg = bench_cfg();
  // The one setting that differs from bench_cfg(); market, genome and default exits equal those of
  // the first case above.
  cfg.sizing_mode = "risk_percent";
  torvik::metrics::SimResult result;
  for (auto _ : state) {
    // The minutes are passed by address and must stay alive during the call.
    torvik::simulation::simulate_for_spec_into(result, hours, spec, m.signal, info, cfg, {.execution_data = &minutes});
    benchmark::DoNotOptimize(result);
  }
  report(state, kMinutes, result);
}
BENCHMARK(BM_SimulateForSpecRiskPercent)->Unit(benchmark::kMillisecond);

}  // namespace
