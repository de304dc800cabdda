/*
 * Holds the hand-written text helpers to the behaviour of the pattern engine and of UTF-8. Each
 * code point is encoded, decoded again and classed as white space or not, and the class must agree
 * with what \s matches. The other tests cover the last part of a path, ill-formed byte sequences
 * and a pattern that backtracks too far.
 */
#include "service/library/source_pattern.hpp"
#include "service/library/source_text.hpp"

#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik::library {
namespace {

TEST(SourceText, WhiteSpaceIsThePatternDialectsOwn) {
  static const Pattern space(R"(\s)", {.anchored = true});
  Matcher matcher;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form, so they cannot be decoded back.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // For U+00A0 the lead byte is 0xC0 | 2 = 0xC2 and the second 0x80 | 0x20 = 0xA0.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    std::size_t i = 0;
    ASSERT_EQ(next_code_point(text, i), c);
    ASSERT_EQ(is_pattern_space(c), matcher.contains(space, text)) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(SourceText, FinalComponentFollowsWindowsRules) {
  struct Case {
    const char* filename;
    const char* component;
  };
  // A drive prefix needs a letter, so "C:" is dropped and "1:" stays; a trailing separator leaves
  // an empty component.
  const Case cases[] = {
      {"C:\\Users\\me\\Experts\\My EA.mq5", "My EA.mq5"},
      {"folder/My Strategy.PINE", "My Strategy.PINE"},
      {"a/b\\c.mq5", "c.mq5"},
      {"C:ea.mq5", "ea.mq5"},
      {"ea.mq5", "ea.mq5"},
      {"dir/", ""},
      {"1:ea.mq5", "1:ea.mq5"},
  };
  for (const Case& c : cases) EXPECT_EQ(final_path_component(c.filename), c.component) << c.filename;
}

TEST(SourceText, RejectsIllFormedUtf8) {
  // In order: an overlong form, a surrogate, a value above U+10FFFF, a cut sequence and a lone
  // continuation byte.
  for (const char* text : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
  }
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80 \xE2\x80\x93 \xC3\xA9"));
}

TEST(SourcePattern, BacktrackingPastTheMatchLimitIsAnInternalError) {
  // The literal input pattern backtracks over the white space between a name and a text that is
  // neither "=" nor ";": the reviewers match that part by hand.
  const Pattern literal(R"((?:input|sinput)\s+([A-Za-z_][\w<>]*)\s+([A-Za-z_]\w*)\s*(?:=\s*([^;]+))?\s*;)");
  // Two neighbouring \s* can share the 20000 spaces in about 200 million ways, and all fail at
  // "y". The engine must report that it gave up, since an answer of no match would look like a
  // real result.
  const std::string source = "input int x" + std::string(20000, ' ') + "y;";
  Matcher matcher;
  EXPECT_THROW(matcher.find(literal, source), EngineError);
}

}  // namespace
}  // namespace torvik::library
