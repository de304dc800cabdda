// Text rules shared by the source reviewers: UTF-8 code points, the white space of the pattern
// dialect, the final component of a file name under Windows rules, cuts by code points and the
// entry checks every imported source passes before it is reviewed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvik::library {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// The code point that starts at byte `i` of `text`; `i` moves past it. An ill-formed sequence
// (overlong, surrogate, above U+10FFFF, cut short) gives kInvalidCodePoint and moves one byte.
char32_t next_code_point(std::string_view text, std::size_t& i);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// White space as the pattern dialect's "\s" reads it (PCRE2 with Unicode properties): tab, line
// feed, vertical tab, form feed, carriage return, next line (U+0085), the Mongolian vowel
// separator (U+180E) and the separators of categories Zs, Zl, Zp.
bool is_pattern_space(char32_t c);

// The byte offset of the first code point at or after `i` that is not white space.
std::size_t skip_pattern_space(std::string_view text, std::size_t i);

// The text without white space at either end.
std::string_view trim_pattern_space(std::string_view text);

// The first `count` code points of the text (all of it when it is shorter).
std::string_view cut_code_points(std::string_view text, std::size_t count);

// The final component of a file name as Windows reads it: the text after the last "/" or "\",
// and without a drive prefix such as "C:" ("C:\a\My EA.mq5" and "C:My EA.mq5" give "My EA.mq5").
std::string_view final_path_component(std::string_view filename);

// The three refusals of an imported source, in the order they are checked.
struct EntryTexts {
  const char* empty;           // empty or only white space
  const char* not_plain_text;  // holds U+0000 or is not UTF-8
  const char* too_large;       // more UTF-8 bytes than the limit
};

// Throws DataValidationError with the text of the first check the source fails.
void check_source_entry(std::string_view source, std::size_t max_bytes, const EntryTexts& texts);

}  // namespace torvik::library
