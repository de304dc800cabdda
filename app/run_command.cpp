// torvik-quarn run: one research run from the command line.
//
//   torvik-quarn run --data PRICES.csv [--settings SETTINGS.json] [--execution M1.csv]
//                    [--symbol NAME] [--ticks TICKS.csv] [--out RESULT.json]
//   torvik-quarn run --list-settings      # the settings-file keys, types, bounds and defaults
//
// The one-minute price file is loaded and resampled to the strategy timeframe of the settings;
// its minutes are the execution data fills replay on (unless --execution names another file).
// The result is written as JSON under a temporary name in the target's folder, flushed, synced
// and renamed, so an interrupted run never leaves half a file. Ctrl-C cancels the run through
// the engine's cancellation (exit status 130, no result file); a refused run prints the
// engine's message and exits 1; a usage error, or an --out that would overwrite an input, exits 2.
// Everything that can be refused from the settings and the loaded bars is refused before the
// first progress line and before any worker starts (run_checks.hpp).
#include "app/commands.hpp"
#include "app/run_arguments.hpp"
#include "app/run_checks.hpp"
#include "app/run_interrupts.hpp"
#include "app/run_progress.hpp"
#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/market/market.hpp"
#include "engine/run/driver.hpp"
#include "engine/run/result_file.hpp"
#include "engine/run/settings_file.hpp"
#include "engine/series/memory.hpp"
#include "engine/workers/limits_at_start.hpp"
#include "engine/workers/pool_factory.hpp"
#include "engine/workers/shared_bars.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace torvik::app {

namespace {

namespace fs = std::filesystem;

constexpr int kCancelledStatus = 130;
constexpr int kUsageStatus = 2;
constexpr int kRefusedStatus = 1;

// The one-minute bars of a file, its load line printed, refused when not one minute apart.
std::pair<BarTable, DatasetInfo> load_minute_bars(const fs::path& file, const std::string& option,
                                                  const std::optional<std::string>& symbol) {
  auto loaded = market::load_csv(file);
  // A run reads the time, price, volume and spread columns only: the file's other columns (the
  // date and time texts a terminal export joins into the time column among them) are freed
  // before the run instead of being held through it.
  std::vector<series::Column>().swap(loaded.first.extra);
  if (symbol) loaded.second.symbols = {*symbol};
  std::cerr << load_line(loaded.second) << "\n" << std::flush;
  check_minute_bars(loaded.second, option);
  return loaded;
}

// The run's strategy bars and one-minute bars written once into the sealed file its workers will
// map, or null when no such file can be made (the run then reads its own copies).
std::shared_ptr<const workers::RunBars> share_run_bars(const BarTable& bars, const BarTable& execution) {
  try {
    return std::make_shared<const workers::RunBars>(bars.view(), execution.view());
  } catch (const EngineError&) {
    return nullptr;
  }
}

int run(const RunArguments& args, RunInterrupts& interrupts) {
  check_output_path(args);
  workers::apply_resource_limits_at_start(std::cerr);
  run::RunSettings settings = args.settings ? read_settings_file(*args.settings) : run::RunSettings{};
  check_settings_before_load(settings, args);

  auto [minutes, info] = load_minute_bars(args.data, "--data", args.symbol);
  check_instrument(info, settings.cfg, args.symbol.has_value());
  std::optional<BarTable> execution_file;
  if (args.execution) execution_file = load_minute_bars(*args.execution, "--execution", std::nullopt).first;
  BarTable bars = market::resample_ohlc(minutes, settings.signal_timeframe);
  info.timeframe = settings.signal_timeframe;
  // The program reads the bars from the shared file as its workers do, and frees its own
  // copies: a run holds its minutes once, not once in the program and once for the workers.
  const std::shared_ptr<const workers::RunBars> shared = share_run_bars(bars, execution_file ? *execution_file : minutes);
  if (shared) {
    bars = BarTable();
    minutes = BarTable();
    execution_file.reset();
    series::return_free_memory();
  }
  const BarView df = shared ? shared->df() : bars.view();
  const BarView execution = shared ? *shared->execution() : execution_file ? execution_file->view() : minutes.view();
  std::optional<TickTable> ticks;  // check_settings_before_load refuses tick files
  json::Json tick_info;

  const bool live = ::isatty(STDERR_FILENO) == 1;
  RunProgress shown(stderr, live);
  const search::PoolFactory pools = workers::make_pool_factory(shared);
  interrupts.work_begins();

  run::RunOptions options;
  options.tick_data = ticks ? &*ticks : nullptr;
  options.tick_info = ticks ? &tick_info : nullptr;
  options.execution_data = execution;
  options.pools = &pools;
  options.progress = [&shown](const search::Progress& p) { shown.progress(p.stage, p.current, p.total, p.message); };
  options.on_event = [&shown](const json::Json& record) { shown.event(record); };
  options.cancel_check = [] { return RunInterrupts::cancel_requested(); };

  json::Json result;
  try {
    result = run::run_search(df, info, settings.cfg, options);
  } catch (...) {
    shown.finish();
    throw;
  }
  shown.finish();
  json::DumpOptions dump;
  dump.ensure_ascii = false;
  dump.allow_nan = false;
  dump.indent = 2;
  run::write_result_atomically(args.out, json::dumps(result, dump) + "\n");
  std::cout << run_summary(result, args.out.string()) << std::flush;
  return 0;
}

}  // namespace

int run_command(CommandArgs args) {
  // First of all, so that a signal while the inputs are read ends the run as one later does.
  RunInterrupts interrupts;
  try {
    const RunArguments parsed = parse_run_arguments(args);
    if (parsed.help) {
      std::cout << kRunSynopsis << kRunOptions;
      return 0;
    }
    if (parsed.list_settings) {
      std::cout << "Settings-file keys (a JSON object of them; a key not given takes its default):\n"
                << run::settings_listing() << std::flush;
      return 0;
    }
    return run(parsed, interrupts);
  } catch (const UsageError& e) {
    std::cerr << "torvik-quarn: " << e.message << "\n" << kRunSynopsis << "`torvik-quarn run --help` lists the options\n";
    return kUsageStatus;
  } catch (const OutputPathError& e) {
    std::cerr << "torvik-quarn: " << e.message << "\n";
    return kUsageStatus;
  } catch (const RunCancelled& e) {
    std::cerr << "torvik-quarn: " << e.what() << "\n";
    return kCancelledStatus;
  } catch (const std::exception& e) {
    std::cerr << "torvik-quarn: " << e.what() << "\n";
    return kRefusedStatus;
  }
}

}  // namespace torvik::app
