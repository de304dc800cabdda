// Text rules of the settings: blanks trimmed, case folded, lengths in code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::service {

// Leading and trailing whitespace removed (blank, tab, line breaks, form feed, vertical tab).
std::string_view trim(std::string_view text);

std::string ascii_lower(std::string_view text);

// Every byte but the ASCII letters, digits, "-", ".", "_" and "~" (and "/" when `keep_slash`)
// written as %XX with upper-case hexadecimal digits: one part of an address.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// The entries of a comma-separated list, each trimmed, empty ones dropped, in order.
std::vector<std::string> split_list(std::string_view text);

// Full Unicode case folding of UTF-8 text ("Straße" -> "strasse"). Administrator addresses are
// stored folded and compared folded through this one function. Invalid UTF-8 is folded as the
// replacement character would be, so a malformed address never matches a real one.
std::string casefold(std::string_view utf8);

// True when the text holds a control character: U+0000..U+001F, U+007F, or U+0080..U+009F in
// UTF-8 (the bytes C2 80..C2 9F).
bool has_control_character(std::string_view utf8);

// Number of Unicode code points of UTF-8 text.
std::size_t code_points(std::string_view utf8);

}  // namespace torvik::service
