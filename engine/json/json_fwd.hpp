// The engine's JSON value declared, not defined: for headers that only pass one on (by
// reference, by pointer, or as the declared result of a function). A file that builds, reads or
// copies a value includes engine/json/json.hpp, whose parser and writer make it the heaviest
// header of the tree.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace torvik::json {

using Json = nlohmann::ordered_json;
struct DumpOptions;

}  // namespace torvik::json
