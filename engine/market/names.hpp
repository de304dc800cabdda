// File and column names: the dataset-name rule that reads symbol and timeframe from a file name,
// and the header normalisation the loaders and the folder listing match column names by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvik::market {

// The file name without its last extension ("a.b.csv" -> "a.b"; ".csv" and "name." keep their dot).
std::string_view file_stem(std::string_view file_name);

// The stem with one leading upload prefix (ten hexadecimal digits, either case, and "_") removed.
std::string_view dataset_stem(std::string_view file_name);

struct DatasetName {
  std::string symbol;
  std::string timeframe;
};

// Symbol and timeframe as written: after the upload prefix, a run of ASCII letters and digits,
// "_", and a second such run (anything may follow). None when the name does not start that way.
//   a1B2c3D4e5_XAUUSD_M1.csv -> XAUUSD, M1      XAU_USD_M1.csv -> XAU, USD      XAUUSD-M1.csv -> none
std::optional<DatasetName> parse_dataset_name(std::string_view file_name);

// The symbol of a tick file: after the upload prefix, a run of ASCII letters and digits followed
// by "_" (EURUSD_ticks.csv -> EURUSD). None when the name does not start that way.
std::optional<std::string> parse_tick_symbol(std::string_view file_name);

// Bar-file header normalisation: surrounding white space removed, every "<" and ">" removed,
// lower-cased, every blank replaced by "_" ("<TICKVOL>" -> "tickvol", "Tick Volume" -> "tick_volume").
std::string normalise_header(std::string_view header);

// Tick-file header normalisation: the same without removing angle brackets ("<BID>" stays "<bid>").
std::string normalise_tick_header(std::string_view header);

}  // namespace torvik::market
