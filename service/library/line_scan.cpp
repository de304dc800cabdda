/*
 * Decides in one forward pass over two ordered match lists whether a Y follows an X on the same
 * line.
 */
#include "service/library/line_scan.hpp"

namespace torvik::library {

bool followed_on_its_line(std::string_view text, const std::vector<Match>& x, const std::vector<Match>& y) {
  std::size_t next_y = 0;
  std::size_t line_end = 0;  // the first line feed at or after the current X end
  bool line_end_known = false;
  for (const Match& head : x) {
    const std::size_t from = head.whole.end;
    while (next_y < y.size() && y[next_y].whole.begin < from) ++next_y;
    // X ends only grow, so once no Y is left for this X, none is left for later ones.
    if (next_y == y.size()) return false;
    if (!line_end_known || line_end < from) {
      line_end = text.find('\n', from);
      if (line_end == std::string_view::npos) line_end = text.size();
      line_end_known = true;
    }
    // Testing the nearest Y is enough: if it lies past the line end, so do all later ones.
    if (y[next_y].whole.begin <= line_end) return true;
  }
  return false;
}

}  // namespace torvik::library
