// The terminal link's in-memory state: the clock its time texts come from (tests fix it), the
// address the pairing instructions name, and a seam that lets a test fail the dataset writes.
// Everything else of the link lives in the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace torvik::service::datasets {

class LinkState {
 public:
  // Seconds since 1970: the fixed time when one is set, else the system clock.
  std::int64_t now_seconds() const;
  // The current time as "%Y-%m-%dT%H:%M:%SZ".
  std::string now_text() const;
  void set_now(std::optional<std::int64_t> unix_seconds);

  // The loopback address the terminal reaches the link routes at ("http://127.0.0.1:8765"),
  // named in the pairing instructions outside production; empty until a listener is known.
  void set_link_address(std::string address);
  std::string link_address() const;

  // Called with each staged dataset file just before it is renamed into place; a throw fails the
  // write. Unset in service use.
  void set_before_rename(std::function<void(const std::filesystem::path&)> hook);
  void before_rename(const std::filesystem::path& staged) const;

  // The bar count of a stored chunk by its content hash, so that the per-chunk recount reads the
  // stored arrays only once each. At most kMaxCountedChunks are remembered.
  std::optional<std::int64_t> chunk_bars(const std::string& chunk_hash) const;
  void remember_chunk_bars(const std::string& chunk_hash, std::int64_t bars) const;

 private:
  static constexpr std::int64_t kSystemClock = INT64_MIN;
  std::atomic<std::int64_t> fixed_{kSystemClock};
  mutable std::mutex mutex_;
  std::string link_address_;
  std::function<void(const std::filesystem::path&)> before_rename_;
  static constexpr std::size_t kMaxCountedChunks = 100'000;
  mutable std::unordered_map<std::string, std::int64_t> chunk_bars_;
};

}  // namespace torvik::service::datasets
