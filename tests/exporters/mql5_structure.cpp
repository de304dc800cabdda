/*
 * Checks generated MQL5 source as plain text and collects what is wrong as sentences, so one run
 * can report several faults. mql5_structure_problems looks at the raw characters first, then at
 * the brackets, then at two fixed input lines, and last at the indicator handles. For the handles
 * it cuts OnInit and OnDeinit out with function_body and counts each statement twice, in the whole
 * text and in its proper function. Both counts must be 1, so a statement that is present once but
 * in the wrong function is reported as well.
 */
#include "tests/exporters/mql5_structure.hpp"

#include <map>
#include <regex>

namespace torvik::testing {

namespace {

// The search moves on by one character after a hit, so overlapping hits count. Two equal input
// lines in a row share a line feed, and "\nX\n" in "\nX\nX\n" must give 2, not 1.
std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Brackets outside comments, strings and character literals.
void check_brackets(std::string_view s, std::vector<std::string>& problems) {
  // A stack of the brackets still open, innermost last.
  std::string open;
  int line = 1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') ++line;
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      // The skip stops on the line feed and continue steps past it, so the count at the top of the
      // loop misses it and it is added here.
      ++line;
      continue;
    }
    if (c == '"' || c == '\'') {
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\') ++i;
        if (s[i] == '\n') {
          problems.push_back("unterminated literal on line " + std::to_string(line));
          return;
        }
      }
      continue;
    }
    if (c == '(' || c == '{' || c == '[') open += c;
    if (c == ')' || c == '}' || c == ']') {
      const char want = c == ')' ? '(' : c == '}' ? '{' : '[';
      if (open.empty() || open.back() != want) {
        problems.push_back(std::string("unbalanced '") + c + "' on line " + std::to_string(line));
        // After one mismatch the stack no longer fits the text, and later messages would only be
        // consequences of this one.
        return;
      }
      open.pop_back();
    }
  }
  if (!open.empty()) problems.push_back("unclosed brackets at the end: " + open);
}

}  // namespace

// Relies on the layout of the source: the signature alone on a line, then a brace indented by two
// spaces. The first closing brace with that same indent ends the body, and deeper ones do not
// match.
std::string function_body(std::string_view source, std::string_view signature) {
  const std::string start = "\n" + std::string(signature) + "\n  {\n";
  const auto b = source.find(start);
  if (b == std::string_view::npos) return {};
  const auto body = b + start.size();
  // Starting one character early reuses the line feed after the opening brace, so an empty body is
  // found too. It returns an empty text, just like a missing function.
  const auto e = source.find("\n  }\n", body - 1);
  if (e == std::string_view::npos) return {};
  return std::string(source.substr(body, e + 1 - body));
}

std::vector<std::string> mql5_structure_problems(std::string_view s, long magic) {
  std::vector<std::string> problems;
  if (s.find('\r') != std::string_view::npos) problems.push_back("carriage return in the text");
  if (s.find('\t') != std::string_view::npos) problems.push_back("tab in the text");
  // "x\n" passes, while "x", "x\n\n" and an empty text are reported.
  if (s.empty() || s.back() != '\n' || (s.size() > 1 && s[s.size() - 2] == '\n')) {
    problems.push_back("the text does not end with exactly one line feed");
  }
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // the test.
  for (const unsigned char c : s) {
    if (c >= 0x80) {
      problems.push_back("non-ASCII byte in the text");
      break;
    }
  }
  // The match results point into this copy, so it has to outlive them.
  const std::string text(s);
  std::smatch m;
  if (std::regex_search(text, m, std::regex("__[A-Z_]+__"))) problems.push_back("placeholder left: " + m.str());
  check_brackets(s, problems);

  if (count_of(s, "\ninput bool EnableLiveTrading=false;\n") != 1) problems.push_back("live trading is not off");
  if (count_of(s, "\ninput ulong MagicNumber=" + std::to_string(magic) + ";\n") != 1) {
    problems.push_back("magic number " + std::to_string(magic) + " is not declared once");
  }

  const std::string init = function_body(s, "int OnInit()");
  const std::string deinit = function_body(s, "void OnDeinit(const int reason)");
  // A missing OnDeinit has no sentence of its own; it shows up as a release problem of each
  // declared handle.
  if (init.empty()) problems.push_back("no OnInit");
  // The closing line feed is left out of the pattern, because the next declaration needs it for
  // its own match.
  static const std::regex declaration("\nint (h[A-Z][A-Za-z0-9]*)=INVALID_HANDLE;");
  std::map<std::string, int> declared;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it) {
    ++declared[(*it)[1].str()];
  }
  for (const auto& [h, n] : declared) {
    if (n != 1) problems.push_back(h + " declared " + std::to_string(n) + " times");
    // The small i stands for the start of an indicator call, so neither "=INVALID_HANDLE" nor
    // "==INVALID_HANDLE" is counted as a creation.
    if (count_of(text, h + "=i") != 1 || count_of(init, h + "=i") != 1) {
      problems.push_back(h + " is not created exactly once, in OnInit");
    }
    if (count_of(text, h + "==INVALID_HANDLE") != 1 || count_of(init, h + "==INVALID_HANDLE") != 1) {
      problems.push_back(h + " is not tested exactly once in OnInit");
    }
    if (count_of(text, "IndicatorRelease(" + h + ")") != 1 || count_of(deinit, "IndicatorRelease(" + h + ")") != 1) {
      problems.push_back(h + " is not released exactly once, in OnDeinit");
    }
  }
  // Every creation names a declared handle.
  static const std::regex creation("\\b(h[A-Z][A-Za-z0-9]*)=i[A-Za-z]+\\(");
  // The loop above starts from the declarations and cannot see a handle that has none.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), creation); it != std::sregex_iterator(); ++it) {
    if (!declared.count((*it)[1].str())) problems.push_back((*it)[1].str() + " is created but not declared");
  }
  return problems;
}

}  // namespace torvik::testing
