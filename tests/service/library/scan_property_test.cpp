// Random sources from a vocabulary of the reviewers' own tokens: the masking keeps the length
// and the line feeds, and each linear scan finds exactly what its literal pattern finds.
#include "service/library/mql5_import.hpp"
#include "service/library/pinescript_import.hpp"
#include "service/library/source_masking.hpp"
#include "service/library/source_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace torvik::library {
namespace {

// Repeats weight the draw: a line feed is three entries and a space two. Every entry is complete
// UTF-8, so a source joined from whole tokens is valid too. The escapes add characters on which a
// hand-written scan and a pattern could disagree: the spaces U+00A0, U+3000 and U+0085, and the
// digits U+0665 and U+FF16.
const std::vector<std::string> kTokens = {
    " ", " ", "\t", "\n", "\n", "\n", "\r", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "x", "_a", "\xC3\xA9",
    "#include", "#import", "#IMPORT", "<", ">", "\"", "'", "\\", "a<b>", "Trade\\Trade.mqh",
    "input", "sinput", "int", "double", "Lots", "=", ";", "0.1", "//", "/*", "*/", "//@version", "5", "05",
    "\xD9\xA5", "\xEF\xBC\x96", ".dll", ".DLL\"", "kernel32", "strategy", "indicator", "(", ")", "{", "}",
    "calc_on_every_tick", "process_orders_on_close", "true", "\xC3\x9F",
    // Whole phrases, so that every pattern matches often.
    "#include <a.mqh>", "#include \"b.mqh\"", "#include\n<c", "input int N = 5;", "sinput string S;",
    "input double Lots = ", "input vector<int> V;", "//@version=5", "//@version = \xD9\xA5 ", "//@version=6",
    "strategy(", "indicator (", "calc_on_every_tick = true", "process_orders_on_close=true", "#import \"k.dll\"",
    "#import \"", "k32.dll\""};

// The limit counts tokens, not bytes, and a draw of 0 gives the empty source. The fixed seeds in
// the tests repeat the same sources with one standard library, but the distributions may pick
// differently under another.
std::string random_source(std::mt19937& rng, std::size_t max_tokens) {
  std::uniform_int_distribution<std::size_t> count(0, max_tokens);
  std::uniform_int_distribution<std::size_t> pick(0, kTokens.size() - 1);
  std::string source;
  for (std::size_t n = count(rng); n > 0; --n) source += kTokens[pick(rng)];
  return source;
}

// The loop header advances only n; next_code_point moves i past the character it decodes, and the
// loop ends only because of that.
std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

// Positions count code points, because masking turns a character of several bytes into one space
// and so moves byte offsets. In "é\n" the line feed has index 1, though its byte offset is 2.
std::vector<std::size_t> line_feed_indices(std::string_view text) {
  std::vector<std::size_t> feeds;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    if (next_code_point(text, i) == U'\n') feeds.push_back(n);
  }
  return feeds;
}

// Flattens matches to text, so that one comparison covers the count, the order and every span, and
// a failure prints them. "#include <a.mqh>" alone gives "[0,16) 10-15; ". A group that took no
// part prints " -", which keeps it apart from one that matched empty text; no matches give an
// empty string.
std::string describe(const std::vector<Match>& matches) {
  std::string text;
  for (const Match& m : matches) {
    text += "[" + std::to_string(m.whole.begin) + "," + std::to_string(m.whole.end) + ")";
    for (const Span& g : m.groups) {
      text += g.matched ? " " + std::to_string(g.begin) + "-" + std::to_string(g.end) : std::string(" -");
    }
    text += "; ";
  }
  return text;
}

TEST(ScanProperty, MaskingKeepsLengthAndLineFeeds) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 20000; ++round) {
    const std::string source = random_source(rng, 30);
    const std::string masked = mask_comments_and_strings(source);
    // Validity comes first because the two checks after it decode the masked text.
    ASSERT_TRUE(is_valid_utf8(masked)) << source;
    ASSERT_EQ(code_point_count(masked), code_point_count(source)) << source;
    ASSERT_EQ(line_feed_indices(masked), line_feed_indices(source)) << source;
  }
}

