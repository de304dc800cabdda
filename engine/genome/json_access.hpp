// Small tests on specification values shared by the genome's source files (not public); the
// lookups themselves are the engine's value reader, engine/json/value_reader.hpp.
#pragma once

#include "engine/json/json.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/errors/errors.hpp"

#include <string>
#include <string_view>

namespace torvik::genome::detail {

using json::Json;

// A value that counts as "nothing" where a mapping or list may be absent: null or empty.
inline bool is_nothing(const Json* value) {
  return value == nullptr || value->is_null() || ((value->is_object() || value->is_array()) && value->empty());
}

// Integers and reals; booleans are not numbers here.
inline bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

inline std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

}  // namespace torvik::genome::detail
