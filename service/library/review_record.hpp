// Members both review records end with or share.
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>

namespace torvik::library {

// source_name: the final component of the file name, cut to this many code points.
inline constexpr std::size_t kMaxSourceNameLength = 180;

inline constexpr const char* kValidationScope = "static_source_review_only";

// compiled, executed and live_validated, always false: a review runs nothing.
inline void add_unvalidated_flags(json::Json& record) {
  record["compiled"] = false;
  record["executed"] = false;
  record["live_validated"] = false;
}

}  // namespace torvik::library
