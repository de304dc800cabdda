/*
 * Decides whether a run may start, one question per function, and answers a refusal with an
 * exception whose type sets the exit status: OutputPathError leads to 2, the engine's errors to 1.
 * The run calls them in the order of what they need: first the paths, then the settings file and
 * its contents, then the loaded bars. No state is kept between the calls, and the settings and bar
 * descriptions passed in are left unchanged. The small text helpers build the lists and quantities
 * the messages show.
 */
#include "app/run_checks.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/json.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/run/preset.hpp"
#include "engine/run/settings_checks.hpp"
#include "engine/simulation/modular_sizing.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvik::app {

namespace {

namespace fs = std::filesystem;
using json::Json;

// 20000 -> "20,000"
std::string grouped(std::int64_t n) { return run::grouped_whole(static_cast<double>(n)); }

// Puts ", " between names and last_separator before the final one: a, b, c with " and " gives "a,
// b and c". One name comes back alone, and no names give an empty string.
std::string joined(const auto& names, std::string_view last_separator) {
  std::string out;
  std::size_t k = 0;
  for (const auto& name : names) {
    if (k > 0) out += k + 1 == std::size(names) ? last_separator : ", ";
    out += name;
    ++k;
  }
  return out;
}

// The first three names are written out here, not taken from settle_preset, so a change to the
// names accepted there must be repeated here for the refusal to list them correctly.
std::string valid_presets() {
  std::vector<std::string> names = {"xauusd_auto", "modular_gp", "custom"};
  for (const auto& t : families::XAUUSD_TEMPLATES) names.emplace_back(t.id);
  return joined(names, " and ");
}

std::string valid_families() {
  std::vector<std::string> names;
  for (const auto name : families::GENETIC_FAMILIES) names.push_back("\"" + std::string(name) + "\"");
  return joined(names, " and ");
}

// The text of a settings value as a refusal shows it.
std::string shown(const Json& value) { return json::shown_value(value); }

}  // namespace

void check_output_path(const RunArguments& args) {
  struct stat out {};
  if (::stat(args.out.c_str(), &out) != 0) return;  // nothing there yet: no input can be it
  if (S_ISDIR(out.st_mode)) {
    throw OutputPathError{"--out " + args.out.string() + " is a folder; name the result file in it, such as " +
                          (args.out / "result.json").string()};
  }
  const std::pair<const char*, const std::optional<fs::path>> inputs[] = {
      {"--data", args.data}, {"--settings", args.settings}, {"--execution", args.execution}, {"--ticks", args.ticks}};
  // Device and inode identify the file itself, so a hard link or another spelling of the path is
  // caught too, which comparing path texts would miss. An input that cannot be examined is skipped
  // here and left to its loader to report.
  for (const auto& [option, path] : inputs) {
    struct stat in {};
    if (!path || ::stat(path->c_str(), &in) != 0) continue;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      throw OutputPathError{"--out " + args.out.string() + " is the same file as " + option + " " + path->string() +
                            "; the result would overwrite it: name another result file"};
    }
  }
}

