/*
 * Wraps POSIX file descriptors so that a file's bytes reach the disk before its final name
 * appears. A caller opens through replace or create_new, calls write as often as needed, ends with
 * sync_and_close, then puts the name in place and flushes it with sync_folder. A WriteFile owns
 * its descriptor, and -1 marks it as closed.
 */
#include "service/datasets/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace torvik::service::datasets {

namespace {

[[noreturn]] void raise(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

WriteFile::~WriteFile() {
  // Closes without a flush, so a file dropped before sync_and_close has no promise of being on the
  // disk.
  if (fd_ >= 0) ::close(fd_);
}

WriteFile::WriteFile(WriteFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

WriteFile WriteFile::replace(const std::filesystem::path& path) {
  WriteFile f;
  f.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f.fd_ < 0) raise(errno, "Cannot create", path);
  f.path_ = path;
  return f;
}

bool WriteFile::create_new(const std::filesystem::path& path, WriteFile& out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    raise(errno, "Cannot create", path);
  }
  // Assigning an empty WriteFile closes whatever out held; a false answer or a throw leaves out
  // untouched.
  out = WriteFile();
  out.fd_ = fd;
  out.path_ = path;
  return true;
}

void WriteFile::write(std::string_view bytes) {
  if (fd_ < 0) raise(EBADF, "Cannot write", path_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise(errno, "Cannot write", path_);
    }
    // A write may take fewer bytes than asked: 4096 taken of 10000 leaves 5904 for the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteFile::sync_and_close() {
  if (fd_ < 0) return;
  // The member is cleared first, so a throw below cannot make the destructor close the same
  // descriptor number again.
  const int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    raise(error, "Cannot flush", path_);
  }
  if (::close(fd) != 0) raise(errno, "Cannot close", path_);
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool link_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A hard link needs both names on one filesystem and, unlike a rename, fails when the target
  // exists.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  raise(errno, "Cannot link", to);
}

}  // namespace torvik::service::datasets
