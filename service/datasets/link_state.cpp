/*
 * Keeps the link's clock, listener address, rename hook and remembered chunk sizes for concurrent
 * requests. The clock is a single atomic, while the other members share one mutex held just long
 * enough to copy or change a value.
 */
#include "service/datasets/link_state.hpp"

#include "service/core/crypto.hpp"

#include <chrono>

namespace torvik::service::datasets {

std::int64_t LinkState::now_seconds() const {
  const std::int64_t fixed = fixed_.load();
  // INT64_MIN marks that no time is fixed, so 0 remains usable as a fixed time.
  if (fixed != kSystemClock) return fixed;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string LinkState::now_text() const { return iso_time(now_seconds()); }

void LinkState::set_now(std::optional<std::int64_t> unix_seconds) { fixed_.store(unix_seconds.value_or(kSystemClock)); }

void LinkState::set_link_address(std::string address) {
  std::lock_guard lock(mutex_);
  link_address_ = std::move(address);
}

std::string LinkState::link_address() const {
  std::lock_guard lock(mutex_);
  return link_address_;
}

void LinkState::set_before_rename(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(mutex_);
  before_rename_ = std::move(hook);
}

void LinkState::before_rename(const std::filesystem::path& staged) const {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and run outside it, so it may be slow, throw or call back
    // into this object.
    hook = before_rename_;
  }
  if (hook) hook(staged);
}

std::optional<std::int64_t> LinkState::chunk_bars(const std::string& chunk_hash) const {
  std::lock_guard lock(mutex_);
  const auto it = chunk_bars_.find(chunk_hash);
  if (it == chunk_bars_.end()) return std::nullopt;
  return it->second;
}

void LinkState::remember_chunk_bars(const std::string& chunk_hash, std::int64_t bars) const {
  std::lock_guard lock(mutex_);
  // A full map is emptied whole; stored_bars then measures the forgotten chunks again from the
  // database.
  if (chunk_bars_.size() >= kMaxCountedChunks) chunk_bars_.clear();
  chunk_bars_[chunk_hash] = bars;
}

}  // namespace torvik::service::datasets
