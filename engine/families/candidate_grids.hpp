// The bounded grids of the no-preset candidate space (internal to the families folder).
#pragma once

#include "engine/json/json.hpp"

#include <vector>

namespace torvik::families {

// The values of `bollinger_deviations` ([2.0] when the key is missing), as distinct ascending
// reals; InvalidValueError "Bollinger deviations must be 0.5..5" otherwise.
std::vector<double> bollinger_deviations(const json::Json& space);

// The EMA, RSI, Bollinger and Donchian grid entries of a space, at most 500 of them.
std::vector<json::Json> bounded_grid_specs(const json::Json& space);

}  // namespace torvik::families
