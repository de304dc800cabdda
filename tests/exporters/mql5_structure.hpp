// Structure checks on generated MQL5 source that need no compiler: text form, brackets, the
// indicator handle lifecycle and the fixed safety settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvik::testing {

// Every problem found, one sentence each; empty when the source passes. `magic` is the magic
// number the source must declare.
std::vector<std::string> mql5_structure_problems(std::string_view source, long magic);

// The body of the function whose definition line is `signature` (the lines between its braces),
// or an empty text when there is none.
std::string function_body(std::string_view source, std::string_view signature);

}  // namespace torvik::testing
