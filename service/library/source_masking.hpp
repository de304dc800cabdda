// Comments and double-quoted strings blanked, so that later patterns see code only, and the
// delimiter check on the blanked text. Both reviewers use these in the same form.
//
// Masking walks the code points of the source and replaces every character of a "//" or "/* */"
// comment and of a double-quoted string (its quotes included) by one space, keeping every line
// feed: the masked text has the source's length in code points and its line feeds in place.
// Inside a string a backslash blanks itself and the next character (a line feed stays). A line
// feed does not end a string, and an unterminated comment or string runs to the end of the text.
// Single quotes get no treatment. A carriage return is blanked inside comments and strings and
// kept in code. An ill-formed UTF-8 sequence counts as one character.
//
//   mask_comments_and_strings("x = \"}\"; // {")  ->  "x =    ;     "
#pragma once

#include <string>
#include <string_view>

namespace torvik::library {

std::string mask_comments_and_strings(std::string_view source);

inline constexpr const char* kMismatchedDelimiter = "Mismatched or unexpected delimiter in source.";
inline constexpr const char* kUnclosedDelimiter = "Unclosed delimiter in source.";

// The delimiter check over masked text: "{", "(" and "[" are pushed; "}", ")" and "]" must find
// their own opener on top. Gives the error text of the first problem, or nullptr when every
// opener is closed in order (the check stops at the first mismatch).
const char* delimiter_error(std::string_view masked);

}  // namespace torvik::library
