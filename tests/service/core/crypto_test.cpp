#include "service/core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik::service {
namespace {

// A digest fed in pieces is the digest of the whole, wherever the pieces are cut.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc_digest);
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += static_cast<char>('a' + i % 26);
  const struct {
    std::string text;
    std::size_t piece;
  } cases[] = {{"", 1}, {"abc", 1}, {"abc", 3}, {long_text, 1}, {long_text, 63}, {long_text, 64}, {long_text, 4096}};
  for (const auto& c : cases) {
    Sha256 hash;
    for (std::size_t at = 0; at < c.text.size(); at += c.piece) hash.update(std::string_view(c.text).substr(at, c.piece));
    EXPECT_EQ(hash.hex(), sha256_hex(c.text)) << c.text.size() << " bytes in pieces of " << c.piece;
  }
}

}  // namespace
}  // namespace torvik::service
