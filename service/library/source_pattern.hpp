// The pattern dialect of the reviewers: PCRE2 over UTF-8 with Unicode classes ("\b", "\s",
// "\w", "\d" read by Unicode properties), a line feed as the only line end, so multi-line "^"
// and "$" match at line feeds and a full stop matches anything but a line feed.
//
// A Pattern is compiled once and shared read-only between threads (keep it in a function-local
// static). A Matcher holds the per-call match data and the match limit; make one per review:
//
//   static const Pattern handler(R"(\bOnTick\s*\()");
//   Matcher matcher;
//   if (matcher.contains(handler, masked)) ...
//
// Every match attempt runs under kMatchLimit backtracking points. The reviewers' patterns need a
// few per attempt whatever the input (white space runs are matched possessively, and the shapes
// that would backtrack over them are matched by hand), so reaching the limit is an internal
// error and throws EngineError. Subjects must be valid UTF-8 (the entry checks guarantee it):
// they are not checked again on every call. Patterns run as machine code where PCRE2 has it.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::library {

// Backtracking points one match attempt may reach: far above what any reviewer pattern needs.
inline constexpr std::uint32_t kMatchLimit = 10000;

struct PatternOptions {
  bool multi_line = false;   // "^" and "$" at every line start and end
  bool ignore_case = false;  // Unicode case folding
  bool anchored = false;     // a match must begin at the offset it is tried at
};

class Pattern {
 public:
  explicit Pattern(std::string expression, PatternOptions options = {});
  ~Pattern();
  Pattern(Pattern&& other) noexcept
      : expression_(std::move(other.expression_)), code_(std::exchange(other.code_, nullptr)) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  Pattern& operator=(Pattern&&) = delete;

  const std::string& expression() const { return expression_; }
  const pcre2_code* code() const { return code_; }

 private:
  std::string expression_;
  pcre2_code* code_ = nullptr;
};

// A byte range of the subject; `matched` is false for a group that took no part.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool matched = false;

  std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
};

inline constexpr std::size_t kMaxGroups = 4;

struct Match {
  Span whole;
  std::array<Span, kMaxGroups> groups{};  // groups[0] is group 1
};

class Matcher {
 public:
  Matcher();
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The leftmost match beginning at or after byte `offset` (exactly at it for an anchored pattern).
  std::optional<Match> find(const Pattern& pattern, std::string_view text, std::size_t offset = 0);

  bool contains(const Pattern& pattern, std::string_view text) { return find(pattern, text).has_value(); }

  // Every match, left to right, each search starting where the previous match ended.
  std::vector<Match> find_all(const Pattern& pattern, std::string_view text);

 private:
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

}  // namespace torvik::library
