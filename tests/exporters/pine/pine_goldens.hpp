// The golden files of the Pine Script tests, read whole.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace torvik::testing::pine {

inline std::string golden(const std::string& file) {
  std::ifstream in(std::string(TORVIK_PINE_GOLDENS) + "/" + file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace torvik::testing::pine
