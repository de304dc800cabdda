// The few OpenSSL primitives the service core needs: digests as lower-case hex, HKDF-SHA256 and
// random bytes from the system generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvik::service {

std::string sha256_hex(std::string_view data);
std::string to_hex(std::string_view bytes);

// SHA-256 of data given in pieces (a download, a file read in blocks), as lower-case hex.
class Sha256 {
 public:
  Sha256();  // std::runtime_error when OpenSSL has no SHA-256
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // once, after the last piece

 private:
  struct Context;
  Context* ctx_;
};

// HKDF-SHA256 (RFC 5869) without salt: `length` bytes derived from `key` for the purpose `info`.
std::string hkdf_sha256(std::string_view key, std::string_view info, std::size_t length);

// Bytes from OpenSSL's generator; throws std::runtime_error when it fails.
std::string random_bytes(std::size_t count);

// URL-safe Base64 (RFC 4648 "-" and "_") without padding.
std::string base64url(std::string_view bytes);
// `count` random bytes as base64url: the one-time codes, tokens and tickets.
std::string random_token(std::size_t count);

// The stored form of a secret: its SHA-256 as 64 lower-case hex digits.
inline std::string token_hash(std::string_view secret) { return sha256_hex(secret); }
// The first 20 hex digits of HMAC-SHA256(key, login): a trading-account login kept only keyed.
std::string account_id_hash(std::string_view key, std::string_view login);
// Equal lengths and equal bytes, in time that depends on the length only.
bool digest_equal(std::string_view a, std::string_view b);

// A UTC time as "%Y-%m-%dT%H:%M:%SZ" (seconds since 1970), and the current one.
std::string iso_time(std::int64_t unix_seconds);
std::string iso_now();

}  // namespace torvik::service
