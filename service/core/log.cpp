/*
 * Writes log lines whole, one at a time, under a single process-wide mutex. The line and its end
 * are joined before the lock is taken, so only the output itself is serialized.
 */
#include "service/core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <string>

namespace torvik::service {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the write before any byte is taken; the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written loses the line, never the service
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void log_line(std::ostream& out, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(log_mutex());
  if (&out == &std::cerr) {
    // Pushes out text still buffered in std::cerr, which would otherwise appear after this line.
    std::cerr.flush();
    write_all(STDERR_FILENO, text);
    return;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace torvik::service
