/*
 * Checks the script's bytes as a whole, then walks its lines once from top to bottom, cutting each
 * code line into tokens for a single Checker. The Checker remembers the names and integer inputs
 * declared so far, and the walk carries the indentation of the line before, so a line is judged
 * only by what stands above it. Problems are gathered instead of thrown, whole-script ones first
 * and then in line order; a tokenizer exception becomes a problem of its line.
 */
#include "tests/exporters/pine/pine_lint.hpp"

#include "tests/exporters/pine/pine_tokens.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace torvik::testing::pine {

namespace {

// Names allowed directly before an opening parenthesis. The match is exact, so a built-in that a
// generator starts to use has to be added here. `na` is in this set and in kValues because it may
// be called or read.
const std::set<std::string, std::less<>> kFunctions = {
    "strategy",   "strategy.entry", "strategy.cancel", "strategy.exit", "strategy.close_all", "ta.ema",
    "ta.sma",     "ta.stdev",       "ta.rsi",          "ta.atr",        "ta.dmi",             "ta.highest",
    "ta.lowest",  "ta.supertrend",  "ta.macd",         "ta.stoch",      "input.int",          "input.float",
    "plot",       "na",             "nz"};
const std::set<std::string, std::less<>> kValues = {
    "close", "open", "high", "low", "true", "false", "na", "strategy.long", "strategy.short",
    "strategy.position_size", "strategy.position_avg_price", "strategy.percent_of_equity",
    "strategy.commission.percent", "color.lime", "color.red", "color.gray", "display.data_window"};
const std::set<std::string, std::less<>> kKeywords = {"if", "else", "and", "or", "not", "var", "int", "float", "bool"};

// Looks at the first token only, so an `else if` line counts as well. The answer decides how deep
// the next line may be indented.
bool opens_block(const std::vector<Token>& t) { return !t.empty() && (t[0].is_name("if") || t[0].is_name("else")); }

struct Checker {
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> declared;
  // The declared names whose right side starts with input.int; offsets() accepts these inside
  // history brackets.
  std::set<std::string, std::less<>> int_inputs;

  void problem(std::size_t line_no, const std::string& what) {
    problems.push_back("line " + std::to_string(line_no) + ": " + what);
  }

  // The names a line declares and the position where its reading part starts.
  std::pair<std::vector<std::string>, std::size_t> declaration(const std::vector<Token>& t) {
    // Skips an optional `var` and an optional type: `var float x = 1` yields x with the reading
    // part at token 4.
    std::size_t i = 0;
    if (i < t.size() && t[i].is_name("var")) ++i;
    if (i < t.size() && (t[i].is_name("int") || t[i].is_name("float") || t[i].is_name("bool"))) ++i;
    // Only a plain `=` declares. `s := 1` falls through to the last return, so its target is
    // checked like any other name that is read.
    if (i + 1 < t.size() && t[i].kind == TokenKind::Name && !kKeywords.count(t[i].text) && t[i + 1].is("=")) {
      return {{t[i].text}, i + 2};
    }
    // Tuple form, only without a prefix: `[a, b] = ta.macd(...)` has `]` at token 4 and `=` at
    // token 5, so reading starts at 6.
    if (i == 0 && !t.empty() && t[0].is("[")) {
      std::vector<std::string> names;
      std::size_t j = 1;
      while (j < t.size() && t[j].kind == TokenKind::Name) {
        names.push_back(t[j].text);
        ++j;
        if (j < t.size() && t[j].is(",")) ++j;
      }
      if (j + 1 < t.size() && t[j].is("]") && t[j + 1].is("=")) return {names, j + 2};
    }
    // Position 0 makes the callers check the whole line as reading.
    return {{}, 0};
  }

  // Keeps the open brackets as a string used as a stack. It stops at the first wrong closing
  // bracket; brackets still open at the end of the line are reported together.
  void brackets(std::size_t n, const std::vector<Token>& t) {
    std::string stack;
    for (const auto& tok : t) {
      if (tok.is("(") || tok.is("[")) stack += tok.text;
      if (tok.is(")") || tok.is("]")) {
        const char want = tok.is(")") ? '(' : '[';
        if (stack.empty() || stack.back() != want) {
          problem(n, "unbalanced " + tok.text);
          return;
        }
        stack.pop_back();
      }
    }
    if (!stack.empty()) problem(n, "unclosed " + stack);
  }

  // A `[` right after a name or `)` is a history reference; any other `[` is passed over. The scan
  // starts at token 1 or later because it looks at the token before.
  void offsets(std::size_t n, const std::vector<Token>& t, std::size_t from) {
    for (std::size_t i = std::max<std::size_t>(from, 1); i < t.size(); ++i) {
      if (!t[i].is("[")) continue;
      if (!(t[i - 1].kind == TokenKind::Name || t[i - 1].is(")"))) continue;
      // `a[1.5]` is a single Number token holding a dot and fails here; `a[-1]` fails because an
      // operator comes first.
      const bool literal = i + 1 < t.size() && t[i + 1].kind == TokenKind::Number &&
                           t[i + 1].text.find_first_not_of("0123456789") == std::string::npos;
      const bool input = i + 1 < t.size() && t[i + 1].kind == TokenKind::Name && int_inputs.count(t[i + 1].text);
      // The closing bracket must follow at once, so even an input may not be part of a sum such as
      // `a[n + 1]`.
      if (!(literal || input) || i + 2 >= t.size() || !t[i + 2].is("]")) {
        problem(n, "history offset of " + t[i - 1].text + " is no non-negative integer literal");
      }
    }
  }

