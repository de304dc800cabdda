#include "engine/series/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::series {
namespace {

using Strings = std::vector<std::string>;

// Empty rows take no bytes, so their boundaries come only from the offsets: they sit first, in
// the middle and last here, where an off-by-one in append or take shows.
TEST(Texts, RowsKeepTheirBoundariesThroughAppendAndTake) {
  Texts a = {"", "2024.01.02", "", "x"};
  const Texts b = {"yz", ""};
  EXPECT_EQ(a.strings(), (Strings{"", "2024.01.02", "", "x"}));
  EXPECT_EQ(a.bytes(), 11u);

  a.append(b);
  EXPECT_EQ(a.strings(), (Strings{"", "2024.01.02", "", "x", "yz", ""}));
  EXPECT_EQ(a[4], "yz");

  const std::vector<std::size_t> rows = {5, 4, 1, 1, 0};
  const Texts picked = a.take(rows);
  EXPECT_EQ(picked.strings(), (Strings{"", "yz", "2024.01.02", "2024.01.02", ""}));

  Texts empty;
  empty.append(b);
  EXPECT_EQ(empty, b);
  EXPECT_NE(a, b);
  // Same bytes, other boundaries: not the same texts.
  EXPECT_NE((Texts{"ab", "c"}), (Texts{"a", "bc"}));
}

}  // namespace
}  // namespace torvik::series
