/*
 * Writes the text with raw descriptor calls, since it has to be synced before the rename;
 * otherwise a crash could leave the final name on incomplete content. A guard object follows the
 * temporary file through two flags, so the throws on the way share one cleanup. Only the rename
 * touches the target.
 */
#include "engine/run/result_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace torvik::run {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void cannot_write(const fs::path& file, const std::string& reason) {
  throw std::runtime_error("Cannot write " + file.string() + ": " + reason);
}

// Removes the temporary file, once made, unless the write got through.
struct TemporaryFile {
  fs::path path;
  bool made = false;
  bool kept = false;
  ~TemporaryFile() {
    if (!made || kept) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

fs::path temporary_result_path(const fs::path& target) {
  fs::path temporary = target;
  // Keeping the target's folder lets the rename stay within one filesystem.
  temporary += ".tmp-" + std::to_string(::getpid());
  return temporary;
}

void write_result_atomically(const fs::path& target, const std::string& text) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) cannot_write(target, made.message());

  TemporaryFile temporary{temporary_result_path(target)};
  const int fd = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) cannot_write(temporary.path, std::strerror(errno));
  temporary.made = true;
  std::size_t written = 0;
  bool ok = true;
  int reason = 0;
  // A write may take only part of the text, so the loop goes on from the count so far; an
  // interrupted call is repeated. A return of zero sets no errno and is reported as EIO.
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      written += static_cast<std::size_t>(n);
    } else {
      reason = n < 0 ? errno : EIO;
    }
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    reason = errno;
  }
  // Close runs after a failure too, or the descriptor would leak; the first failure's reason is
  // kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  if (!ok) cannot_write(temporary.path, std::strerror(reason));

  std::error_code renamed;
  fs::rename(temporary.path, target, renamed);
  if (renamed) cannot_write(target, renamed.message());
  temporary.kept = true;
  // The target is already in place, so a folder that cannot be opened or synced is not reported.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace torvik::run
