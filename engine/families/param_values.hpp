// Rounding of drawn parameter values (internal to the families folder). Parameters are read
// with the engine's one value reader, engine/json/value_reader.hpp.
#pragma once

#include "engine/json/value_reader.hpp"

namespace torvik::families::detail {

// x rounded to 4 decimal places, ties of the exact binary value to even.
double round4(double x);

}  // namespace torvik::families::detail
