/*
 * Holds an flock on a file in the data root for as long as an InstanceLock owns the descriptor. A
 * moved-from object keeps -1 and closes nothing, so ownership passes without releasing the lock.
 */
#include "desktop/launcher/launcher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace torvik::desktop {

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& root) {
  const std::filesystem::path file = root / kInstanceLockFile;
  // O_CLOEXEC matters here: a program started by exec would otherwise inherit the descriptor and
  // keep the lock alive.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Could not open " + file.string() + ": " + std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error("Could not lock " + file.string() + ": " + std::strerror(error));
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace torvik::desktop
