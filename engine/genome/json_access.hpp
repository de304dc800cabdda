// Small lookups on specification mappings shared by the genome's source files (not public).
#pragma once

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"

#include <string>
#include <string_view>

namespace torvik::genome::detail {

using json::Json;

// The member under `key`; MissingKeyError when the mapping lacks it, TypeMismatchError when the
// value is not a mapping at all.
inline const Json& member(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    throw TypeMismatchError("expected a mapping holding '" + std::string(key) + "', got " + json::dumps(mapping));
  }
  auto it = mapping.find(key);
  if (it == mapping.end()) throw MissingKeyError(std::string(key));
  return *it;
}

// The member under `key`, or nullptr when the value is not a mapping or lacks the key.
inline const Json* find_member(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

// A value that counts as "nothing" where a mapping or list may be absent: null or empty.
inline bool is_nothing(const Json* value) {
  return value == nullptr || value->is_null() || ((value->is_object() || value->is_array()) && value->empty());
}

// Integers and reals; booleans are not numbers here.
inline bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

inline std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

}  // namespace torvik::genome::detail
