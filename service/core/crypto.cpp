/*
 * Hands OpenSSL's digest, HMAC, key-derivation and random results back as std::string, and turns
 * raw bytes into text. Digests and MACs go through to_hex, while random_token feeds random_bytes
 * into base64url. The one-shot functions throw std::runtime_error when OpenSSL reports failure, so
 * a partly filled buffer never leaves them. Sha256 alone keeps state between calls: construct it,
 * call update for each piece in order, then hex once, because finalising ends the digest.
 */
#include "service/core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace torvik::service {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned char so that c >> 4 stays within 0 to 15; a negative char would
  // index outside the table. The byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

struct Sha256::Context {
  EVP_MD_CTX* md;
};

Sha256::Sha256() : ctx_(new Context{EVP_MD_CTX_new()}) {
  // A constructor that throws gets no destructor call, so both the OpenSSL context and its holder
  // are released here. EVP_MD_CTX_free accepts null, which covers a failed allocation.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &size);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string hkdf_sha256(std::string_view key, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) throw std::runtime_error("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) throw std::runtime_error("HKDF context failed");
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers even for input, hence the local digest array and the
  // const_casts. Length 0 for the digest name means "up to the terminator". HKDF-SHA256 can give
  // at most 255 * 32 = 8160 bytes.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    throw std::runtime_error("HKDF derivation failed");
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the random generator failed");
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3, 3 give 4, and 32 give
  // 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes from the top: "Man"
    // gives 19, 22, 5, 46, so "TWFu".
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  // One byte left has 8 bits, so the second character carries 2 of them followed by four zero
  // bits: "M" gives "TQ". Two bytes left need three characters in the same way: "Ma" gives "TWE".
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    for (int shift : {18, 12, 6}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  return out;
}

std::string random_token(std::size_t count) { return base64url(random_bytes(count)); }

std::string account_id_hash(std::string_view key, std::string_view login) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(login.data()),
            login.size(), mac, &size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  // Keeps 80 of the 256 bits. Changing the length or the key changes every result, so values
  // computed earlier would no longer match.
  return to_hex(std::string_view(reinterpret_cast<const char*>(mac), size)).substr(0, 20);
}

bool digest_equal(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string iso_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, so threads formatting times at once do not share a
  // buffer. 86400 gives "1970-01-02T00:00:00Z".
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string iso_now() {
  return iso_time(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace torvik::service
