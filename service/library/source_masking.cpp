/*
 * Blanks comments and double-quoted strings in source text, and checks that the brackets left over
 * pair up. The masking is a walk with four states that writes one character for each one it reads,
 * so line feeds keep their places. The delimiter check expects this masked text, since on raw
 * source it would count a brace inside a string or comment.
 */
#include "service/library/source_masking.hpp"

#include "service/library/source_text.hpp"

#include <vector>

namespace torvik::library {

namespace {

enum class State { kCode, kLine, kBlock, kString };

}  // namespace

std::string mask_comments_and_strings(std::string_view source) {
  std::string masked;
  // The result never has more bytes than the source, but it can have fewer: a two-byte character
  // in a comment becomes one space, so byte offsets do not carry over between the two texts.
  masked.reserve(source.size());
  State state = State::kCode;
  // Every character that decides a state is ASCII, and no byte of a longer UTF-8 sequence is, so
  // the walk looks at single bytes and steps over whole code points.
  const auto character_end = [&](std::size_t i) {
    std::size_t next = i;
    next_code_point(source, next);
    return next;
  };
  // Reading past the end gives a NUL, which matches no delimiter, so a "/" as the last byte is
  // copied as code.
  const auto at = [&](std::size_t i) { return i < source.size() ? source[i] : '\0'; };
  std::size_t i = 0;
  while (i < source.size()) {
    const char ch = source[i];
    switch (state) {
      case State::kCode:
        if (ch == '/' && (at(i + 1) == '/' || at(i + 1) == '*')) {
          state = at(i + 1) == '/' ? State::kLine : State::kBlock;
          masked += "  ";
          i += 2;
        } else if (ch == '"') {
          state = State::kString;
          masked += ' ';
          ++i;
        } else {
          const std::size_t end = character_end(i);
          masked.append(source.substr(i, end - i));
          i = end;
        }
        break;
      case State::kLine:
        if (ch == '\n') {
          state = State::kCode;
          masked += '\n';
        } else {
          masked += ' ';
        }
        i = character_end(i);
        break;
      case State::kBlock:
        if (ch == '*' && at(i + 1) == '/') {
          state = State::kCode;
          masked += "  ";
          i += 2;
        } else {
          masked += ch == '\n' ? '\n' : ' ';
          i = character_end(i);
        }
        break;
      case State::kString:
        if (ch == '\\') {
          masked += ' ';
          ++i;
          // The escaped character is consumed here, so an escaped quote does not end the string. A
          // backslash as the last byte has nothing after it and gives one space.
          if (i < source.size()) {
            masked += source[i] == '\n' ? '\n' : ' ';
            i = character_end(i);
          }
        } else {
          if (ch == '"') state = State::kCode;
          masked += ch == '\n' ? '\n' : ' ';
          i = character_end(i);
        }
        break;
    }
  }
  return masked;
}

const char* delimiter_error(std::string_view masked) {
  std::vector<char> openers;
  for (const char ch : masked) {
    switch (ch) {
      case '{':
      case '(':
      case '[':
        openers.push_back(ch);
        break;
      case '}':
      case ')':
      case ']': {
        const char wanted = ch == '}' ? '{' : ch == ')' ? '(' : '[';
        // For "([)]" the top of the stack is "[" when ")" arrives, so this reports a mismatch
        // although the counts balance.
        if (openers.empty() || openers.back() != wanted) return kMismatchedDelimiter;
        openers.pop_back();
        break;
      }
      default:
        break;
    }
  }
  return openers.empty() ? nullptr : kUnclosedDelimiter;
}

}  // namespace torvik::library
