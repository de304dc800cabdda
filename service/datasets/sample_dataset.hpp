// The sample dataset: one file of one-minute XAUUSD bars fetched on request from a fixed HTTPS
// address, checked against its SHA-256 digest and by the bar loader, and installed into the shared
// data folder under kSampleDatasetName in one step. One download runs at a time on a thread of
// this record; its progress is a status record under one lock, lost with the process.
//
// The download is offered only when the address is https and the digest setting holds 64
// hexadecimal digits: an unverified file is never installed.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace torvik::service::datasets {

inline constexpr const char* kSampleDatasetName = "XAUUSD_M1_202511170100_202611132259.csv";
inline constexpr const char* kPartSuffix = ".part";
inline constexpr std::uint64_t kSampleMaxBytes = 62'914'560;  // 60 MiB
inline constexpr std::uint64_t kSampleMinBytes = 1'024;
inline constexpr int kSampleApproxMb = 20;
inline constexpr std::size_t kSampleErrorChars = 300;
inline constexpr const char* kSampleUserAgent = "TORVIK-Quarn-Desktop";
inline constexpr std::chrono::seconds kSampleTimeout{30};
inline constexpr const char* kSampleSourceLabel = "sample-download";

struct SampleSettings {
  std::string url;     // trimmed
  std::string sha256;  // trimmed and lower-cased
  std::filesystem::path data_dir;
  std::filesystem::path sample_dir;

  static SampleSettings from(const Config& config);
  // An https address and a digest of 64 hexadecimal digits.
  bool available() const;
};

struct SampleProgress {
  std::string state = "idle";  // "idle", "downloading", "done" or "error"
  std::int64_t received = 0;
  std::int64_t total = 0;  // the declared Content-Length; 0 without one
  std::string error;
};

class SampleDownload {
 public:
  explicit SampleDownload(SampleSettings settings);
  ~SampleDownload();  // raises the stop flag and waits for the download thread
  SampleDownload(const SampleDownload&) = delete;
  SampleDownload& operator=(const SampleDownload&) = delete;

  // A regular file of the name in the shared data folder or the shipped sample folder.
  bool installed() const;
  // {name, installed, available, approx_mb, state, received, total, error}.
  json::Json status() const;
  // {"state": "done"} when installed; else {"state": "downloading"}, starting the one download
  // unless it runs. Throws HttpError 503 "The sample dataset download is not configured."
  json::Json start();
  // Waits for a running download to end (for tests and shutdown).
  void wait();

 private:
  void run();
  void fail(const std::string& message);

  const SampleSettings settings_;
  mutable std::mutex lock_;  // guards progress_
  SampleProgress progress_;
  std::mutex thread_lock_;   // guards thread_
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The first `count` code points of UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count);

}  // namespace torvik::service::datasets
