// The few OpenSSL primitives the service core needs: digests as lower-case hex, HKDF-SHA256 and
// random bytes from the system generator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvik::service {

std::string sha256_hex(std::string_view data);
std::string to_hex(std::string_view bytes);

// HKDF-SHA256 (RFC 5869) without salt: `length` bytes derived from `key` for the purpose `info`.
std::string hkdf_sha256(std::string_view key, std::string_view info, std::size_t length);

// Bytes from OpenSSL's generator; throws std::runtime_error when it fails.
std::string random_bytes(std::size_t count);

}  // namespace torvik::service
