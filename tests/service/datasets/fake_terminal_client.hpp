// A terminal client scripted by a JSON fixture, recording every call. Fixture members (all
// optional):
//   "initialize": false           the session does not open; "last_error" is the error text
//   "terminal", "account"         the information records (null or absent: none)
//   "symbols": [...]              the symbols symbol_select accepts
//   "bars": "edges" | "minutes"   edges: each window gives a bar at its start and one at its end,
//                                 closing at the window's number; minutes: a bar every minute
//                                 of the window on weekdays
//   "history_from": seconds       windows ending before it come back empty
//   "failing_windows": [n, ...]   these windows (from 0) fail (none)
//   "missing_field": "close"      every bar lacks this field
//   "shutdown_error": "text"      shutdown throws this text
// Like the vendor's package it holds one session: a window copied after shutdown fails.
#pragma once

#include "engine/json/json.hpp"
#include "service/datasets/terminal_client.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvik::service::datasets::testing {

struct CopyCall {
  std::int64_t from_us = 0, to_us = 0;
};

class FakeTerminalClient final : public TerminalClient {
 public:
  explicit FakeTerminalClient(json::Json fixture) : fixture_(std::move(fixture)) {}

  bool loadable = true;
  // Copying the window of this number waits until release() (-1: never waits).
  int hold_window = -1;

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until a copy is held.
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }

  int initializes() const { return count(initialize_calls_); }
  int shutdowns() const { return count(shutdown_calls_); }
  std::vector<std::optional<std::string>> initialize_paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<CopyCall> copies() const {
    std::lock_guard lock(mutex_);
    return copies_;
  }
  std::vector<std::string> selected() const {
    std::lock_guard lock(mutex_);
    return selected_;
  }

  void load() override {
    if (!loadable) throw TerminalClientMissing(kTerminalPackageMissing);
  }
  bool initialize(const std::optional<std::string>& path) override {
    std::lock_guard lock(mutex_);
    ++initialize_calls_;
    paths_.push_back(path);
    open_ = fixture_.value("initialize", true);
    return open_;
  }
  std::string last_error() override { return fixture_.value("last_error", "(1, 'Success')"); }
  std::optional<json::Json> terminal_info() override { return info("terminal"); }
  std::optional<json::Json> account_info() override { return info("account"); }
  bool symbol_select(const std::string& symbol, bool) override {
    std::lock_guard lock(mutex_);
    selected_.push_back(symbol);
    for (const auto& s : fixture_.value("symbols", json::Json::array())) {
      if (s == symbol) return true;
    }
    return false;
  }
  int timeframe(const std::string& name) override {
    static const std::pair<const char*, int> kFrames[] = {{"M1", 1}, {"M5", 5}, {"M15", 15}, {"M30", 30}, {"H1", 16385}};
    for (const auto& [n, v] : kFrames) {
      if (name == n) return v;
    }
    throw std::runtime_error("module has no attribute 'TIMEFRAME_" + name + "'");
  }
  std::optional<std::vector<TerminalRate>> copy_rates_range(const std::string&, int, std::int64_t from_us,
                                                            std::int64_t to_us) override {
    int window = 0;
    {
      std::unique_lock lock(mutex_);
      window = static_cast<int>(copies_.size());
      copies_.push_back({from_us, to_us});
      if (window == hold_window) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      if (!open_) return std::nullopt;
    }
    for (const auto& w : fixture_.value("failing_windows", json::Json::array())) {
      if (w == window) return std::nullopt;
    }
    std::vector<TerminalRate> out;
    if (to_us / 1000000 < fixture_.value("history_from", std::int64_t{0})) return out;
    const std::string kind = fixture_.value("bars", "edges");
    const char* missing = nullptr;
    if (fixture_.contains("missing_field")) missing = fixture_["missing_field"].get_ref<const std::string&>().c_str();
    auto bar = [&](std::int64_t t, double close) {
      TerminalRate r{t, 1.0, 2.0, 0.5, close, 10, 0, 2, missing};
      out.push_back(r);
    };
    if (kind == "edges") {
      bar(from_us / 1000000, window + 1);
      bar(to_us / 1000000, window + 1);
    } else {
      const std::int64_t first = (from_us / 1000000 + 59) / 60 * 60;
      for (std::int64_t t = first; t * 1000000 <= to_us; t += 60) {
        const std::int64_t weekday = (t / 86400 + 4) % 7;  // 0 is Sunday
        if (weekday != 0 && weekday != 6) bar(t, 1.0 + static_cast<double>(t % 1000) / 10000);
      }
    }
    return out;
  }
  void shutdown() override {
    std::lock_guard lock(mutex_);
    ++shutdown_calls_;
    open_ = false;
    if (fixture_.contains("shutdown_error")) throw std::runtime_error(fixture_["shutdown_error"].get<std::string>());
  }

 private:
  int count(const int& n) const {
    std::lock_guard lock(mutex_);
    return n;
  }
  std::optional<json::Json> info(const char* key) const {
    if (!fixture_.contains(key) || fixture_[key].is_null()) return std::nullopt;
    return fixture_[key];
  }

  const json::Json fixture_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false, released_ = false, holding_ = false;
  int initialize_calls_ = 0, shutdown_calls_ = 0;
  std::vector<std::optional<std::string>> paths_;
  std::vector<CopyCall> copies_;
  std::vector<std::string> selected_;
};

}  // namespace torvik::service::datasets::testing
