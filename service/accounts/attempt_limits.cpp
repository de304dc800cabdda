/*
 * Counts attempts per key in a sliding time window, under one mutex. entries_ holds the attempt
 * times of a key in the order they were added, and recent_ lists the keys from least to most
 * recently used. An entry keeps its iterator into recent_, so the two must change together. take()
 * records an attempt, give_back() removes one, and prune() drops keys with none left.
 */
#include "service/accounts/attempt_limits.hpp"

#include <chrono>

namespace torvik::service::accounts {

AttemptLimits::AttemptLimits(Now now, std::size_t max_keys) : now_(std::move(now)), max_keys_(max_keys) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
}

// With a window of 900 seconds, an attempt made at 100 still counts at 999 and is gone at 1000.
void AttemptLimits::drop_old(Entry& e, double now, int window) {
  while (!e.times.empty() && now - e.times.front() >= window) e.times.pop_front();
}

std::optional<double> AttemptLimits::take(const std::string& key, int limit, int window_seconds) {
  const double now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (limit <= 0) return std::nullopt;
    // At the cap the least recently used key goes, together with its counts. The second test ends
    // the loop when max_keys_ is 0.
    while (entries_.size() >= max_keys_ && !recent_.empty()) {
      entries_.erase(recent_.front());
      recent_.pop_front();
    }
    recent_.push_back(key);
    Entry e;
    e.window = window_seconds;
    e.recent = std::prev(recent_.end());
    it = entries_.emplace(key, std::move(e)).first;
  } else {
    recent_.splice(recent_.end(), recent_, it->second.recent);
  }
  Entry& e = it->second;
  e.window = window_seconds;
  drop_old(e, now, window_seconds);
  // A refused attempt is not recorded, so it does not lengthen the wait.
  if (static_cast<long>(e.times.size()) >= limit) return std::nullopt;
  e.times.push_back(now);
  return now;
}

void AttemptLimits::give_back(const std::string& key, double time) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& times = it->second.times;
  for (auto t = times.rbegin(); t != times.rend(); ++t) {
    if (*t == time) {
      // The base of a reverse iterator lies one element after it, so the next one's base is the
      // matched element itself.
      times.erase(std::next(t).base());
      return;
    }
  }
}

std::size_t AttemptLimits::keys() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t AttemptLimits::counted(const std::string& key, int window_seconds) const {
  const double now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  std::size_t n = 0;
  for (double t : it->second.times) n += now - t < window_seconds ? 1 : 0;
  return n;
}

void AttemptLimits::prune() {
  const double now = now_();
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // prune() is given no window, so it uses the one the key's latest take() stored.
    drop_old(it->second, now, it->second.window);
    if (it->second.times.empty()) {
      recent_.erase(it->second.recent);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace torvik::service::accounts
