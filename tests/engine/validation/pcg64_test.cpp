#include "engine/errors/errors.hpp"
#include "engine/validation/pcg64.hpp"
#include "tests/engine/validation/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace torvik::validation {
namespace {

std::uint64_t as_u64(const json::Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// Seeds of one, two and three 32-bit words (zero included): the seed sequence and the 128-bit
// state must match the reference output word for word.
TEST(Pcg64, RawOutputMatchesTheReferenceForEverySeed) {
  for (const auto& c : testing::monte_carlo_vectors()["raw"]) {
    const std::uint64_t seed = as_u64(c["seed"]);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pcg64 rng(seed);
    for (const auto& expected : c["values"]) EXPECT_EQ(rng.next64(), as_u64(expected));
  }
}

// The bounded draw of integers(0, n): small ranges, one where half the draws are rejected
// (2^31 + 11), the full 32-bit range (2^32) and n = 2.
TEST(Pcg64, BoundedDrawsMatchTheReference) {
  for (const auto& c : testing::monte_carlo_vectors()["integers"]) {
    const std::uint64_t seed = as_u64(c["seed"]);
    const std::uint64_t n = as_u64(c["n"]);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", n " + std::to_string(n));
    Pcg64 rng(seed);
    const BoundedDraw draw(n);
    for (const auto& expected : c["values"]) EXPECT_EQ(draw(rng), as_u64(expected));
  }
}

// next32 halves one 64-bit output, low half first; n = 1 draws nothing at all.
TEST(Pcg64, ThirtyTwoBitDrawsSplitOneOutputLowHalfFirst) {
  Pcg64 a(73021);
  Pcg64 b(73021);
  const std::uint64_t whole = a.next64();
  EXPECT_EQ(b.next32(), static_cast<std::uint32_t>(whole));
  EXPECT_EQ(b.next32(), static_cast<std::uint32_t>(whole >> 32));
  EXPECT_EQ(b.next64(), a.next64());

  const BoundedDraw one(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(one(b), 0U);
  EXPECT_EQ(b.next64(), a.next64());
  EXPECT_THROW(BoundedDraw(0), InvalidValueError);
}

}  // namespace
}  // namespace torvik::validation
