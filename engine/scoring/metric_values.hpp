// Reading values out of a metrics mapping the way every scoring rule does: a number as a real,
// a count as a whole number, a flag by its truth. These name the engine's value reader
// (engine/json/value_reader.hpp) in the words of the scoring rules.
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstdint>
#include <string_view>

namespace torvik::scoring {

using json::Json;

// A number (or boolean) as a real; anything else throws TypeMismatchError naming `key`.
double real_of(const Json& value, std::string_view key);
// A whole number: absent-like values (null) are 0, reals are cut towards zero, counts beyond the
// 64-bit range saturate (json::stored_count); a non-finite real throws InvalidValueError, a
// non-number TypeMismatchError, both naming `key`.
std::int64_t count_of(const Json& value, std::string_view key);
// The truth of a value: null, false, 0, an empty text, list or mapping are false.
bool is_truthy(const Json& value);

// The value under `key`, or null when the mapping lacks it (or is no mapping).
const Json& value_or_null(const Json& mapping, std::string_view key);

}  // namespace torvik::scoring
