// Linear-time forms of two pattern shapes that a backtracking engine runs in quadratic time.
//
// A multi-line "^\s*X" restarts at every line start and runs "\s*" over every following blank
// line, so a run of n blank lines costs n^2 steps before X is even tried. When X begins with a
// character that is not white space, every line start in a run of white space reaches the same
// first non-blank character, and X either matches there or not. scan_line_anchors() tries X once
// at each such character, in order, which gives the same matches as the literal pattern.
//
// "X.*?Y" and "X[^\n]*Y" scan to the line end from every X; on a long line of X's that is
// quadratic too. followed_on_its_line() answers whether they match from the matches of X and Y
// found once each (neither of which may overlap itself).
#pragma once

#include "service/library/source_pattern.hpp"
#include "service/library/source_text.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace torvik::library {

// What a try at one anchor answers: no match (the scan goes on), the end of a match (the scan
// goes on from there), or the end of the scan.
inline constexpr std::size_t kNoMatchHere = 0;
inline constexpr std::size_t kStopScan = static_cast<std::size_t>(-1);

// Calls try_at(line_start, anchor) for the first non-blank character `anchor` reached from a
// line start at or after the current position, for each such character once, left to right.
// `line_start` is the earliest such line start, where the literal pattern's match would begin.
template <class TryAt>
void scan_line_anchors(std::string_view text, TryAt&& try_at) {
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t line_start = position;
    if (position > 0 && text[position - 1] != '\n') {
      const std::size_t feed = text.find('\n', position);
      if (feed == std::string_view::npos) return;
      line_start = feed + 1;
    }
    const std::size_t anchor = skip_pattern_space(text, line_start);
    if (anchor >= text.size()) return;
    const std::size_t step = try_at(line_start, anchor);
    if (step == kStopScan) return;
    // After a miss every line start up to the anchor leads to the same anchor again.
    position = step == kNoMatchHere ? anchor + 1 : step;
  }
}

// True when some match of Y begins at or after the end of some match of X with no line feed in
// between. Both lists are in text order, as Matcher::find_all gives them.
bool followed_on_its_line(std::string_view text, const std::vector<Match>& x, const std::vector<Match>& y);

}  // namespace torvik::library
