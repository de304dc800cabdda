/*
 * Evaluates the small part of Pine that the entry blocks use, one value per bar, so that generated
 * conditions can be compared with the engine. Evaluator::declare splits a line into target names
 * and a right side and stores the resulting series under those names; evaluate then reads them, so
 * declarations must come before their use. Parser does the work by recursive descent and builds no
 * tree: each grammar level returns a finished series for all bars. Text it cannot read throws
 * instead of giving a partial value.
 */
#include "tests/exporters/pine/pine_eval.hpp"

#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"
#include "tests/exporters/pine/pine_tokens.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

namespace torvik::testing::pine {

namespace {

using series::kNaN;

// The length comes from a, so b must be at least as long. Here both sides hold one value per bar.
Series elementwise(const Series& a, const Series& b, const std::function<double(double, double)>& f) {
  Series out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]);
  return out;
}

// NaN counts as false, so "not" applied to na gives 1.
bool truth(double v) { return !std::isnan(v) && v != 0.0; }

// Parses and computes one token list. From loosest to tightest the levels are or, and, not,
// comparison, + and -, * and /, unary minus, history offset. It keeps references to the bars and
// names, so it must not outlive their owner; Evaluator uses it only as a temporary.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const BarView& bars, const std::map<std::string, Series, std::less<>>& names)
      : t_(std::move(tokens)), bars_(bars), names_(names) {}

  // Without the check for leftover tokens, "a b" would quietly give the value of a.
  std::vector<Series> whole() {
    std::vector<Series> v = primary_call_or_expression();
    if (pos_ != t_.size()) fail("trailing tokens");
    return v;
  }

 private:
  std::vector<Token> t_;
  // Index of the next unread token; equal to the size of t_ once all are read.
  std::size_t pos_ = 0;
  const BarView& bars_;
  const std::map<std::string, Series, std::less<>>& names_;

  // Being noreturn lets primary() and call() end in a failure without a return value.
  [[noreturn]] void fail(const std::string& what) const {
    std::string text;
    for (const auto& tok : t_) text += tok.text + " ";
    throw std::runtime_error(what + " at token " + std::to_string(pos_) + " of: " + text);
  }
  // False at the end of the tokens, so callers may ask without a bounds check of their own.
  bool at(std::string_view op) const { return pos_ < t_.size() && t_[pos_].is(op); }
  bool at_name(std::string_view name) const { return pos_ < t_.size() && t_[pos_].is_name(name); }
  void expect(std::string_view op) {
    if (!at(op)) fail("expected " + std::string(op));
    ++pos_;
  }
  Series constant(double v) const { return Series(bars_.size(), v); }

  // A built-in call is accepted only as the whole right side, since it may give several series. In
  // "ta.ema(close, 5) > close" the call is read and the rest then fails as trailing tokens.
  std::vector<Series> primary_call_or_expression() {
    if (pos_ + 1 < t_.size() && t_[pos_].kind == TokenKind::Name && t_[pos_ + 1].is("(") &&
        t_[pos_].text.find('.') != std::string::npos) {
      return call();
    }
    return {expression()};
  }

  Series expression() {
    Series v = conjunction();
    while (at_name("or")) {
      ++pos_;
      // The right side is parsed and computed whatever the left side holds, as the parser has to
      // move past its tokens anyway.
      v = elementwise(v, conjunction(), [](double a, double b) { return truth(a) || truth(b) ? 1.0 : 0.0; });
    }
    return v;
  }
  Series conjunction() {
    Series v = negation();
    while (at_name("and")) {
      ++pos_;
      v = elementwise(v, negation(), [](double a, double b) { return truth(a) && truth(b) ? 1.0 : 0.0; });
    }
    return v;
  }
  // Sits above comparison, so "not a > b" negates the result of a > b.
  Series negation() {
    if (at_name("not")) {
      ++pos_;
      Series v = negation();
      for (double& x : v) x = truth(x) ? 0.0 : 1.0;
      return v;
    }
    return comparison();
  }
  Series comparison() {
    Series a = additive();
    static const std::map<std::string, std::function<bool(double, double)>> ops = {
        {">", std::greater<>()},     {"<", std::less<>()},      {">=", std::greater_equal<>()},
        {"<=", std::less_equal<>()}, {"==", std::equal_to<>()}, {"!=", std::not_equal_to<>()}};
    // One comparison at most: in "a > b > c" the second operator is left unread and fails later.
    if (pos_ < t_.size() && t_[pos_].kind == TokenKind::Operator && ops.count(t_[pos_].text)) {
      const auto& op = ops.at(t_[pos_++].text);
      Series b = additive();
      // A comparison with na is false.
      return elementwise(a, b, [&](double x, double y) {
        // The NaN tests matter most for "!=", which C++ gives as true when a side is NaN.
        return !std::isnan(x) && !std::isnan(y) && op(x, y) ? 1.0 : 0.0;
      });
    }
    return a;
  }
  Series additive() {
    Series v = term();
    // The loop groups from the left, so 5 - 2 - 1 is 2. NaN on either side carries through.
    while (at("+") || at("-")) {
      const bool plus = t_[pos_++].text == "+";
      v = elementwise(v, term(), [plus](double a, double b) { return plus ? a + b : a - b; });
    }
    return v;
  }
  Series term() {
    Series v = unary();
    while (at("*") || at("/")) {
      const bool times = t_[pos_++].text == "*";
      v = elementwise(v, unary(), [times](double a, double b) { return times ? a * b : a / b; });
    }
    return v;
  }
  // The offset binds tighter than the sign: -close[1] takes the earlier close and then negates it.
  Series unary() {
    if (at("-")) {
      ++pos_;
      Series v = unary();
      for (double& x : v) x = -x;
      return v;
    }
    return postfix();
  }
  Series postfix() {
    Series v = primary();
    if (at("[")) {
      ++pos_;
      if (pos_ >= t_.size() || t_[pos_].kind != TokenKind::Number) fail("history offset is no literal");
      const std::string& text = t_[pos_++].text;
      // from_chars leaves k alone when it can read no number, so the starting value of -1 sends
      // that case to the failure below.
      long k = -1;
      std::from_chars(text.data(), text.data() + text.size(), k);
      expect("]");
      if (k < 0) fail("negative history offset");
      // At bar 5, close[1] has to be the close of bar 4, so the whole series is moved by k bars.
      v = series::shift(v, k);
    }
    return v;
  }
  Series primary() {
    if (pos_ >= t_.size()) fail("unexpected end");
    const Token& tok = t_[pos_];
    if (tok.is("(")) {
      ++pos_;
      Series v = expression();
      expect(")");
      return v;
    }
    if (tok.kind == TokenKind::Number) {
      ++pos_;
      double v = 0.0;
      std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), v);
      return constant(v);
    }
    if (tok.kind == TokenKind::Name) {
      ++pos_;
      // The price names are tried before the declared ones, so a declaration called close would
      // not be read back.
      if (tok.text == "close") return Series(bars_.close.begin(), bars_.close.end());
      if (tok.text == "open") return Series(bars_.open.begin(), bars_.open.end());
      if (tok.text == "high") return Series(bars_.high.begin(), bars_.high.end());
      if (tok.text == "low") return Series(bars_.low.begin(), bars_.low.end());
      const auto it = names_.find(tok.text);
      if (it == names_.end()) fail("undeclared name " + tok.text);
      return it->second;
    }
    fail("unexpected token " + tok.text);
  }

  // A built-in call and its outputs, from the engine's indicators.
  std::vector<Series> call() {
    const std::string name = t_[pos_].text;
    // Steps over the name and the opening bracket, both already seen by
    // primary_call_or_expression.
    pos_ += 2;
    std::vector<Series> args;
    // A missing closing bracket does not loop for ever: at the end of the tokens expression()
    // fails.
    while (!at(")")) {
      args.push_back(expression());
      if (!at(")")) expect(",");
    }
    expect(")");
    auto period = [&](std::size_t i) {
      if (i >= args.size()) fail(name + " lacks argument " + std::to_string(i));
      // Arguments arrive as series, so the literal 14 is 14.0 on each bar and the first bar is
      // enough. This needs at least one bar, as at(0) throws on an empty series.
      return static_cast<int>(args[i].at(0));
    };
    auto source = [&](std::size_t i) -> const Series& {
      if (i >= args.size()) fail(name + " lacks argument " + std::to_string(i));
      return args[i];
    };
    if (name == "ta.ema") return {indicators::ema(source(0), period(1))};
    if (name == "ta.sma") return {indicators::sma(source(0), period(1))};
    if (name == "ta.stdev") return {series::rolling_std(source(0), period(1))};
    if (name == "ta.rsi") return {indicators::rsi(source(0), period(1))};
    if (name == "ta.highest") return {series::rolling_max(source(0), period(1))};
    if (name == "ta.lowest") return {series::rolling_min(source(0), period(1))};
    if (name == "ta.atr") return {indicators::atr(bars_.high, bars_.low, bars_.close, period(0))};
    if (name == "ta.supertrend") {
      // Pine gives the factor first and the period second, the engine call takes them the other
      // way round.
      Series dir = indicators::supertrend_direction(bars_, period(1), source(0).at(0));
      for (double& d : dir) d = -d;
      // The line itself is not computed. It is returned as na so that the tuple keeps its two
      // places, and a comparison with it is false.
      return {Series(bars_.size(), kNaN), dir};
    }
    if (name == "ta.macd") {
      auto m = indicators::macd(source(0), period(1), period(2), period(3));
      return {m.macd_line, m.signal_line, m.histogram};
    }
    // Pine's order is source, high, low, length, while the engine call takes the source third.
    if (name == "ta.stoch") return {indicators::stochastic(source(1), source(2), source(0), period(3), 1).k};
    if (name == "ta.dmi") {
      // The engine call has one length for both steps, so a call with two different ones has no
      // counterpart here.
      if (period(0) != period(1)) fail("ta.dmi with two lengths");
      auto d = indicators::dmi_adx(bars_, period(0));
      return {d.plus_di, d.minus_di, d.adx};
    }
    fail("no evaluation of " + name);
  }
};

}  // namespace

