// Structure checks of a generated Pine Script (test-only): what any script the generators write
// must satisfy, whatever the strategy. Each problem found is one line of the result.
//
//   - the first line is //@version=6; line feeds only; exactly one final line feed;
//     `empty_lines` empty lines;
//   - ASCII, apart from one middle dot on the archive line (line 2);
//   - blanks only, indentation in steps of four, deeper only below an if / else line;
//   - every name is declared on an earlier line before it is read or reassigned (entry<digit>
//     series included), apart from the price series and the built-ins the generators use;
//   - history offsets are non-negative integer literals or integer inputs;
//   - brackets balance and nest on every line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvik::testing::pine {

std::vector<std::string> lint(std::string_view script, int empty_lines);

// Empty lines of the two scripts.
inline constexpr int kFamilyEmptyLines = 3;
inline constexpr int kModularEmptyLines = 8;

}  // namespace torvik::testing::pine
