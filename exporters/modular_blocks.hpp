// The MQL5 pieces of one entry block of a modular genome: its inputs, handle or cache globals,
// handle creation and release, helper functions (the block's own Wilder ATR, the Supertrend
// replay, the reference ATR, the MACD) and its long and short conditions at the block's bar
// shift. Identifiers carry the block's position (Entry1..., hEntry1...), so up to three blocks,
// also of one kind, stand side by side in one expert advisor.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace torvik::exporters {

struct EntryBlockCode {
  std::vector<std::string> inputs;
  std::vector<std::string> handles;
  std::vector<std::string> handle_init;
  std::vector<std::string> release;
  std::vector<std::string> atr_blocks;  // helper texts, each beginning and ending with a line feed
  std::string long_condition;           // parenthesised boolean expression
  std::string short_condition;
};

// The code of the entry block `block` at position `index` (from 1). Reads `shift` first (1 when
// absent), then the kind's parameters in its order: InvalidValueError "Unknown modular_gp entry
// block: <block>" for an id outside the engine's entry catalogue, MissingKeyError for a missing
// parameter, InvalidValueError / TypeMismatchError for one that is no number.
EntryBlockCode modular_gp_entry_block(int index, std::string_view block, const json::Json& params);

}  // namespace torvik::exporters
