/*
 * Feeds bytes through an OpenSSL digest context and writes the result as two hex characters per
 * byte. Both free functions build a fresh Sha256, feed it and finish with a single hex call. They
 * differ only in where the bytes come from: memory in one piece, or a file chunk by chunk.
 */
#include "engine/market/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace torvik::market {

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest could not be initialised");
  }
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xAF gives "a", then "f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

std::string sha256(const std::filesystem::path& path) {
  // The stream's open and read set errno, so a failure reports its real cause with the path.
  auto fail = [&](const char* what) {
    return std::filesystem::filesystem_error(what, path, std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  };
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw fail("cannot open file");
  Sha256 digest;
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A short last read sets failbit but still counts its bytes, so the count and not the stream
    // state ends the loop: 2.5 MiB arrives as 1, 1 and 0.5 MiB, then 0.
    auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    digest.update(std::string_view(chunk.data(), got));
  }
  // A normal end of file sets failbit too; only badbit marks a real read error.
  if (file.bad()) throw fail("cannot read file");
  return digest.hex();
}

}  // namespace torvik::market
