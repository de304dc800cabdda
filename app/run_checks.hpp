// What `torvik-quarn run` checks before any work: the output path against the inputs, the
// settings file as a file, the settings that need no data, and the loaded bars. Each refusal
// names the value it found and how to get past it, and every one comes before the first
// progress line and before any worker process starts.
#pragma once

#include "app/run_arguments.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/run/settings_file.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace torvik::app {

// An output path that would overwrite an input or is a folder: exit status 2, like a usage error.
struct OutputPathError {
  std::string message;
};

// OutputPathError when --out is a folder, or when it resolves (links, "./", "..") to the same
// file as --data, --settings, --execution or --ticks.
void check_output_path(const RunArguments& args);

// The settings file read as the loaders read files: an existing regular file of at most 4 MiB
// holding a JSON object of settings. DataValidationError "Settings file <f> not found",
// "... is not a regular file", "... is larger than 4 MiB", "Cannot read settings file <f>: <why>";
// InvalidValueError "... is not valid JSON: <why>" and the settings reader's own refusals
// (run::read_run_settings; an unknown key names the nearest known one).
run::RunSettings read_settings_file(const std::filesystem::path& file);
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{4} << 20;

// The refusals the settings alone decide: tick data for a run of modular genomes, a preset or
// a family that does not exist (listing those that do).
void check_settings_before_load(const run::RunSettings& settings, const RunArguments& args);

// The refusals the loaded bars decide: bars not one minute apart (named by their median gap),
// and account-currency sizing of an instrument that is not quoted in US dollars (naming the
// symbol read and both ways out). `option` is the option that named the file.
void check_minute_bars(const DatasetInfo& info, const std::string& option);
void check_instrument(const DatasetInfo& info, const SearchConfig& cfg, bool symbol_given);

// "Loaded XAUUSD_M1.csv: 20,000 rows from 2024-01-02 01:00:00 to 2024-01-31 23:59:00, symbol
// XAUUSD, timeframe M1; removed 0 duplicates and 3 invalid rows"
std::string load_line(const DatasetInfo& info);

// "1 day", "4 hours", "5 minutes", "90 seconds", "0.5 seconds"
std::string gap_text(double seconds);

}  // namespace torvik::app
