// The command line of `torvik-quarn run`: its options, read as --opt value or --opt=value, and
// the usage text.
#pragma once

#include "app/commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace torvik::app {

struct RunArguments {
  std::filesystem::path data;
  std::optional<std::filesystem::path> settings, execution, ticks;
  std::filesystem::path out = "result.json";
  std::optional<std::string> symbol;  // the instrument, in place of the one the file name gives
  bool help = false;                  // --help or -h anywhere: nothing else is read
  bool list_settings = false;         // --list-settings anywhere (and no --help): nothing else is read
};

// A usage error: printed with the usage text, exit status 2.
struct UsageError {
  std::string message;
};

// UsageError "unknown option --x", "unexpected argument \"x\"", "missing value after --x",
// "empty value for --x", "--x is given twice", "--data is required", or a --symbol that is not a
// symbol.
RunArguments parse_run_arguments(CommandArgs args);

// The usage lines (printed after a usage error too) and the options that `run --help` adds.
extern const char* const kRunSynopsis;
extern const char* const kRunOptions;

}  // namespace torvik::app
