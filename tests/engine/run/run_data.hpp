// A small generated research data set shared by the end-to-end run tests: some 20,000
// gold-like minutes written as a price file, loaded back and resampled to M5, and settings
// small enough for a whole run to take a moment.
#pragma once

#include "engine/market/market.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvik::run::fixtures {

struct RunData {
  BarTable minutes;
  BarTable bars;
  DatasetInfo info;
};

inline const RunData& small_run_data() {
  static const RunData data = [] {
    testing::TempDir dir;
    const auto file = testing::write_price_file(dir.path() / "XAUUSD_M1.csv", {.rows = 20'000},
                                                testing::PriceFileLayout::PlainCsv);
    auto [minutes, info] = market::load_csv(file, "generated");
    RunData out{std::move(minutes), {}, std::move(info)};
    out.bars = market::resample_ohlc(out.minutes, "M5");
    out.info.timeframe = "M5";
    return out;
  }();
  return data;
}

// One island of 75 over two generations, light validation.
inline SearchConfig small_run_settings() {
  SearchConfig cfg;
  cfg.genetic_islands = 1;
  cfg.genetic_population = 75;
  cfg.genetic_generations = 2;
  cfg.mc_iterations = 200;
  cfg.wfo_folds = 3;
  cfg.min_is_trades = 10;
  return cfg;
}

}  // namespace torvik::run::fixtures
