// Speed of the delimited-text reader and the time parser on one-minute bar text.
#include "engine/series/csv.hpp"
#include "engine/series/time.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Times two calls: reading a whole delimited text of minute bars, and parsing one timestamp. The
// text is built before the timed loop starts, so its making does not count. Each price step
// depends on the row number alone and lies between -1.00 and +0.99, so repeated runs read the same
// bytes.
std::string minute_bars_text(std::size_t rows, bool terminal_layout) {
  std::string text = terminal_layout ? "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n"
                                     : "datetime,open,high,low,close,volume,spread\n";
  // The first comma row takes 58 characters and the first tab row 60, so 64 a row makes the room
  // up front.
  text.reserve(rows * 64);
  auto t = torvik::series::make_timestamp(2020, 1, 1);
  double price = 1900.0;
  char line[160];
  for (std::size_t i = 0; i < rows; ++i) {
    price += (static_cast<double>((i * 2654435761u) % 200) - 100.0) * 0.01;
    auto s = torvik::series::format_timestamp(t);
    if (terminal_layout) {
      // Edits by position: 2020-01-01 00:00:00 becomes 2020.01.01, a tab, 00:00:00, which gives
      // date and time a column each, as the tab header has them.
      s[4] = s[7] = '.';
      s[10] = '\t';
      std::snprintf(line, sizeof line, "%s\t%.2f\t%.2f\t%.2f\t%.2f\t%zu\t0\t%zu\n", s.c_str(), price, price + 0.5,
                    price - 0.5, price + 0.1, 10 + i % 50, 20 + i % 7);
    } else {
      std::snprintf(line, sizeof line, "%s,%.2f,%.2f,%.2f,%.2f,%zu,%zu\n", s.c_str(), price, price + 0.5,
                    price - 0.5, price + 0.1, 10 + i % 50, 20 + i % 7);
    }
    text += line;
    t += torvik::series::kNanosPerMinute;
  }
  return text;
}

void BM_ReadDelimited(benchmark::State& state) {
  const auto text = minute_bars_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto table = torvik::series::read_delimited(text);
    benchmark::DoNotOptimize(table.rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The second argument picks the layout: 0 for commas, 1 for tabs.
BENCHMARK(BM_ReadDelimited)->Args({1'000'000, 0})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

void BM_ParseTimestamp(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(torvik::series::parse_timestamp("2024.01.02 13:45:00"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTimestamp);

}  // namespace
