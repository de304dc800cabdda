/*
 * Writes run outcomes to disk and to the database so that the two agree. A save goes through a
 * synced temporary file, then the caller's statement, then a rename inside the same transaction,
 * and an exception at any step leads to the temporary's removal. The sweep relies on the exact
 * name pattern the save gives its temporaries, so the two must change together.
 */
#include "service/runs/run_store.hpp"

#include "engine/errors/errors.hpp"
#include "service/core/crypto.hpp"
#include "service/core/schema.hpp"
#include "service/web/http_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace torvik::service::runs {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Only the last path element enters the text, which keeps the server's folders out of it.
std::runtime_error file_error(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error("Cannot " + what + " " + path.filename().string() + ": " + std::strerror(error));
}

// A rename changes the folder, not the file, so the folder needs its own fsync for the new name to
// survive a power loss.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw file_error("open the folder of", folder, errno);
  const int rc = ::fsync(fd);
  // Taken before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw file_error("sync", folder, error);
}

// Writes the whole text and syncs it; the file is closed in every case.
void write_synced(const fs::path& path, const std::string& text) {
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw file_error("create", path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw file_error("write", path, error);
    }
    // write may take fewer bytes than asked; the loop goes on from the first unwritten one.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw file_error("sync", path, error);
  }
  if (::close(fd) != 0) throw file_error("close", path, errno);
}

}  // namespace

bool is_run_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_run_id() {
  std::string bytes = random_bytes(16);
  // The high four bits become the version, 4, and the low four stay random: 0xff turns into 0x4f.
  // The next line sets the two variant bits the same way, 0xff into 0xbf.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return to_hex(bytes);
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string without_path(std::string text, const std::string& path, const std::string& dataset) {
  if (path.empty()) return text;
  // The search goes on after the inserted name, so a dataset name that itself contains the path is
  // not replaced again without end. An empty path returns early above because it would match at
  // every position.
  for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + dataset.size())) {
    text.replace(at, path.size(), dataset);
  }
  return text;
}

fs::path result_file(const Config& config, const std::string& run_id) { return config.RESULT_DIR / (run_id + ".json"); }

void update_run(const Config& config, const std::string& run_id, const std::string& status, const Json& payload) {
  const std::string text = stored_json(payload);
  db(config.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("UPDATE runs SET status=?, result_json=? WHERE id=?", {status, text, run_id});
  });
}

void persist_run_result(const Config& config, const std::string& run_id, const Json& result, std::string_view statement,
                        const std::vector<SqlValue>& parameters) {
  // Checked first because the id becomes part of two file names below.
  if (!is_run_id(run_id)) throw InvalidValueError("Run ID must be a 32-character lowercase hexadecimal value");
  json::DumpOptions options;
  options.ensure_ascii = false;
  options.allow_nan = false;
  options.indent = 2;
  const std::string text = json::dumps(result, options);  // refuses NaN before any file exists
  const fs::path target = result_file(config, run_id);
  // In the target's own folder, so the rename stays within one file system and replaces the target
  // in one step. The random part keeps two saves of the same run apart.
  const fs::path temporary = config.RESULT_DIR / ("." + run_id + ".json." + new_run_id() + ".tmp");
  try {
    write_synced(temporary, text);
    db_immediate(config.DB_PATH, [&](DatabaseConnection& c) {
      c.execute(statement, parameters);
      // Thrown before the rename, so a run deleted or changed meanwhile keeps its previous file.
      if (c.changes() != 1) throw web::HttpError(409, kChangedBeforeSave);
      std::error_code ec;
      fs::rename(temporary, target, ec);
      if (ec) throw file_error("replace", target, ec.value());
      sync_folder(config.RESULT_DIR);
    });
  } catch (...) {
    // After a completed rename the temporary name no longer exists and this does nothing; the
    // error code overload keeps a failed removal from hiding the original exception.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// A save still under way has a matching name too, so sweeping during one would take its file away
// before the rename.
std::size_t sweep_result_temporaries(const Config& config) {
  static const std::regex kTemporary(R"(\.[a-f0-9]{32}\.json\.[a-f0-9]{32}\.tmp)");
  std::size_t removed = 0;
  std::error_code ec;
  // A missing or unreadable folder ends the loop through the error code, and the count so far is
  // returned.
  for (fs::directory_iterator it(config.RESULT_DIR, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (std::regex_match(name, kTemporary) && it->is_regular_file(kind_error)) {
      std::error_code remove_error;
      if (fs::remove(it->path(), remove_error)) ++removed;
    }
  }
  return removed;
}

}  // namespace torvik::service::runs