  // Counts bracket depth from the first token, including those before `from`, but judges names
  // only from `from` on.
  void names(std::size_t n, const std::vector<Token>& t, std::size_t from) {
    int depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].is("(") || t[i].is("[")) ++depth;
      if (t[i].is(")") || t[i].is("]")) --depth;
      if (i < from || t[i].kind != TokenKind::Name) continue;
      const std::string& name = t[i].text;
      const bool call = i + 1 < t.size() && t[i + 1].is("(");
      // In `input.int(2, "n", minval = 1)` the name minval stands at depth 1 before `=`, so it is
      // an argument label and needs no declaration.
      const bool named_argument = depth > 0 && i + 1 < t.size() && t[i + 1].is("=");
      if (kKeywords.count(name) || named_argument) continue;
      if (call) {
        if (!kFunctions.count(name)) problem(n, "unknown built-in " + name + "()");
      } else if (name.find('.') != std::string::npos) {
        if (!kValues.count(name)) problem(n, "unknown built-in " + name);
      } else if (!kValues.count(name) && !declared.count(name)) {
        // Changes only the wording of the message: entry1Fast has a digit after "entry" and is
        // called an entry series.
        const bool entry = name.size() > 5 && name.compare(0, 5, "entry") == 0 && std::isdigit(static_cast<unsigned char>(name[5]));
        problem(n, std::string(entry ? "entry series " : "name ") + name + " used before it is declared");
      }
    }
  }
};

}  // namespace

// `empty_lines` is an exact count, not a limit. The result is empty when no check finds a problem.
std::vector<std::string> lint(std::string_view script, int empty_lines) {
  Checker c;
  if (script.empty() || script.back() != '\n') c.problems.push_back("no final line feed");
  if (script.size() >= 2 && script.substr(script.size() - 2) == "\n\n") c.problems.push_back("more than one final line feed");
  if (script.find('\r') != std::string_view::npos) c.problems.push_back("carriage return");
  if (script.find('\t') != std::string_view::npos) c.problems.push_back("tab");

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < script.size();) {
    // A line feed ends a line and does not open another: "a\n" gives one line, "a\n\n" gives "a"
    // and one empty line.
    auto lf = script.find('\n', start);
    if (lf == std::string_view::npos) lf = script.size();
    lines.push_back(script.substr(start, lf - start));
    start = lf + 1;
  }
  if (lines.empty() || lines[0] != "//@version=6") c.problems.push_back("first line is not //@version=6");
  const auto empties = std::count(lines.begin(), lines.end(), std::string_view());
  if (empties != empty_lines) {
    c.problems.push_back(std::to_string(empties) + " empty lines, want " + std::to_string(empty_lines));
  }

  std::size_t previous_indent = 0;
  bool previous_opens = false;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::size_t n = k + 1;
    std::string_view line = lines[k];
    std::string_view ascii_part = line;
    // The archive line has its own byte check: the first middle dot, two bytes in UTF-8, is cut
    // out and the rest must be ASCII, so a second dot is reported. Emptying ascii_part keeps the
    // general check below from reporting the line twice.
    if (n == 2) {
      const auto dot = line.find("\xc2\xb7");
      if (dot == std::string_view::npos) c.problem(n, "no middle dot on the archive line");
      std::string rest(line);
      if (dot != std::string_view::npos) rest.erase(dot, 2);
      if (std::any_of(rest.begin(), rest.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
        c.problem(n, "non-ASCII byte");
      }
      ascii_part = {};
    }
    if (std::any_of(ascii_part.begin(), ascii_part.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
      c.problem(n, "non-ASCII byte");
    }
    // Empty lines leave the indentation state alone, so an `if` above one still waits for its
    // body.
    if (line.empty()) continue;
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) {
      c.problem(n, "blank line holding spaces");
      continue;
    }
    if (indent % 4 != 0) c.problem(n, "indentation of " + std::to_string(indent) + " blanks");
    if (indent > previous_indent && !(previous_opens && indent == previous_indent + 4)) {
      c.problem(n, "indented deeper than the line before allows");
    }
    if (previous_opens && indent <= previous_indent) c.problem(n, "an if or else without a body");
    // Comment lines take part in the indentation checks but are not cut into tokens.
    if (line.substr(indent, 2) == "//") {
      previous_indent = indent;
      previous_opens = false;
      continue;
    }
    std::vector<Token> t;
    try {
      t = tokenize(line.substr(indent));
    } catch (const std::runtime_error& e) {
      c.problem(n, e.what());
      continue;
    }
    c.brackets(n, t);
    auto [declares, from] = c.declaration(t);
    c.offsets(n, t, from);
    c.names(n, t, from);
    // Names are added only after the line has been checked, so a first `a = a + 1` is reported as
    // reading a too early.
    for (const auto& d : declares) {
      c.declared.insert(d);
      if (from < t.size() && t[from].is_name("input.int")) c.int_inputs.insert(d);
    }
    previous_indent = indent;
    previous_opens = opens_block(t);
  }
  return c.problems;
}

}  // namespace torvik::testing::pine
