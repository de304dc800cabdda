/*
 * Generates an Ed25519 key pair in the constructor, keeps the public half as PEM text, and signs
 * byte strings with the private half, returning the signature as Base64.
 */
#include "tests/support/signing_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace torvik::testing {

struct SigningKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("Could not make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->key);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text has to be copied out before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  public_pem_.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
}

SigningKey::~SigningKey() = default;

std::string SigningKey::sign(std::string_view bytes) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 does its own hashing: the digest argument has to be null, and signing goes through the
  // one-shot EVP_DigestSign.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) != 1 ||
      EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("Could not sign");
  }
  EVP_MD_CTX_free(ctx);
  // 64 bytes give 4 * (66 / 3) = 88 characters. EVP_EncodeBlock also writes a NUL after them,
  // which lands on the string's own terminator.
  std::string out(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), signature, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace torvik::testing
