/*
 * Makes an RSA key pair with OpenSSL, exports its public numbers as a JWK and signs tokens with
 * the private half. Both token overloads end in sign, and the text parts go through
 * base64url_encode. The key lives as long as the signer, and failures of OpenSSL to make, read or
 * use it surface as std::runtime_error.
 */
#include "tests/support/rsa_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

namespace torvik::testing {

struct RsaSigner::Impl {
  EVP_PKEY* key = nullptr;
  // Freeing a null key does nothing, so this also works when key generation failed and the
  // constructor threw.
  ~Impl() { EVP_PKEY_free(key); }
};

namespace {

std::string big_number_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(std::string("cannot read RSA ") + name);
  // BN_num_bytes counts no leading zero bytes, which is the shortest big-endian form a JWK
  // requires. An exponent of 65537 is the three bytes 1, 0, 1 and encodes as AQAB.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus the terminating zero that
  // EVP_EncodeBlock writes. A 256-byte signature needs 345 bytes here and ends as 342 characters
  // once its two padding signs are gone.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

RsaSigner::RsaSigner(std::string kid, int bits) : impl_(std::make_unique<Impl>()), kid_(std::move(kid)) {
  impl_->key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!impl_->key) throw std::runtime_error("cannot make an RSA key");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
RsaSigner::~RsaSigner() = default;

json::Json RsaSigner::jwk() const {
  return {{"kty", "RSA"},
          {"kid", kid_},
          {"use", "sig"},
          {"alg", "RS256"},
          {"n", base64url_encode(big_number_bytes(impl_->key, OSSL_PKEY_PARAM_RSA_N))},
          {"e", base64url_encode(big_number_bytes(impl_->key, OSSL_PKEY_PARAM_RSA_E))}};
}

std::string RsaSigner::sign(std::string_view bytes) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t size = 0;
  std::string signature;
  // The call with a null buffer only asks for the largest signature size; the second call signs
  // and sets size to the length really used.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
            EVP_DigestSign(md, nullptr, &size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    signature.resize(size);
  }
  // Freed before the throw, so the failure path releases the context too.
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("cannot sign with the RSA key");
  return signature;
}

std::string RsaSigner::token(const json::Json& payload) const {
  return token(json::Json{{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}}, payload);
}

std::string RsaSigner::token(const json::Json& header, const json::Json& payload) const {
  // The signature covers the encoded text, not the JSON, so the same string is signed and sent.
  // The header's alg is not consulted: signing stays RS256 whatever it says.
  const std::string signed_part = base64url_encode(header.dump()) + "." + base64url_encode(payload.dump());
  return signed_part + "." + base64url_encode(sign(signed_part));
}

}  // namespace torvik::testing
