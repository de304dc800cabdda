/*
 * Turns the words after `run` into a RunArguments, or throws UsageError at the first one it cannot
 * accept. The words are passed over up to three times: for help, then for the settings listing,
 * then for the options with their values, so either of the first two wins over a mistake elsewhere
 * on the line. Only the text is judged here and no file is touched; whether the paths exist or
 * collide is left to the checks the run makes later.
 */
#include "app/run_arguments.hpp"

#include <array>
#include <string_view>

namespace torvik::app {

const char* const kRunSynopsis =
    "usage: torvik-quarn run --data PRICES.csv [--settings SETTINGS.json] [--execution M1.csv]\n"
    "                        [--symbol NAME] [--ticks TICKS.csv] [--out RESULT.json]\n"
    "       torvik-quarn run --list-settings\n";

const char* const kRunOptions =
    "  --data       one-minute bars (a CSV file or a terminal export); bars further apart are refused\n"
    "  --settings   a JSON object of research settings by name; missing ones take their defaults\n"
    "  --execution  the one-minute bars fills replay on (default: the --data bars)\n"
    "  --symbol     the instrument (XAUUSD), in place of the one the file name gives (XAUUSD_M1.csv);\n"
    "               account-currency sizing needs a USD-quoted one, \"sizing_mode\": \"notional\" none\n"
    "  --ticks      bid/ask ticks, for the on-tick execution of fixed-family strategies only. No setting\n"
    "               makes a research run search those: its candidate_space \"preset\" (default\n"
    "               xauusd_auto) always seeds modular genomes, which replay on one-minute bars, so run\n"
    "               refuses --ticks; --execution names the one-minute bars fills replay on\n"
    "  --out        where the result goes (default: result.json); never one of the input files\n"
    "  --list-settings  every key a settings file may hold, with its type, bounds, default and\n"
    "               what it does\n"
    "Options take their value as --opt value or --opt=value. Exit status: 0 written, 1 refused,\n"
    "2 usage or output path error, 130 interrupted.\n";

namespace {

namespace fs = std::filesystem;

// A symbol as brokers write them: letters, digits and . _ / -, at most 32 characters.
bool is_symbol(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    // Explicit ranges keep the answer independent of the locale, and a byte outside ASCII simply
    // fails them, where the isalpha family needs an unsigned value.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

RunArguments parse_run_arguments(CommandArgs args) {
  RunArguments out;
  // Every word is looked at, even one standing where a value belongs: `--data --help` shows the
  // help.
  for (const char* a : args) {
    const std::string_view arg = a;
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
  }
  for (const char* a : args) {
    if (std::string_view(a) == "--list-settings") {
      out.list_settings = true;
      return out;
    }
  }
  // These two need flags of their own: data is a plain path and out starts as "result.json", so
  // neither shows by its content whether it was given. The optional fields show it by has_value().
  bool have_data = false, have_out = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (arg.empty() || arg.front() != '-' || arg == "-") throw UsageError{"unexpected argument \"" + std::string(arg) + "\""};
    const auto equals = arg.find('=');
    // Without an '=' the find gives npos and substr takes the whole word. Only the first '='
    // splits, so "--out=a=b.json" gives the name "--out" and the value "a=b.json".
    const std::string name(arg.substr(0, equals));
    constexpr std::array<std::string_view, 6> kOptions = {"--data", "--settings", "--execution", "--ticks", "--out",
                                                          "--symbol"};
    bool known = false;
    for (const auto option : kOptions) known = known || option == name;
    if (!known) throw UsageError{"unknown option " + name};
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else {
      if (k + 1 >= args.size()) throw UsageError{"missing value after " + name};
      // The next word is the value whatever it begins with, and advancing k keeps the loop from
      // reading it again as an option.
      value = args[++k];
    }
    if (value.empty()) throw UsageError{"empty value for " + name};
    auto set_once = [&](auto& slot, bool given) {
      if (given) throw UsageError{name + " is given twice"};
      slot = value;
    };
    if (name == "--data") {
      set_once(out.data, have_data);
      have_data = true;
    } else if (name == "--settings") {
      set_once(out.settings, out.settings.has_value());
    } else if (name == "--execution") {
      set_once(out.execution, out.execution.has_value());
    } else if (name == "--ticks") {
      set_once(out.ticks, out.ticks.has_value());
    } else if (name == "--out") {
      set_once(out.out, have_out);
      have_out = true;
    } else {
      // The form is checked before set_once, so a malformed second --symbol is reported as
      // malformed and not as given twice.
      if (!is_symbol(value)) {
        throw UsageError{"--symbol takes a symbol such as XAUUSD (letters, digits and . _ / -), not \"" + value + "\""};
      }
      set_once(out.symbol, out.symbol.has_value());
    }
  }
  if (!have_data) throw UsageError{"--data is required"};
  return out;
}

}  // namespace torvik::app