Evaluator::Evaluator(const BarView& bars) : bars_(bars) {}

void Evaluator::declare(std::string_view line) {
  std::vector<Token> t = tokenize(line);
  std::vector<std::string> targets;
  std::size_t i = 0;
  if (!t.empty() && t[0].is("[")) {
    // For "[st, dir] = ..." this collects st and dir and passes over the comma. The step after the
    // loop puts i on "=", or past the end when the bracket is not closed, which the check below
    // catches.
    for (i = 1; i < t.size() && !t[i].is("]"); ++i) {
      if (t[i].kind == TokenKind::Name) targets.push_back(t[i].text);
    }
    ++i;
  } else if (!t.empty() && t[0].kind == TokenKind::Name) {
    targets.push_back(t[0].text);
    i = 1;
  }
  if (targets.empty() || i >= t.size() || !t[i].is("=")) throw std::runtime_error("no declaration: " + std::string(line));
  std::vector<Series> values = Parser({t.begin() + static_cast<std::ptrdiff_t>(i + 1), t.end()}, bars_, names_).whole();
  // Checked before anything is stored, so a failed line leaves the earlier names as they were.
  if (values.size() != targets.size()) throw std::runtime_error("tuple size differs: " + std::string(line));
  // Declaring a name again replaces its series.
  for (std::size_t k = 0; k < targets.size(); ++k) names_[targets[k]] = std::move(values[k]);
}

Series Evaluator::evaluate(std::string_view expression) const {
  std::vector<Series> v = Parser(tokenize(expression), bars_, names_).whole();
  if (v.size() != 1) throw std::runtime_error("a tuple is no expression: " + std::string(expression));
  return v[0];
}

}  // namespace torvik::testing::pine
