/*
 * Takes an upload from request body to named dataset in a fixed order: name and declared length
 * are checked, the body is streamed into a staged file, and that file is synced, validated and
 * linked under a free name. The staged file belongs to a Staged guard, so the exits after its
 * creation all remove it, success included, when the linked name remains. Size is enforced twice,
 * on the declared length and on the bytes that arrive, because a request may declare none.
 */
#include "service/datasets/upload.hpp"

#include "engine/errors/errors.hpp"
#include "engine/market/bar_loader.hpp"
#include "engine/market/tick_loader.hpp"
#include "service/core/folders.hpp"
#include "service/web/http_error.hpp"
#include "service/core/text.hpp"
#include "service/datasets/file_io.hpp"
#include "service/datasets/names.hpp"
#include "service/datasets/report.hpp"

namespace torvik::service::datasets {

using web::HttpError;

namespace fs = std::filesystem;

namespace {

constexpr const char* kTooLarge = "CSV exceeds the 500 MB import limit";
constexpr int kNameAttempts = 8;

// Refusals before the body is read close the connection, so its bytes are never taken as a
// next request.
[[noreturn]] void refuse_unread(int status, const std::string& detail) {
  throw HttpError(status, detail, {{"Connection", "close"}});
}

// The declared body length: nothing when undeclared; 400 unless every value is one number.
std::optional<std::uint64_t> declared_length(const web::Request& request) {
  std::optional<std::uint64_t> length;
  for (const auto& raw : request.headers.all("Content-Length")) {
    const std::string_view value = trim(raw);
    if (value.empty()) continue;
    if (value.find_first_not_of("0123456789") != std::string_view::npos) {
      refuse_unread(400, "Invalid Content-Length header");
    }
    // More digits than any 64-bit count: above the cap either way.
    const std::uint64_t n = value.size() > 18 ? kImportCap + 1 : std::stoull(std::string(value));
    // Repeated headers pass when they agree: 10 and 10 count as 10, while 10 and 11 are refused.
    if (length && *length != n) refuse_unread(400, "Invalid Content-Length header");
    length = n;
  }
  return length;
}

// Removes the staged file unless it was handed on.
struct Staged {
  fs::path path;
  // A destructor must not throw while another exception unwinds, hence the error code.
  ~Staged() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

struct Validated {
  json::Json report;
  std::int64_t rows;
  const char* kind;
};

// A file is tried as bars first, and a DataValidationError there leads to the tick loader. When
// both refuse it, the 422 carries the tick loader's message; other exceptions from the bar loader
// become a 422 at once.
Validated validate(const fs::path& file) {
  try {
    try {
      auto [bars, info] = market::load_csv(file, kUploadSourceLabel);
      return {bar_report(info), static_cast<std::int64_t>(bars.size()), "OHLC"};
    } catch (const DataValidationError&) {
      auto [ticks, info] = market::load_tick_csv(file, kUploadSourceLabel);
      return {std::move(info), static_cast<std::int64_t>(ticks.size()), "ticks"};
    }
  } catch (const std::exception& e) {
    throw HttpError(422, e.what());
  }
}

}  // namespace

json::Json import_upload(const Config& config, DatasetsState& state, web::Request& request,
                         std::string_view client_name, std::string_view email) {
  std::string stored = stored_upload_name(client_name, upload_prefix());
  const auto declared = declared_length(request);
  if (declared && *declared > kImportCap) refuse_unread(413, kTooLarge);

  const fs::path folder = user_upload_dir(config, email);
  const fs::path staging = folder / kStagingFolder;
  fs::create_directories(staging);
  WriteFile file;
  Staged staged;
  for (int attempt = 0;; ++attempt) {
    if (WriteFile::create_new(staging / stored, file)) break;
    // The test follows the try, so nine names are tried in all: the first and eight redrawn ones.
    if (attempt == kNameAttempts) throw std::runtime_error("No free upload name for " + stored);
    stored = stored_upload_name(client_name, upload_prefix());
  }
  // Set only once the file is ours; set earlier, a failed creation would make the guard delete
  // another upload's file.
  staged.path = staging / stored;

  std::uint64_t total = 0;
  bool over = false;
  bool complete = true;
  std::exception_ptr write_failure;
  if (request.read_body && !request.body_read) {
    request.body_read = true;
    complete = request.read_body([&](const char* data, std::size_t size) {
      total += size;
      // Counted before writing, so the chunk that passes the cap is not stored; a body of exactly
      // kImportCap bytes is accepted.
      if (total > kImportCap) {
        over = true;
        return false;
      }
      try {
        file.write(std::string_view(data, size));
      } catch (...) {
        // The failure is kept and the reading stopped by returning false, so the exception does
        // not pass through the body reader; it is rethrown below.
        write_failure = std::current_exception();
        return false;
      }
      return true;
    });
  }
  // The callback's own reasons for stopping are tested before `complete`, so that a full disk or
  // an oversized body is not reported as an unreadable one.
  if (over) refuse_unread(413, kTooLarge);
  if (write_failure) std::rethrow_exception(write_failure);
  if (!complete) throw HttpError(400, "The request body could not be read");
  if (total == 0) throw HttpError(413, "CSV is empty");
  file.sync_and_close();

  // The lambda's scope holds the LoadGate pass for the validation alone and gives it back before
  // the linking.
  Validated v = [&] {
    LoadGate::Pass pass(state.loads);
    return validate(staged.path);
  }();

  // Into place without replacing a file: a name taken meanwhile gets a fresh prefix.
  for (int attempt = 0;; ++attempt) {
    if (link_new(staged.path, folder / stored)) break;
    if (attempt == kNameAttempts) throw std::runtime_error("No free upload name for " + stored);
    stored = stored_upload_name(client_name, upload_prefix());
    // Keeps the name in the report equal to stored_as after a redraw.
    v.report["name"] = stored;
  }
  sync_folder(folder);

  json::Json reply = json::Json::object();
  reply["dataset"] = std::move(v.report);
  reply["stored_as"] = stored;
  reply["validated_rows"] = v.rows;
  reply["kind"] = v.kind;
  return reply;
}

// Staged files of running uploads would go too, so this must finish before uploads are taken. A
// failed removal reports into `inner` and does not end the loop over the other folders.
void sweep_staging(const Config& config) {
  std::error_code ec;
  for (fs::directory_iterator it(config.UPLOAD_DIR, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    if (it->is_directory(inner)) fs::remove_all(it->path() / kStagingFolder, inner);
  }
}

}  // namespace torvik::service::datasets
