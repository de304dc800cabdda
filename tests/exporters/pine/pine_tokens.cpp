/*
 * Cuts one line of script into names, numbers, texts and operators, from left to right, for the
 * structure checks. Blanks separate tokens and are dropped, and a // outside a text ends the line.
 * Input that fits no token throws std::runtime_error with the line in its message.
 */
#include "tests/exporters/pine/pine_tokens.hpp"

#include <cctype>
#include <stdexcept>

namespace torvik::testing::pine {

namespace {

// The casts matter: the <cctype> functions are undefined for negative values, which bytes above
// 0x7f become where char is signed.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ') {
      ++i;
    } else if (line.substr(i, 2) == "//") {
      break;
    } else if (name_start(c)) {
      std::size_t j = i;
      // A dot joins the name only if a name can start after it, so strategy.long is one token.
      while (j < line.size() && (name_char(line[j]) || (line[j] == '.' && j + 1 < line.size() && name_start(line[j + 1])))) {
        ++j;
      }
      out.push_back({TokenKind::Name, std::string(line.substr(i, j - i))});
      i = j;
    } else if (digit(c)) {
      std::size_t j = i;
      while (j < line.size() && (digit(line[j]) || line[j] == '.')) ++j;
      // An exponent with its optional sign belongs to the number: 1e-5 is one token.
      if (j < line.size() && line[j] == 'e') {
        ++j;
        if (j < line.size() && (line[j] == '+' || line[j] == '-')) ++j;
        while (j < line.size() && digit(line[j])) ++j;
      }
      out.push_back({TokenKind::Number, std::string(line.substr(i, j - i))});
      i = j;
    } else if (c == '"') {
      // The text runs to the next quote, with no escapes, and is stored without its quotes. Taking
      // it whole keeps a // inside it from ending the line.
      const auto end = line.find('"', i + 1);
      if (end == std::string_view::npos) throw std::runtime_error("unterminated text: " + std::string(line));
      out.push_back({TokenKind::Text, std::string(line.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      // Pairs win over single characters, so `:=` is one token and cannot be taken for the `=` of
      // a declaration. A lone `!` is not in the list below and throws.
      static constexpr std::string_view two[] = {":=", "+=", "==", "!=", "<=", ">="};
      std::string op(1, c);
      for (const auto t : two) {
        if (line.substr(i, 2) == t) op = std::string(t);
      }
      if (op.size() == 1 && std::string_view("=+-*/<>?:,()[]").find(c) == std::string_view::npos) {
        throw std::runtime_error(std::string("no token starts with '") + c + "' in: " + std::string(line));
      }
      out.push_back({TokenKind::Operator, op});
      i += op.size();
    }
  }
  return out;
}

}  // namespace torvik::testing::pine
