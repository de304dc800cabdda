// What the script tests share: the export request of the goldens and the structure check as an
// assertion.
#pragma once

#include "exporters/exporters.hpp"
#include "tests/exporters/pine/pine_goldens.hpp"
#include "tests/exporters/pine/pine_lint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik::testing::pine {

inline exporters::PineRequest gold_trend() {
  return {.name = "Gold trend", .strategy_id = "0123456789abcdef0123456789abcdef"};
}

inline ::testing::AssertionResult lints(const std::string& script, int empty_lines) {
  const auto problems = lint(script, empty_lines);
  if (problems.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& p : problems) failure << p << "\n";
  return failure << script;
}

}  // namespace torvik::testing::pine
