// Attempt limits of the account routes: per attempt key ("login:" + address, "login-ip:" +
// client, ...) the times of recent attempts within the key's sliding window. A key accepts
// `limit` attempts within `window_seconds`; a time exactly a window old no longer counts. A
// refused attempt is not recorded. A slot taken before slow work can be given back when the
// attempt turns out not to count (a right password), so parallel guesses can never pass the
// limit while sign-ins spend nothing. Each key is pruned with its own window whenever it is
// used; at most kMaxAttemptKeys keys are kept, the least recently used one leaving first.
// Counts live in memory and start empty with the process.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace torvik::service::accounts {

inline constexpr std::size_t kMaxAttemptKeys = 100000;
inline constexpr const char* kTooManyAttempts = "Too many attempts. Wait and try again.";

class AttemptLimits {
 public:
  // Seconds since the epoch, with fraction.
  using Now = std::function<double()>;

  explicit AttemptLimits(Now now = {}, std::size_t max_keys = kMaxAttemptKeys);

  // Records an attempt under `key` and answers its time, or nothing when the key already holds
  // `limit` attempts within the window (nothing recorded then).
  std::optional<double> take(const std::string& key, int limit, int window_seconds);
  // Removes the attempt `take` recorded at `time` under `key`, when it is still there.
  void give_back(const std::string& key, double time);

  std::size_t keys() const;
  // Attempts counted under `key` now (for tests and the hourly clean-up).
  std::size_t counted(const std::string& key, int window_seconds) const;
  // Drops every key whose attempts have all left their windows.
  void prune();

 private:
  struct Entry {
    std::deque<double> times;
    int window = 0;
    std::list<std::string>::iterator recent;
  };
  static void drop_old(Entry& e, double now, int window);

  Now now_;
  std::size_t max_keys_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recent_;  // least recently used first
};

}  // namespace torvik::service::accounts
