/*
 * Seals and opens payload members by XOR with a keystream made from keyed BLAKE2b. The key is the
 * XOR of two shares, and keystream block number i is the MAC of the counter i under that key.
 * apply_seal keys one Keystream and draws blocks from it in order across the data. Since XOR
 * undoes itself, the same call both seals and unseals.
 */
#include "service/static/seal.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace torvik::service::bundle {

namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// One keyed BLAKE2b context, initialised once per sealing and duplicated per block.
class Keystream {
 public:
  explicit Keystream(std::string_view key) {
    mac_.reset(EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr));
    if (!mac_) throw std::runtime_error("keyed BLAKE2b (BLAKE2BMAC) is not available");
    base_.reset(EVP_MAC_CTX_new(mac_.get()));
    std::size_t size = KEYSTREAM_BLOCK;
    // The output length is part of BLAKE2b's starting state, so it must be given at initialisation
    // and not when the result is read. params points at the local size, which lives until that
    // call is done.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (!base_ || EVP_MAC_init(base_.get(), k, key.size(), params) != 1) {
      throw std::runtime_error("keyed BLAKE2b rejects a key of " + std::to_string(key.size()) + " bytes");
    }
  }

  std::array<unsigned char, KEYSTREAM_BLOCK> block(std::uint64_t counter) const {
    // Works on a copy because finishing a MAC uses up its context; base_ stays keyed and ready for
    // the next block.
    std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_dup(base_.get()));
    unsigned char message[8];
    // The counter is laid out lowest byte first by hand, so the keystream is the same on every
    // machine.
    for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(counter >> (8 * i));
    std::array<unsigned char, KEYSTREAM_BLOCK> out{};
    std::size_t written = 0;
    if (!ctx || EVP_MAC_update(ctx.get(), message, sizeof message) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
      throw std::runtime_error("keyed BLAKE2b failed");
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, MacFree> base_;
};

}  // namespace

std::string seal_key(std::string_view share1, std::string_view share2) {
  // The shorter share sets the key length, and surplus bytes of the longer one are ignored.
  std::string key(std::min(share1.size(), share2.size()), '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(share1[i] ^ share2[i]);
  return key;
}

std::array<unsigned char, KEYSTREAM_BLOCK> keystream_block(std::string_view key, std::uint64_t counter) {
  return Keystream(key).block(counter);
}

std::string apply_seal(std::string_view data, const std::optional<std::string>& share1,
                       const std::optional<std::string>& share2, std::string_view member) {
  // Comes before the share check, so a payload without sealed members needs no shares.
  if (data.empty()) return {};
  if (!share1 || !share2) {
    throw std::runtime_error("the payload lacks a key share for its non-empty " + std::string(member));
  }
  const Keystream stream(seal_key(*share1, *share2));
  std::string out(data);
  std::uint64_t counter = 0;
  for (std::size_t offset = 0; offset < out.size(); offset += KEYSTREAM_BLOCK, ++counter) {
    const auto block = stream.block(counter);
    // The last block may be used in part: two full blocks plus 5 bytes take counters 0, 1 and 2,
    // the last with n = 5.
    const std::size_t n = std::min(KEYSTREAM_BLOCK, out.size() - offset);
    for (std::size_t j = 0; j < n; ++j) out[offset + j] = static_cast<char>(out[offset + j] ^ block[j]);
  }
  return out;
}

}  // namespace torvik::service::bundle