run::RunSettings read_settings_file(const fs::path& file) {
  const std::string name = "Settings file " + file.string();
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw DataValidationError(name + " not found");
    throw DataValidationError("Cannot read settings file " + file.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw DataValidationError(name + " is not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxSettingsBytes) throw DataValidationError(name + " is larger than 4 MiB");
  // O_NONBLOCK: should the path have become a FIFO since, the open does not wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw DataValidationError("Cannot read settings file " + file.string() + ": " + std::strerror(errno));
  std::string text;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read before any byte arrives is no failure of the file, so the
    // read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the reason is kept before the descriptor is released.
      const int saved = errno;
      ::close(fd);
      throw DataValidationError("Cannot read settings file " + file.string() + ": " + std::strerror(saved));
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    // The size checked earlier is that of the path before the open, and the file may have grown or
    // been replaced since. Counting the bytes really read holds the limit regardless, with at most
    // one chunk of excess in memory.
    if (text.size() > kMaxSettingsBytes) {
      ::close(fd);
      throw DataValidationError(name + " is larger than 4 MiB");
    }
  }
  ::close(fd);
  Json parsed;
  try {
    // Only a parse failure gets the file name put before it. read_run_settings runs outside the
    // try, so its refusals of a key or a value pass through as they are.
    parsed = json::parse(text);
  } catch (const InvalidValueError& e) {
    throw InvalidValueError(name + " is not valid JSON: " + e.what());
  }
  return run::read_run_settings(parsed);
}

void check_settings_before_load(const run::RunSettings& settings, const RunArguments& args) {
  if (args.ticks) {
    throw DataValidationError(
        "--ticks applies to fixed-family strategies only, and every strategy a research run searches is a modular "
        "genome (architecture \"modular_gp\"; the candidate_space \"preset\" setting chooses how they are seeded, "
        "not another architecture), which replays on one-minute bars: leave out --ticks " +
        args.ticks->string() + " (--execution names one-minute bars for the fills)");
  }
  SearchConfig cfg = settings.cfg;  // settling replaces the copy's candidate space, never the original's
  const run::SettledPreset preset = run::settle_preset(cfg);
  // Settling leaves genetic_mode false for a preset that a research run cannot search, and this is
  // where that becomes a refusal.
  if (!preset.genetic_mode) {
    throw InvalidValueError("Unknown research preset " + shown(preset.preset) + " in candidate_space; the presets are " +
                            valid_presets());
  }
  // The families list is checked for the "custom" preset alone; under another preset it is not
  // looked at here. A value that is not an array and an empty array get the same message, while a
  // wrong entry is named, the first one found ending the check.
  if (preset.preset == "custom") {
    const Json& chosen = json::value_or_null(cfg.space(), "families");
    if (!chosen.is_array() || chosen.empty()) {
      throw InvalidValueError("Custom search must include one or more supported indicator families: candidate_space "
                              "\"families\" lists them, from " + valid_families());
    }
    for (const Json& family : chosen) {
      if (!families::is_genetic_family(family)) {
        throw InvalidValueError("Custom search must include one or more supported indicator families: " +
                                shown(family) + " is none; the families are " + valid_families());
      }
    }
  }
}

std::string gap_text(double seconds) {
  struct Unit {
    double seconds;
    const char *one, *many;
  };
  constexpr Unit kUnits[] = {{86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"}};
  // Units go from largest to smallest and the first that divides the gap evenly wins. 14400 is
  // under one day but exactly 4 hours, so "4 hours"; 5400 is 1.5 hours, so "90 minutes"; 90 is 1.5
  // minutes and falls through to seconds.
  for (const auto& u : kUnits) {
    const double count = seconds / u.seconds;
    if (count >= 1 && count == std::floor(count)) {
      return grouped(static_cast<std::int64_t>(count)) + " " + (count == 1 ? u.one : u.many);
    }
  }
  char text[32];
  // %g drops trailing zeros and keeps six significant digits, so 0.5 prints as "0.5" and 90 as
  // "90".
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
}

void check_minute_bars(const DatasetInfo& info, const std::string& option) {
  constexpr double kMinute = 60.0;
  // A table with no median gap is refused as well, described as "without a time step". The exact
  // comparison with 60 is meant: 60.5 seconds is refused.
  if (info.median_gap_seconds && *info.median_gap_seconds == kMinute) return;
  const std::string apart = info.median_gap_seconds ? gap_text(*info.median_gap_seconds) + " apart" : "without a time step";
  // The gap is the median step between consecutive bars, so a few missing minutes change nothing.
  throw DataValidationError(option + " " + info.name + ": this file holds bars " + apart +
                            "; a research run needs one-minute bars");
}

// Notional sizing passes whatever the symbol. Otherwise the first symbol decides, and an empty one
// stands for none. When --symbol was given, the run has already replaced the list with that one
// name, so symbol_given only chooses how the message says where the symbol came from.
void check_instrument(const DatasetInfo& info, const SearchConfig& cfg, bool symbol_given) {
  if (cfg.sizing_mode == "notional") return;
  const std::string symbol = info.symbols.empty() ? std::string() : info.symbols.front();
  if (simulation::usd_conversion(symbol) != simulation::UsdConversion::None) return;
  const std::string read =
      symbol_given   ? "the symbol given with --symbol is " + symbol
      : symbol.empty() ? "no symbol could be read from the file name " + info.name +
                             " (a name such as XAUUSD_M1.csv gives the symbol XAUUSD)"
                       : "the symbol read from the file name " + info.name + " is " + symbol;
  throw DataValidationError("Account-currency sizing (\"sizing_mode\": \"" + cfg.sizing_mode +
                            "\") needs a USD-quoted instrument such as XAUUSD, and " + read +
                            ": name the instrument with --symbol (for example --symbol XAUUSD), or set "
                            "\"sizing_mode\": \"notional\" in the settings");
}

// The run prints this line before it checks the bar spacing, so a refused file has still been
// described. A missing symbol or timeframe shows as "none", and the singular is used for exactly
// 1.
std::string load_line(const DatasetInfo& info) {
  const std::string symbol = info.symbols.empty() ? "none" : info.symbols.front();
  const std::string timeframe = info.timeframe ? *info.timeframe : "none";
  return "Loaded " + info.name + ": " + grouped(info.rows) + " rows from " + info.start + " to " + info.end +
         ", symbol " + symbol + ", timeframe " + timeframe + "; removed " + grouped(info.duplicates_removed) +
         (info.duplicates_removed == 1 ? " duplicate" : " duplicates") + " and " + grouped(info.invalid_rows_removed) +
         (info.invalid_rows_removed == 1 ? " invalid row" : " invalid rows");
}

}  // namespace torvik::app
