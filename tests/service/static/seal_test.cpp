/*
 * Tests the sealing of payload bytes, which combines two shares into a key by XOR and then XORs
 * the data with a keyed BLAKE2b keystream of 64-byte blocks. Applying the seal twice with the same
 * shares gives the data back, so one function both seals and unseals. Known blocks fix the
 * keystream itself, and the other tests cover round trips, shares of unequal length and missing
 * shares.
 */
#include "service/static/seal.hpp"

#include <gtest/gtest.h>

#include <random>

namespace torvik::service::bundle {
namespace {

// Keyed BLAKE2b-512 of the counters 0, 1 and 2 (8 bytes, little-endian) under the key 00..1f,
// computed with Python's hashlib, an implementation independent of OpenSSL.
const char* const KNOWN_BLOCKS[] = {
    "9212bc97156556f62890b1af163258514c78fd9c7a4fffa97a3381bca1fa788f239282c9d2934fa9bd1daab210574f3907a9351baeaa33d3e2a68484a6af5d25",
    "b8a90f1bb350aac5f18d5c8014e25218aa90cf806d35020b07fecedb41b5942ba0d851c95747418ba16b69c3c803669fc52fb9c64171294370a51d73b9cf6399",
    "cb9adafcf1484316e8d1a66f48d0e6e2d2e7a8cd3b6f046614ed3797a105e1d44c9b3d6e68b4b41054d35803ac96315ab779ba66c24c0275229c36ef733aae63",
};

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, because a negative char shifted right would give a negative
  // index into digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string counting_key() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

TEST(Seal, SealingZerosGivesTheKeystreamAcrossBlockBoundaries) {
  // Shares 00..1f and zeros combine to the key 00..1f; zeros sealed are the keystream itself.
  const std::optional<std::string> k1 = counting_key();
  const std::optional<std::string> k2 = std::string(32, '\0');
  const std::string stream = std::string(KNOWN_BLOCKS[0]) + KNOWN_BLOCKS[1] + KNOWN_BLOCKS[2];
  // The lengths lie on and around the block edges: 64 ends exactly with block 0, 65 takes one byte
  // of block 1, and 129 takes one byte of block 2.
  for (std::size_t length : {1u, 63u, 64u, 65u, 128u, 129u, 192u}) {
    SCOPED_TRACE(length);
    // Each byte is two hex digits, so a length of 65 is compared with the first 130 digits.
    EXPECT_EQ(hex(apply_seal(std::string(length, '\0'), k1, k2)), stream.substr(0, 2 * length));
  }
  const auto block = keystream_block(counting_key(), 1);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(block.data()), block.size())), KNOWN_BLOCKS[1]);
}

TEST(Seal, RoundTripsAndDependsOnBothShares) {
  // The seed is fixed, so a failure comes back with the same bytes on the next run.
  std::mt19937 rng(7);
  std::string k1(32, '\0'), k2(32, '\0'), data(5000, '\0');
  for (auto* s : {&k1, &k2, &data}) {
    for (auto& c : *s) c = static_cast<char>(rng());
  }
  const std::string sealed = apply_seal(data, k1, k2);
  EXPECT_EQ(sealed.size(), data.size());
  EXPECT_NE(sealed, data);
  EXPECT_EQ(apply_seal(sealed, k1, k2), data);
  std::string other = k2;
  // Flips a single bit in the last byte of one share, which shows that the whole share goes into
  // the key.
  other[31] = static_cast<char>(other[31] ^ 1);
  EXPECT_NE(apply_seal(sealed, k1, other), data);
}

TEST(Seal, KeyTakesTheShorterShare) {
  // Byte by byte 01 with 10 gives 11 and 02 with 20 gives 22; the third byte has no partner and is
  // dropped. Equal shares cancel out to zeros, as the next line shows.
  EXPECT_EQ(seal_key("\x01\x02\x03", "\x10\x20"), "\x11\x22");
  EXPECT_EQ(seal_key(std::string(32, 'a'), std::string(32, 'a')), std::string(32, '\0'));
}

// Empty data returns before the shares are looked at, so a payload without sealed members needs
// none. With even one byte, either missing share throws.
TEST(Seal, EmptyDataNeedsNoShares) {
  EXPECT_EQ(apply_seal("", std::nullopt, std::nullopt), "");
  EXPECT_THROW(apply_seal("x", std::nullopt, std::string(32, 'k')), std::runtime_error);
  EXPECT_THROW(apply_seal("x", std::string(32, 'k'), std::nullopt), std::runtime_error);
}

}  // namespace
}  // namespace torvik::service::bundle
