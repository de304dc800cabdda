/*
 * Forwards each call to the engine's shared value reader, so the scoring rules convert JSON values
 * by the same rules as its other users.
 */
#include "engine/scoring/metric_values.hpp"

#include "engine/json/value_reader.hpp"

namespace torvik::scoring {

double real_of(const Json& value, std::string_view key) { return json::stored_real(value, key); }

std::int64_t count_of(const Json& value, std::string_view key) {
  return value.is_null() ? 0 : json::stored_count(value, key);
}

bool is_truthy(const Json& value) { return json::is_truthy(value); }

const Json& value_or_null(const Json& mapping, std::string_view key) { return json::value_or_null(mapping, key); }

}  // namespace torvik::scoring
