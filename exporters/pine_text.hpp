// What both Pine Script generators share (internal to the exporters): the parameter text of the
// fixed families, the declaration's title, the archive id of the header, the strategy()
// declaration and the header comments.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace torvik::exporters::pine {

using json::Json;

// One fixed-family parameter checked and written for the script. `value` is the raw parameter
// (nullptr when the key is missing): a number (a boolean counts as 1 or 0) or a numeric text.
// InvalidValueError, first failing check wins:
//   "Invalid <label> parameter"                  missing, null, another kind, a text holding no number
//   "<label> parameter is outside the supported range"   not finite, below low or above high
//   "<label> parameter must be an integer"       `integer` and a fractional part (after the range)
// An integer parameter is written as its decimal digits (12.0 gives 12), a real one with at most
// eight significant digits, trailing zeros dropped (2.718281828 gives 2.7182818, 15.0 gives 15).
std::string number(const Json* value, std::string_view label, double low, double high, bool integer = false);
// The two halves of number(): the checked value, and its text.
double checked_number(const Json* value, std::string_view label, double low, double high, bool integer);
std::string number_text(double checked, bool integer);

// The declaration's title: the name reduced to ASCII letters, digits, blanks, "_", "." and "-",
// trimmed, "TORVIK Strategy" when nothing is left, cut to 64 characters. `name` must be a text.
std::string title(const Json& name);

// The archive id of the header: the hexadecimal digits of `strategy_id` (case kept), at most 12,
// "local" when there are none. `strategy_id` must be a text.
std::string safe_id(const Json& strategy_id);

// strategy("<title>", overlay = true, ...): one position at a time, 1 % of equity from 10000,
// no costs, market orders filled at the next bar's open, evaluated once per closed bar.
std::string strategy_declaration(std::string_view title);

// The archive line of the header: "// TORVIK Quarn <what> export · archive <safe_id>".
std::string archive_line(std::string_view what, const Json& strategy_id);

// A script being written: every line ends with a line feed.
class ScriptLines {
 public:
  void add(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  template <class Lines>
  void add_all(const Lines& lines) {
    for (const auto& line : lines) add(line);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The header comments after the archive line, and the plot line that ends both scripts.
inline constexpr std::string_view kEditableComment =
    "// Generated source is editable. Review and compile it in TradingView Pine Editor before use or publication.";
inline constexpr std::string_view kParityComment =
    "// Historical research, TradingView fills, indicator seeding, fees and data may differ; parity is not claimed.";
inline constexpr std::string_view kPropertiesComment =
    "// Set commission, slippage, symbol properties and sizing in TradingView Strategy Properties before comparing "
    "results.";
inline constexpr std::string_view kSignalPlot =
    "plot(signal > 0 ? 1 : signal < 0 ? -1 : 0, \"TORVIK signal\", color = signal > 0 ? color.lime : signal < 0 ? "
    "color.red : color.gray, display = display.data_window)";
// The middle dot of the archive line, in UTF-8.
inline constexpr std::string_view kMiddleDot = "\xc2\xb7";

}  // namespace torvik::exporters::pine
