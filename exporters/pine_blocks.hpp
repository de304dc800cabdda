// The Pine Script of one modular entry block (internal to the exporters): the declarations of its
// indicator series and its long and short conditions, for the modular script to join.
//
// Every parameter is written as a number literal (integers as digits, reals as the engine's
// shortest number text). The script decides at the close of a bar and fills at the next bar's
// open, while the engine judges bar t - shift when it acts at bar t; so the judged bar is written
// as the history offset shift - 1 (`[0]` for shift 1), the bar before it as shift, and the EMA
// slope of price_vs_ema as shift - 1 + slope_bars. Series are named "entry", the block's
// position, then a suffix, so blocks never share a name.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::exporters::pine {

using json::Json;

struct PineEntryFragment {
  std::vector<std::string> decl;  // top-level declaration lines
  std::string long_condition;     // a boolean expression in an outer pair of parentheses
  std::string short_condition;
};

// The fragment of block `block` at position `index` (1 to 3) with its params mapping. Reads
// `shift` first (default 1): InvalidValueError "Unsupported modular_gp entry shift" below 1.
// Then InvalidValueError "Unknown modular_gp entry block: <id>" for an id outside the eleven,
// MissingKeyError for the first absent parameter in reading order, InvalidValueError /
// TypeMismatchError for a value that is no number of the required kind.
PineEntryFragment modular_gp_entry_pine(std::int64_t index, std::string_view block, const Json& params);

}  // namespace torvik::exporters::pine
