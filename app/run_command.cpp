// torvik-quarn run: one research run from the command line.
//
//   torvik-quarn run --data PRICES.csv [--settings SETTINGS.json] [--execution M1.csv]
//                    [--ticks TICKS.csv] [--out RESULT.json]
//
// The one-minute price file is loaded and resampled to the strategy timeframe of the settings;
// its minutes are the execution data fills replay on (unless --execution names another file).
// The result is written as JSON under a temporary name in the target's folder, flushed, synced
// and renamed, so an interrupted run never leaves half a file. Ctrl-C cancels the run through
// the engine's cancellation (exit status 130, no result file); a refused run prints the
// engine's message and exits 1; a usage error exits 2.
#include "app/commands.hpp"
#include "app/run_progress.hpp"
#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/market/market.hpp"
#include "engine/run/driver.hpp"
#include "engine/run/result_file.hpp"
#include "engine/run/settings_file.hpp"
#include "engine/workers/pool_factory.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace torvik::app {

namespace {

namespace fs = std::filesystem;

constexpr int kCancelledStatus = 130;

constexpr const char* kUsage =
    "usage: torvik-quarn run --data PRICES.csv [--settings SETTINGS.json] [--execution M1.csv]\n"
    "                        [--ticks TICKS.csv] [--out RESULT.json]\n"
    "  --data       one-minute bars (a CSV file or a terminal export)\n"
    "  --settings   a JSON object of research settings by name; missing ones take their defaults\n"
    "  --execution  the one-minute bars fills replay on (default: the --data bars)\n"
    "  --ticks      bid/ask ticks for on-tick execution\n"
    "  --out        where the result goes (default: result.json)\n";

struct Arguments {
  fs::path data;
  std::optional<fs::path> settings, execution, ticks;
  fs::path out = "result.json";
};

// A usage error: printed with the usage text, exit status 2.
struct UsageError {
  std::string message;
};

Arguments parse_arguments(CommandArgs args) {
  Arguments out;
  bool have_data = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view flag = args[k];
    if (k + 1 >= args.size()) throw UsageError{"missing value after " + std::string(flag)};
    const std::string value = args[++k];
    if (value.empty()) throw UsageError{"empty value after " + std::string(flag)};
    if (flag == "--data") {
      out.data = value;
      have_data = true;
    } else if (flag == "--settings") {
      out.settings = value;
    } else if (flag == "--execution") {
      out.execution = value;
    } else if (flag == "--ticks") {
      out.ticks = value;
    } else if (flag == "--out") {
      out.out = value;
    } else {
      throw UsageError{"unknown option " + std::string(flag)};
    }
  }
  if (!have_data) throw UsageError{"--data is required"};
  return out;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw DataValidationError("Cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

run::RunSettings read_settings(const std::optional<fs::path>& file) {
  if (!file) return {};
  json::Json parsed;
  try {
    parsed = json::parse(read_text(*file));
  } catch (const InvalidValueError& e) {
    throw InvalidValueError("Settings file " + file->string() + " is not valid JSON: " + e.what());
  }
  return run::read_run_settings(parsed);
}

std::atomic<bool> g_cancel_requested{false};

extern "C" void request_cancel(int) { g_cancel_requested.store(true); }

// Ctrl-C (and a termination request) asks the engine to cancel; a second one is not caught.
struct CancelOnInterrupt {
  struct sigaction old_int{}, old_term{};
  CancelOnInterrupt() {
    g_cancel_requested = false;
    struct sigaction action{};
    action.sa_handler = request_cancel;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
  }
  ~CancelOnInterrupt() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
};

int run(const Arguments& args) {
  run::RunSettings settings = read_settings(args.settings);

  auto [minutes, info] = market::load_csv(args.data);
  BarTable bars = market::resample_ohlc(minutes, settings.signal_timeframe);
  info.timeframe = settings.signal_timeframe;
  std::optional<BarTable> execution_file;
  if (args.execution) execution_file = market::load_csv(*args.execution).first;
  std::optional<TickTable> ticks;
  json::Json tick_info;
  if (args.ticks) std::tie(ticks, tick_info) = market::load_tick_csv(*args.ticks);

  const bool live = ::isatty(STDERR_FILENO) == 1;
  RunProgress shown(stderr, live);
  const search::PoolFactory pools = workers::make_pool_factory();
  CancelOnInterrupt interrupts;

  run::RunOptions options;
  options.tick_data = ticks ? &*ticks : nullptr;
  options.tick_info = ticks ? &tick_info : nullptr;
  options.execution_data = execution_file ? execution_file->view() : minutes.view();
  options.pools = &pools;
  options.progress = [&shown](const search::Progress& p) { shown.progress(p.stage, p.current, p.total, p.message); };
  options.on_event = [&shown](const json::Json& record) { shown.event(record); };
  options.cancel_check = [] { return g_cancel_requested.load(); };

  json::Json result;
  try {
    result = run::run_search(bars.view(), info, settings.cfg, options);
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
  for (const char* a : args) {
    if (std::string_view(a) == "--help" || std::string_view(a) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  try {
    return run(parse_arguments(args));
  } catch (const UsageError& e) {
    std::cerr << "torvik-quarn run: " << e.message << "\n" << kUsage;
    return 2;
  } catch (const RunCancelled& e) {
    std::cerr << e.what() << "\n";
    return kCancelledStatus;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace torvik::app
