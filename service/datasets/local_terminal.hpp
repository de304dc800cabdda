// The history download from a MetaTrader 5 terminal on this computer: the terminal gate that
// shares the client's one session, the queue of download jobs and their records, the status
// probe, and the installer of the local terminal routes.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/datasets/terminal_client.hpp"
#include "service/web/service.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace torvik::service::datasets {

inline constexpr std::size_t kMaxWaitingDownloads = 5;
inline constexpr std::size_t kKeptFinishedJobs = 100;
inline constexpr std::int64_t kWindowDays = 90;
inline constexpr const char* kTooManyDownloads = "Too many MT5 downloads are waiting; try again when one finishes";
inline constexpr const char* kUnknownJob = "Unknown job";
inline constexpr const char* kNoBars = "No bars returned for that symbol/period -- check the terminal has history for it";

// The client has one session for the whole process. The gate opens it for its first user and
// shuts it down once, after its last; every client call runs under one lock, so a probe during a
// download reads through the download's session instead of closing it.
class TerminalGate {
 public:
  explicit TerminalGate(std::shared_ptr<TerminalClient> client) : client_(std::move(client)) {}

  // Loads the client package until it has loaded once; throws TerminalClientMissing.
  void load();
  // Joins the open session, or opens one at `path`; on failure the client's last error.
  std::optional<std::string> attach(const std::optional<std::string>& path);
  // Leaves the session, shutting it down after the last user; throws what shutdown throws.
  void detach();
  // How many callers share the open session (0: closed).
  int users() {
    std::lock_guard lock(users_mutex_);
    return users_;
  }

  template <class F>
  auto call(F&& f) {
    std::lock_guard lock(calls_);
    return f(*client_);
  }

 private:
  std::shared_ptr<TerminalClient> client_;
  std::mutex calls_;
  std::mutex users_mutex_;
  int users_ = 0;
  std::atomic<bool> loaded_{false};
};

struct DownloadRequest {
  std::string symbol, timeframe;
  int years = 5;
  std::filesystem::path target;
};

// The job records by id, and one worker that runs the downloads one at a time in start order.
class LocalTerminalJobs {
 public:
  LocalTerminalJobs(Environment env, std::shared_ptr<TerminalClient> client);
  ~LocalTerminalJobs();  // ends a running download at its next window, drops waiting ones

  TerminalGate& gate() { return gate_; }
  const Environment& env() const { return env_; }

  // Stores the queued record and queues the job; 429 when kMaxWaitingDownloads already wait.
  void start(const std::string& id, DownloadRequest request);
  // A copy of the record, taken under the lock.
  std::optional<json::Json> record(const std::string& id) const;

 private:
  void update(const std::string& id, const json::Json& members);
  void work();
  void download(const std::string& id, const DownloadRequest& request);

  Environment env_;
  TerminalGate gate_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json::Json> records_;
  std::deque<std::string> finished_;
  std::deque<std::pair<std::string, DownloadRequest>> waiting_;
  bool stopping_ = false;
  std::thread worker_;
};

// The terminal status reply.
json::Json terminal_status(TerminalGate& gate, const Environment& env);

// "1234567" -> "1,234,567".
std::string grouped(std::uint64_t n);
// Microseconds since 1970 in UTC: "2021-12-16T10:15:30.123456+00:00", the fraction only when not zero.
std::string utc_iso_text(std::int64_t us);

// Sets mt5_auto_status, mt5_auto_history_start and mt5_auto_history_status; `env` gives the
// terminal search its variables, `client` the terminal client (the product's cannot be loaded).
web::Installer local_terminal_installer(Environment env, TerminalClientFactory client = unavailable_terminal_client);

}  // namespace torvik::service::datasets
