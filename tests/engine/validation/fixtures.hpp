// The reference vectors of this folder's tests, read once from the JSON file beside them
// (written by make_monte_carlo_vectors.py with NumPy; no test runs Python).
#pragma once

#include "engine/json/json.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace torvik::testing {

inline const json::Json& monte_carlo_vectors() {
  static const json::Json vectors = [] {
    const std::string path = std::string(TORVIK_VALIDATION_FIXTURES) + "/monte_carlo_vectors.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return vectors;
}

}  // namespace torvik::testing
