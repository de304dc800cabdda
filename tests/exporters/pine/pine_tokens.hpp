// The tokens of one line of generated Pine Script, for the structure checks and the evaluator:
// names (dotted names such as ta.ema are one token), numbers, texts in double quotes and
// operators; a line comment ends the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvik::testing::pine {

enum class TokenKind { Name, Number, Text, Operator };

struct Token {
  TokenKind kind;
  std::string text;
  bool is(std::string_view op) const { return kind == TokenKind::Operator && text == op; }
  bool is_name(std::string_view name) const { return kind == TokenKind::Name && text == name; }
};

// Throws std::runtime_error naming the character that no token starts with.
std::vector<Token> tokenize(std::string_view line);

}  // namespace torvik::testing::pine
