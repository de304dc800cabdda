// SHA-256 fingerprints of dataset files, as lower-case hexadecimal text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace torvik::market {

// A SHA-256 digest fed piece by piece (a loader digests each chunk as it reads it).
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The digest of bytes already in memory. The loaders digest the very bytes they parsed, so the
// fingerprint always describes the data that was loaded, even if the file is replaced meanwhile.
std::string sha256_hex(std::string_view bytes);

// The digest of a file, read in chunks of 1 MiB (the file is never held whole). Throws
// std::filesystem::filesystem_error when it cannot be opened or read.
std::string sha256(const std::filesystem::path& path);

}  // namespace torvik::market
