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

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  DigestContext() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 digest could not be initialised");
    }
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
  }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  DigestContext digest;
  digest.update(bytes.data(), bytes.size());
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
  DigestContext digest;
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    digest.update(chunk.data(), got);
  }
  if (file.bad()) throw fail("cannot read file");
  return digest.hex();
}

}  // namespace torvik::market
