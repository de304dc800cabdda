// Sources of the shapes that cost a backtracking reviewer the most, each exactly at a size
// limit: runs of blank lines before a directive that fails, declarations left open with no
// terminator anywhere after them, one long line of openers, deep nesting, and thousands of
// inputs and includes. The tests review them to show no match limit is reached; the benchmark
// times them.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace torvik::testing {

// `unit` repeated to exactly `size` bytes (units are ASCII, so any cut is a whole character).
inline std::string repeated_to(const std::string& head, const std::string& unit, std::size_t size) {
  std::string text = head;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

inline std::vector<std::pair<std::string, std::string>> mql5_worst_shapes(std::size_t size) {
  const std::string ea = "void OnTick() { }\n";
  std::string many_inputs = ea;
  for (int k = 0; many_inputs.size() < size; ++k) many_inputs += "input int v" + std::to_string(k) + " = 1;\n";
  many_inputs.resize(size);
  std::string many_includes = ea;
  for (int k = 0; many_includes.size() < size; ++k) many_includes += "#include <f" + std::to_string(k) + ".mqh>\n";
  many_includes.resize(size);
  return {
      {"blank lines, then an open include", repeated_to(ea, "\n", size - 10) + "#include <"},
      {"open includes, no closer after", repeated_to(ea, "#include <\n", size)},
      {"inputs with no semicolon after", repeated_to(ea, "input int x = 1\n", size)},
      {"an input name before blank lines", repeated_to(ea + "input int x", " \n", size - 2) + "y;"},
      {"an input default of blank lines", repeated_to(ea + "input int x =", " \n", size - 2) + " ;"},
      {"one line of dll imports", repeated_to(ea, "#import \"", size)},
      {"one line of handler names", repeated_to(ea, "OnTick    ", size)},
      {"deep nesting", repeated_to(ea, "{([", size)},
      {"thousands of inputs", many_inputs},
      {"thousands of includes", many_includes},
  };
}

inline std::vector<std::pair<std::string, std::string>> pine_worst_shapes(std::size_t size) {
  const std::string head = "//@version=5\nindicator(\"x\")\n";
  return {
      {"blank lines, then a spoilt annotation", repeated_to("", "\n", size - 16) + "//@version=5 x y"},
      {"annotations spoilt after the digits", repeated_to("", "//@version=5 x\n", size)},
      {"an annotation before blank space", repeated_to("//@version=5", " ", size - 1) + "x"},
      {"one line of declarations", repeated_to(head, "strategy(", size)},
      {"declarations with settings on later lines", repeated_to(head, "strategy(\ncalc_on_every_tick=true ", size)},
      {"one line of lookahead settings", repeated_to(head, "lookahead = barmerge.", size)},
      {"one line of plot names", repeated_to(head, "plotxxxxx ", size)},
      {"deep nesting", repeated_to(head, "([{", size)},
      {"thousands of calls", repeated_to(head, "request.security(s, \"D\", close)\nstrategy.entry(\"L\", strategy.long)\n", size)},
  };
}

}  // namespace torvik::testing
