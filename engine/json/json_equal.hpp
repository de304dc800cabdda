// Equality of JSON values as the strategy exports compare a stored strategy with its run's:
// deep, member order ignored, numbers by value (2 equals 2.0), true and false equal to 1 and 0,
// null equal only to null. And the one emptiness rule of optional members.
//
//   json_equal(parse(R"({"a": 14, "b": true})"), parse(R"({"b": 1, "a": 14.0})"))  -> true
#pragma once

#include "engine/json/json.hpp"

namespace torvik::json {

// Objects: the same member names with equal values; arrays: equal elements in order; texts:
// the same characters; numbers and booleans: the same numeric value (NaN equals nothing).
bool json_equal(const Json& a, const Json& b);

// "Empty": null, false, 0, 0.0, the empty text, an empty array or an empty object.
bool is_falsy(const Json& value);

}  // namespace torvik::json
