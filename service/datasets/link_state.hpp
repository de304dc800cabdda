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

 private:
  static constexpr std::int64_t kSystemClock = INT64_MIN;
  std::atomic<std::int64_t> fixed_{kSystemClock};
  mutable std::mutex mutex_;
  std::string link_address_;
  std::function<void(const std::filesystem::path&)> before_rename_;
};

}  // namespace torvik::service::datasets
