/*
 * Checks and cuts text for the update client and loads its Ed25519 key. One routine for measuring
 * a UTF-8 sequence serves both the strict check, which refuses the text at the first malformed
 * sequence, and the cut by code points, which counts a malformed byte as one character and goes
 * on. The functions keep no state between calls, so they need no particular order.
 */
#include "desktop/updates/update_text.hpp"

#include <openssl/pem.h>

#include <stdexcept>

namespace torvik::desktop {

bool starts_with_https(std::string_view text) {
  return text.size() >= 8 && ascii_lower(text.substr(0, 8)) == "https://";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // The second byte's range is narrowed after four lead bytes: E0 and F0 to refuse overlong forms,
  // ED to refuse surrogates, F4 to stop at U+10FFFF. So ED A0 80 fails, as A0 is above 9F.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string first_code_points(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < utf8.size() && count < n; ++count) {
    const std::size_t len = sequence_length(utf8, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(utf8.substr(0, i));
}

PublicKey load_public_key(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  PublicKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A key of another type, such as RSA, can be read from the PEM text but is refused here.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    throw std::invalid_argument("The update signing key is not an Ed25519 public key");
  }
  return key;
}

}  // namespace torvik::desktop
