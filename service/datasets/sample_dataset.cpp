/*
 * Fetches one sample dataset over HTTPS on a background thread and installs it once it has passed
 * its checks. start() claims the download by setting the state to "downloading" and launches
 * run(), which streams to a temporary file while status() reads the progress. lock_ guards the
 * progress and thread_lock_ the thread handle.
 */
#include "service/datasets/sample_dataset.hpp"

#include "engine/market/bar_loader.hpp"
#include "service/core/crypto.hpp"
#include "service/core/https_client.hpp"
#include "service/core/text.hpp"
#include "service/datasets/file_io.hpp"
#include "service/web/http_error.hpp"

#include <memory>

namespace torvik::service::datasets {

using web::HttpError;

namespace fs = std::filesystem;

namespace {

// Accepts lower case only; from() lowers the configured digest, and hex() is later compared with
// it as text.
bool is_hex_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::int64_t declared_length(const HttpsResponse& reply) {
  const std::string value(trim(reply.header("Content-Length").value_or("")));
  if (value.empty()) return 0;
  // Eighteen digits always fit a 64-bit integer, so stoll cannot overflow. A missing or blank
  // header gives 0 instead of an error.
  if (value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("Invalid Content-Length header: " + value);
  }
  return std::stoll(value);
}

}  // namespace

SampleSettings SampleSettings::from(const Config& config) {
  return {std::string(trim(config.SAMPLE_DATASET_URL)), ascii_lower(trim(config.SAMPLE_DATASET_SHA256)),
          config.DATA_DIR, config.SAMPLE_DATA_DIR};
}

bool SampleSettings::available() const { return url.rfind("https://", 0) == 0 && is_hex_digest(sha256); }

std::string first_code_points(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so the cut falls just before a lead byte: "aéb" with count 2
    // stops at byte 3 and returns "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

SampleDownload::SampleDownload(SampleSettings settings) : settings_(std::move(settings)) {
  // A download cut off by the end of an earlier process leaves at most its temporary file.
  std::error_code ec;
  fs::remove(settings_.data_dir / (std::string(kSampleDatasetName) + kPartSuffix), ec);
}

SampleDownload::~SampleDownload() {
  // Set before waiting, because the running request watches this flag and the join would otherwise
  // last as long as the download.
  stop_ = true;
  wait();
}

void SampleDownload::wait() {
  std::lock_guard lock(thread_lock_);
  if (thread_.joinable()) thread_.join();
}

bool SampleDownload::installed() const {
  std::error_code ec;
  return fs::is_regular_file(settings_.data_dir / kSampleDatasetName, ec) ||
         fs::is_regular_file(settings_.sample_dir / kSampleDatasetName, ec);
}

json::Json SampleDownload::status() const {
  const bool is_installed = installed();
  SampleProgress p;
  {
    std::lock_guard lock(lock_);
    p = progress_;
  }
  json::Json reply = json::Json::object();
  reply["name"] = kSampleDatasetName;
  reply["installed"] = is_installed;
  reply["available"] = settings_.available();
  reply["approx_mb"] = kSampleApproxMb;
  // A file already in place reports "done" whatever an earlier attempt left behind, except while a
  // download is running.
  reply["state"] = is_installed && p.state != "downloading" ? "done" : p.state;
  reply["received"] = p.received;
  reply["total"] = p.total;
  reply["error"] = p.error;
  return reply;
}

json::Json SampleDownload::start() {
  if (!settings_.available()) throw HttpError(503, "The sample dataset download is not configured.");
  if (installed()) return json::Json{{"state", "done"}};
  {
    std::lock_guard lock(lock_);
    // Test and claim happen under one lock, so of two simultaneous callers one starts the thread
    // and the other is told it is already running.
    if (progress_.state == "downloading") return json::Json{{"state", "downloading"}};
    progress_ = SampleProgress{"downloading", 0, 0, ""};
  }
  {
    // The join must not hold lock_, since run() takes that lock to report progress and its
    // outcome.
    std::lock_guard lock(thread_lock_);
    // The earlier download has ended (its state is no longer "downloading"); reap its thread.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { run(); });
  }
  return json::Json{{"state", "downloading"}};
}

void SampleDownload::fail(const std::string& message) {
  std::lock_guard lock(lock_);
  progress_.state = "error";
  progress_.error = message.empty() ? "Download failed." : first_code_points(message, kSampleErrorChars);
}

void SampleDownload::run() {
  const fs::path target = settings_.data_dir / kSampleDatasetName;
  const fs::path part = settings_.data_dir / (std::string(kSampleDatasetName) + kPartSuffix);
  try {
    Sha256 digest;
    WriteFile file;
    std::uint64_t received = 0;
    HttpsRequest request;
    request.url = settings_.url;
    request.headers = {{"User-Agent", kSampleUserAgent}};
    request.connect_timeout = kSampleTimeout;
    request.read_timeout = kSampleTimeout;
    request.max_bytes = kSampleMaxBytes;
    request.stop = &stop_;
    try {
      https_fetch(
          request,
          [&](std::string_view piece) {
            received += piece.size();
            digest.update(piece);
            file.write(piece);
            std::lock_guard lock(lock_);
            progress_.received = static_cast<std::int64_t>(received);
          },
          [&](const HttpsResponse& reply) {
            // The temporary file opens once a reply arrives, so a failed connection creates none.
            file = WriteFile::replace(part);
            const std::int64_t total = declared_length(reply);
            std::lock_guard lock(lock_);
            progress_.total = total;
          });
    } catch (const HttpsError& e) {
      if (e.kind() == HttpsError::Kind::TooLarge) throw std::runtime_error("The download is larger than expected.");
      throw;
    }
    file.sync_and_close();
    // Size and digest are checked before the CSV loader parses the file, so a short or altered
    // download is rejected with its own message.
    if (received < kSampleMinBytes) throw std::runtime_error("The downloaded file is empty.");
    if (digest.hex() != settings_.sha256) throw std::runtime_error("The downloaded file failed its integrity check.");
    market::load_csv(part, kSampleSourceLabel);
    // The final name appears only after all checks have passed, so installed() does not see a
    // partial file there. Both paths lie in data_dir, which keeps this a rename within one folder.
    fs::rename(part, target);
    sync_folder(settings_.data_dir);
    std::lock_guard lock(lock_);
    progress_.state = "done";
    progress_.error = "";
  } catch (const std::exception& e) {
    std::error_code ec;
    // The writer was declared inside the try block and is already destroyed here, so the file is
    // no longer held open by it when removed.
    fs::remove(part, ec);
    fail(e.what());
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    fail("");
  }
}

}  // namespace torvik::service::datasets
