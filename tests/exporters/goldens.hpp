// Golden files of generated sources: reviewed once, changed only on purpose. With
// TORVIK_UPDATE_GOLDENS=1 in the environment the test rewrites them instead of comparing, and the
// diff goes into the commit.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace torvik::testing {

inline void expect_golden(const std::string& file, const std::string& text) {
  const std::string path = std::string(TORVIK_EXPORTER_GOLDENS) + "/" + file;
  if (std::getenv("TORVIK_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_TRUE(in.good() || !stored.str().empty()) << "no golden file " << path;
  EXPECT_EQ(text, stored.str()) << path;
}

}  // namespace torvik::testing
