// How the screens read the values they compare: settings the user typed (numbers or numeric
// texts) and metrics a simulation wrote or a run stored.
//
// A metric that is NaN in memory reads exactly like the same metric stored as null, so a
// candidate reads the same before and after its metrics are stored, and a NaN can never pass a
// check that a null fails.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace torvik::scoring {

using json::Json;

// ---- settings ------------------------------------------------------------------------------

// A setting as a real: numbers, booleans (1 or 0) and texts holding a decimal number (blanks
// around it allowed, "inf" and "nan" included). A text that is no number throws
// InvalidValueError, any other value TypeMismatchError; both messages name `what` and the value.
double setting_real(const Json& value, std::string_view what);
// A setting as a whole number: integers, booleans, reals cut toward zero and texts holding an
// integer literal; past the int64 range it saturates (the day rules clamp it to a year). A
// non-finite real or a text that is no integer throws InvalidValueError, any other value
// TypeMismatchError. Both are json::real_number and json::saturating_whole of the engine's
// value reader.
std::int64_t setting_whole(const Json& value, std::string_view what);

// ---- metrics -------------------------------------------------------------------------------

// Null, or a real that is not a number: a value the metrics do not hold.
bool is_missing_metric(const Json& value);
// The value under `key` with a NaN read as null (absent is null as well).
Json stored_metric(const Json& metrics, std::string_view key);
// The metric as a real; absent, null and NaN read as 0 (false reads 0, true 1). A value that is
// no number throws TypeMismatchError.
double metric_or_zero(const Json& metrics, std::string_view key);
// The metric as a whole number (reals cut toward zero); absent, null and NaN read as 0.
std::int64_t whole_metric_or_zero(const Json& metrics, std::string_view key);

// ---- text and rounding ---------------------------------------------------------------------

// The value written with exactly two decimals, "5.31".
std::string two_decimals(double value);
// The value rounded to `decimals` decimal places, correctly rounded from its exact binary value
// with ties to even; non-finite values are returned as they are.
double round_decimals(double value, int decimals);

// Floor division of whole numbers, as the settings arithmetic needs it for negative values.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

}  // namespace torvik::scoring
