// The structure checks themselves: each rule finds its fault in a small broken script.
#include "tests/exporters/pine/pine_lint.hpp"

#include <gtest/gtest.h>

namespace torvik::testing::pine {
namespace {

const std::string kHead = "//@version=6\n// archive \xc2\xb7 x\n";

// A broken script may raise more than one problem, and only the first is compared, so the cases
// rely on the order in which lint() reports. "a = 1\r\n" also fails in the tokenizer, but the
// whole-script check for carriage returns comes first; an indentation of 2 is also too deep, but
// the step of four is tested before that.
TEST(PineLint, EachRuleFindsItsFault) {
  struct Case {
    std::string script;
    int empty_lines;
    std::string problem;  // a part of the one problem expected, empty for a clean script
  } cases[] = {
      {kHead + "a = ta.ema(close, 5)\nb = a[1] > a[0]\n", 0, ""},
      {kHead + "x = input.int(2, \"n\", minval = 1)\nb = close[x]\n", 0, ""},
      {kHead + "if close > open\n    y = 1\nelse\n    y = 2\n", 0, ""},
      {"//@version=5\n// archive \xc2\xb7 x\n", 0, "version"},
      {kHead + "a = 1\r\n", 0, "carriage return"},
      {kHead + "a = 1", 0, "no final line feed"},
      {kHead + "a = 1\n\n", 1, "more than one final line feed"},
      {kHead + "\na = 1\n", 0, "1 empty lines, want 0"},
      {kHead + "a = \"\xc3\xa9\"\n", 0, "non-ASCII"},
      {"//@version=6\n// archive x\n", 0, "no middle dot"},
      {kHead + "a = 1\n  b = 2\n", 0, "indentation of 2"},
      {kHead + "a = 1\n    b = 2\n", 0, "deeper"},
      {kHead + "if close > open\nb = 2\n", 0, "without a body"},
      {kHead + "a = entry1Fast[0]\n", 0, "entry series entry1Fast used before it is declared"},
      {kHead + "a = b + 1\nb = 2\n", 0, "name b used before"},
      {kHead + "s := 1\n", 0, "name s used before"},
      {kHead + "a = ta.ema(close, 5)\nb = a[-1]\n", 0, "history offset"},
      {kHead + "a = ta.ema(close, 5)\nb = a[1.5]\n", 0, "history offset"},
      {kHead + "a = ta.ema(close, 5)\nn = 2\nb = a[n]\n", 0, "history offset"},
      {kHead + "a = ta.wma(close, 5)\n", 0, "unknown built-in ta.wma()"},
      {kHead + "a = request.security(close)\n", 0, "unknown built-in request.security()"},
      {kHead + "a = barstate.isconfirmed\n", 0, "unknown built-in barstate.isconfirmed"},
      {kHead + "a = (close + 1\n", 0, "unclosed"},
      {kHead + "a = close[1)]\n", 0, "unbalanced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto problems = lint(c.script, c.empty_lines);
    if (c.problem.empty()) {
      // The streamed message is evaluated only on failure, so front() is not called on an empty
      // vector when the case passes.
      EXPECT_TRUE(problems.empty()) << problems.front();
    } else {
      // ASSERT leaves the test here, because front() on an empty vector would be undefined
      // behaviour.
      ASSERT_FALSE(problems.empty());
      EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
    }
  }
}

}  // namespace
}  // namespace torvik::testing::pine
