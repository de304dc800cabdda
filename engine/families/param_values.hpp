// Reading parameters out of specification mappings (internal to the families folder).
//
// Parameters are JSON numbers; a boolean reads as 1 or 0 and a numeric text is parsed, as a
// loosely typed stored specification may hold them. A key that is absent throws MissingKeyError
// naming it, a text holding no number (or a number past the int64 range) InvalidValueError, a
// value of another kind (null, list, mapping) TypeMismatchError.
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvik::families::detail {

using json::Json;

// The value under `key`; MissingKeyError when absent, TypeMismatchError when `mapping` is no mapping.
const Json& require(const Json& mapping, std::string_view key);
// The value under `key`, or nullptr when absent (or when `mapping` is no mapping).
const Json* find(const Json& mapping, std::string_view key);

// Whole number: integers as they are, reals cut toward zero, texts holding an integer literal.
std::int64_t to_integer(const Json& value, std::string_view key);
// Real number: integers and reals converted, texts holding a decimal number.
double to_real(const Json& value, std::string_view key);
// A decimal number in a text (blanks around it and a sign allowed), or nullopt.
std::optional<double> parse_real_text(std::string_view text);

std::int64_t integer_param(const Json& params, std::string_view key);
double real_param(const Json& params, std::string_view key);
// A window or span for the indicators: a whole number that fits an int.
int bars_param(const Json& params, std::string_view key);
int bars_param_or(const Json& params, std::string_view key, int fallback);
double real_param_or(const Json& params, std::string_view key, double fallback);

// Python-style falsiness: null, false, 0, and the empty text, list and mapping.
bool is_empty_value(const Json& value);

// x rounded to 4 decimal places, ties of the exact binary value to even.
double round4(double x);

}  // namespace torvik::families::detail