TEST(ScanProperty, LineScansFindWhatTheLiteralPatternsFind) {
  // Both \s* and the name class accept line feeds, so a match may start on a blank line above the
  // directive and a name may run over lines. The closer need not pair with the opener: <a"
  // matches.
  const Pattern include_literal(R"(^\s*#include\s*[<"]([^>"]+)[>"])", {.multi_line = true});
  // Group 3 is unmatched for "input vector<int> V;". It otherwise takes everything up to the
  // semicolon, trailing blanks included; for "input int x = ;" the \s* gives one space back and
  // the group holds just that space.
  const Pattern input_literal(
      R"(^\s*(?:input|sinput)\s+([A-Za-z_][\w<>]*)\s+([A-Za-z_]\w*)\s*(?:=\s*([^;]+))?\s*;)", {.multi_line = true});
  const Pattern version_literal(R"(^\s*//@version\s*=\s*(\d+)\s*$)", {.multi_line = true});
  const Pattern dll_literal(R"(#import\s+".*?\.dll")", {.ignore_case = true});
  // Only the stretch after the parenthesis is held to one line. The \s* before it and around "="
  // may still cross line feeds, so a scan that simply cut the source into lines would differ.
  const Pattern intrabar_literal(
      R"(\b(?:strategy|indicator)\s*\([^\n]*(?:calc_on_every_tick\s*=\s*true|process_orders_on_close\s*=\s*true))");
  Matcher matcher;
  std::mt19937 rng(46);
  int includes = 0, inputs = 0, versions = 0, dlls = 0, intrabars = 0;
  for (int round = 0; round < 40000; ++round) {
    const std::string source = random_source(rng, 16);
    const std::vector<Match> want_includes = matcher.find_all(include_literal, source);
    ASSERT_EQ(describe(find_include_directives(source)), describe(want_includes)) << source;
    const std::vector<Match> want_inputs = matcher.find_all(input_literal, source);
    ASSERT_EQ(describe(find_input_declarations(source)), describe(want_inputs)) << source;
    const std::optional<Match> want_version = matcher.find(version_literal, source);
    const std::optional<Match> version = find_version_annotation(source);
    // Wrapping each optional in a vector of none or one lets describe compare presence, span and
    // group together.
    ASSERT_EQ(describe(version ? std::vector<Match>{*version} : std::vector<Match>{}),
              describe(want_version ? std::vector<Match>{*want_version} : std::vector<Match>{}))
        << source;
    const bool want_dll = matcher.contains(dll_literal, source);
    ASSERT_EQ(has_dll_import(source), want_dll) << source;
    const bool want_intrabar = matcher.contains(intrabar_literal, source);
    ASSERT_EQ(has_same_line_intrabar_setting(source), want_intrabar) << source;
    // Each flag adds 0 or 1, so the counters hold rounds with a match, not the number of matches.
    includes += !want_includes.empty();
    inputs += !want_inputs.empty();
    versions += want_version.has_value();
    dlls += want_dll;
    intrabars += want_intrabar;
  }
  // The vocabulary makes every pattern match often enough for the comparison to mean something.
  EXPECT_GT(includes, 200);
  EXPECT_GT(inputs, 200);
  EXPECT_GT(versions, 200);
  EXPECT_GT(dlls, 200);
  EXPECT_GT(intrabars, 200);
}

TEST(ScanProperty, InputLimitKeepsTheFirstMatches) {
  std::string source;
  for (int k = 0; k < 150; ++k) source += "input int v" + std::to_string(k) + " = " + std::to_string(k) + ";\n";
  const std::vector<Match> all = find_input_declarations(source);
  const std::vector<Match> first = find_input_declarations(source, 100);
  ASSERT_EQ(all.size(), 150u);
  // These sizes are asserted, not merely expected, because the next line steps 100 elements into
  // the full list. The comparison then shows that the limit keeps v0 to v99 in source order.
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(describe(first), describe(std::vector<Match>(all.begin(), all.begin() + 100)));
}

}  // namespace
}  // namespace torvik::library
