// The MQL5 pieces of one fixed family that the classic expert-advisor template takes: input
// declarations, indicator handles with their creation and release, the body of RawSignal() and,
// for the volatility families, the Wilder ATR functions.
//
// Every signal reads closed bars only (shift 1 is the last closed bar) and answers +1, -1 or 0.
// Where the engine's family rule carries a state from bar to bar, the body rebuilds it by
// replaying up to 10000 closed bars, oldest first, on every new bar; a bar with an unavailable
// value is skipped. Indicators come from the terminal, except the ATR, which the expert advisor
// computes itself as the engine does.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <string>
#include <string_view>

namespace torvik::exporters {

struct FamilyFragments {
  std::string inputs;        // input lines, joined by line feeds
  std::string handles;       // handle declarations, one a line; may be empty
  std::string handle_code;   // handle creation, later lines indented by three blanks
  std::string release_code;  // handle release, indented likewise
  std::string signal_code;   // body of RawSignal(), beginning with a line feed
  std::string atr_code;      // wilder_atr_code() or empty
};

// The fragments of `family` (one of the engine's fixed families) from its params mapping, read
// in the family's order: MissingKeyError for a required key that is absent (the first in reading
// order), InvalidValueError for a value that is no number, TypeMismatchError for one of another
// kind. InvalidValueError for a family that is none of the eleven.
FamilyFragments family_fragments(std::string_view family, const json::Json& params);

// The rewrite that moves a family from the terminal's ATR handle hAtr to the expert advisor's own
// ATR: the signal starts with the refresh test and reads AtrValue(shift); every line naming hAtr
// leaves the handles, their creation and release. Families without hAtr are returned unchanged.
FamilyFragments with_wilder_atr(FamilyFragments fragments);

}  // namespace torvik::exporters
