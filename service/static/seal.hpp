// The seal of the interface bundle: a stream cipher whose keystream block n is the keyed BLAKE2b
// (64-byte digest) of n as 8 little-endian bytes, keyed with the two key shares combined by
// exclusive-or. Sealing and unsealing are the same transformation. It hides the bundle from a
// casual look only: the shares travel with the data and nothing here checks integrity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::service::bundle {

inline constexpr std::size_t KEYSTREAM_BLOCK = 64;

// Byte i of the key is share1[i] ^ share2[i], as many bytes as the shorter share has.
std::string seal_key(std::string_view share1, std::string_view share2);

// One keystream block. Throws std::runtime_error when the hash is unavailable.
std::array<unsigned char, KEYSTREAM_BLOCK> keystream_block(std::string_view key, std::uint64_t counter);

// Seals or unseals `data`. Empty data gives empty bytes without touching the shares; otherwise
// both shares must be present (std::runtime_error naming `member` when one is absent).
std::string apply_seal(std::string_view data, const std::optional<std::string>& share1,
                       const std::optional<std::string>& share2, std::string_view member = "sealed member");

}  // namespace torvik::service::bundle
