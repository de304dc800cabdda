// SHA-256 fingerprints of dataset files, as lower-case hexadecimal text.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A Sha256 that digests on a thread of its own, so that a loader reading a file chunk by chunk
// does not wait for it: update() copies the chunk into one of a few reused buffers (waiting only
// while all of them are queued) and returns; hex() waits for the queue to drain. Chunks are
// digested in the order given, so the digest is the plain one of their bytes.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards. A failure of the digest
  // itself is thrown here.
  std::string hex();

 private:
  // Chunks copied but not yet digested, at most this many.
  static constexpr std::size_t kQueued = 4;

  void digest_queue();
  void stop();

  Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable queued_, drained_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

// The digest of bytes already in memory. The loaders digest the very bytes they parsed, so the
// fingerprint always describes the data that was loaded, even if the file is replaced meanwhile.
std::string sha256_hex(std::string_view bytes);

// The digest of a file, read in chunks of 1 MiB (the file is never held whole). Throws
// std::filesystem::filesystem_error when it cannot be opened or read.
std::string sha256(const std::filesystem::path& path);

}  // namespace torvik::market
