// Credential primitives of the account store: time texts, the password hash, digests of the
// tokens the service must recognise later, keyed hashes, and fresh tokens and codes. Every secret
// compare here runs in constant time.
//
//   const std::string stored = pw_hash(password);        // "scrypt$<salt hex>$<key hex>"
//   pw_verify(password, stored);                         // true
//   token_hash(session_token);                           // what the sessions table keeps
//
// Password derivations are memory-hard (16 MiB each); they run on kMaxDerivations threads of
// their own, so at most that many run at once and further callers wait their turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::service::accounts {

using Clock = std::chrono::system_clock;

// Scrypt cost of the "scrypt" scheme: a later increase comes under a new scheme name.
inline constexpr std::uint64_t kScryptN = 16384;
inline constexpr std::uint32_t kScryptR = 8;
inline constexpr std::uint32_t kScryptP = 1;
inline constexpr std::size_t kScryptKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
// 128 * r * N bytes of working memory plus OpenSSL's own room.
inline constexpr std::uint64_t kScryptMaxMemory = 32ull << 20;
inline constexpr int kMaxDerivations = 4;

inline Clock::time_point utc_now() { return Clock::now(); }
// "%Y-%m-%dT%H:%M:%SZ" of a time, the fraction cut off.
std::string time_text(Clock::time_point t);
std::string iso_now();

// RFC 7914 scrypt of `password` and `salt` with the given cost, as raw bytes. Throws
// std::runtime_error when OpenSSL refuses.
std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                   std::uint32_t p, std::size_t length);

// Scrypt derivations run by this process so far (every pw_hash and pw_verify that reaches the
// derivation): lets tests see that every branch does the same password work.
std::uint64_t derivations_run();

// The stored hash text of a password; an absent or empty salt draws kSaltBytes fresh ones.
std::string pw_hash(std::string_view password, std::optional<std::string_view> salt = std::nullopt);
// Whether `password` matches `encoded`; false for every malformed or absent text, never throws
// for one.
bool pw_verify(std::string_view password, std::optional<std::string_view> encoded);

// SHA-256 of the UTF-8 bytes, 64 lower-case hex digits.
std::string token_hash(std::string_view value);
// HMAC-SHA256 keyed with `key`, lower-case hex.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// The first 20 hex digits of HMAC-SHA256(secret, login).
std::string account_id_hash(std::string_view account_hash_secret, std::string_view account_login);

// Constant-time equality of two texts (false at once when their lengths differ).
bool same_secret(std::string_view a, std::string_view b);

// `bytes` random bytes in URL-safe Base64 without padding.
std::string random_token(std::size_t bytes);
// Six decimal digits drawn uniformly from 000000..999999.
std::string verification_code();

}  // namespace torvik::service::accounts
