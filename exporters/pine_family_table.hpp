// The Pine Script rows of the eleven fixed families (internal to the exporters): each family's
// parameters in checking order with their labels, ranges and defaults, the input line each one
// becomes, and the code lines that reduce the family's indicators to the series `signal`.
#pragma once

#include <span>
#include <string_view>

namespace torvik::exporters::pine {

struct PineParam {
  std::string_view key;     // in the specification's params
  std::string_view label;   // in the refusal messages
  double low;               // supported range, both ends included
  double high;
  bool integer;
  bool required;
  double fallback;          // taken when the key is missing and the parameter is not required
  std::string_view input_prefix;  // the input line is prefix, parameter text, suffix
  std::string_view input_suffix;
};

struct PineFamily {
  std::string_view family;  // one of the engine's family names
  std::span<const PineParam> params;
  std::span<const std::string_view> code;
  bool fast_below_slow;     // `fast` must be smaller than `slow`
};

// The rows, one per fixed family of the engine.
std::span<const PineFamily> pine_families();
// The row of a family name, or nullptr.
const PineFamily* find_pine_family(std::string_view family);

}  // namespace torvik::exporters::pine
