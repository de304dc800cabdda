/*
 * Pins how source text is blanked and how brackets are then checked, by tables of exact inputs and
 * results. Masking turns comments and double-quoted strings into spaces, one for each code point,
 * and keeps line feeds, so positions in the masked text still fit the source. The delimiter check
 * runs on masked text, so a bracket inside a comment or a string does not count, while one in
 * single quotes does.
 */
#include "service/library/source_masking.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik::library {
namespace {

struct MaskCase {
  const char* what;
  std::string source;
  std::string masked;
};

TEST(SourceMasking, BlanksCommentsAndStringsCharacterForCharacter) {
  // The expected widths can be counted by hand. In "a // b\nc" the space after "a" stays and the
  // four characters of "// b" become four more, which makes five before the line feed.
  const MaskCase cases[] = {
      {"line comment up to the line feed", "a // b\nc", "a     \nc"},
      {"block comment over lines", "a /* b\n c */ d", "a     \n      d"},
      {"block comment opened by its own slash", "/*/ x */y", "        y"},
      {"closing brace in a string", "x = \"}\";", "x =    ;"},
      {"escaped quote stays inside the string", "\"a\\\"b\" c", "       c"},
      {"escaped backslash ends before the quote", "\"a\\\\\" }", "      }"},
      {"backslash before a line feed keeps it", "\"a\\\nb\" c", "   \n   c"},
      {"a line feed does not end a string", "\"a\nb\" c", "  \n   c"},
      {"unterminated block comment runs to the end", "a /* b\nc", "a     \n "},
      {"unterminated string runs to the end", "a \"b\nc }", "a   \n   "},
      {"backslash as the last character", "\"\\", "  "},
      {"single quotes get no treatment", "c = '}';", "c = '}';"},
      {"a quote between single quotes opens a string", "c = '\"'; }", "c = '     "},
      {"a carriage return is kept in code", "a\r\nb", "a\r\nb"},
      {"a carriage return is blanked in a comment", "// x\r\nb", "     \nb"},
      {"a carriage return is blanked in a string", "\"x\r\n\" b", "   \n  b"},
      {"one space per code point", "\xC3\xA9 // \xC3\xBC\xE2\x82\xAC\n\"\xF0\x9F\x98\x80\"", "\xC3\xA9      \n   "},
      {"slash and star apart are code", "a / b * c", "a / b * c"},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_comments_and_strings(c.source), c.masked);
  }
}

TEST(SourceMasking, DelimiterCheckStopsAtTheFirstMismatch) {
  struct Case {
    std::string source;
    const char* error;
  };
  // The first closer that does not fit decides: in "f(a[1)]" the ")" meets an open "[". Only a
  // text that ends with openers left gives the unclosed error.
  const Case cases[] = {
      {"void f() { int a[2]; }", nullptr},
      {"", nullptr},
      {"{", kUnclosedDelimiter},
      {"f(a[1)]", kMismatchedDelimiter},
      {"{ ) (", kMismatchedDelimiter},  // no second error for the "(" left open
      {")", kMismatchedDelimiter},
      {"{ \"}\" // }\n /* } */ }", nullptr},
      {"{ '}' }", kMismatchedDelimiter},  // a character constant counts
      {"x = '(';", kUnclosedDelimiter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const char* error = delimiter_error(mask_comments_and_strings(c.source));
    // Comparing the pointers would compare addresses, and a std::string cannot be built from null,
    // so null becomes "none" on both sides.
    EXPECT_EQ(error == nullptr ? std::string("none") : std::string(error),
              c.error == nullptr ? std::string("none") : std::string(c.error));
  }
}

}  // namespace
}  // namespace torvik::library
