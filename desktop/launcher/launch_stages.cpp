/*
 * Turns the hold variable into a callback that blocks the start-up at one named stage. The value
 * is checked while the callback is built, so a malformed one throws before a stage is reached.
 */
#include "desktop/launcher/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace torvik::desktop {

const char* stage_name(LaunchStage stage) {
  switch (stage) {
    case LaunchStage::Guarded: return "guarded";
    case LaunchStage::Serving: return "serving";
    case LaunchStage::WindowStarting: return "window";
  }
  return "?";
}

std::function<void(LaunchStage)> hold_from(const service::Environment& env) {
  const auto it = env.find(kHoldVariable);
  if (it == env.end() || it->second.empty()) return [](LaunchStage) {};
  // Only the first colon splits, so the path may contain more: "serving:/tmp/a:b" gives "serving"
  // and "/tmp/a:b". Without a colon the path stays empty and is refused below.
  const auto colon = it->second.find(':');
  const std::string stage = it->second.substr(0, colon);
  const std::string fifo = colon == std::string::npos ? std::string() : it->second.substr(colon + 1);
  if (fifo.empty()) {
    throw std::runtime_error(std::string(kHoldVariable) + " must read <stage>:<fifo path>, not \"" + it->second + "\"");
  }
  bool known = false;
  for (const LaunchStage s : {LaunchStage::Guarded, LaunchStage::Serving, LaunchStage::WindowStarting}) {
    known = known || stage == stage_name(s);
  }
  if (!known) throw std::runtime_error(std::string(kHoldVariable) + " names no stage: \"" + stage + "\"");
  return [stage, fifo](LaunchStage reached) {
    if (stage != stage_name(reached)) return;
    // Opening waits for the writer; reading waits until it has closed its end.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Could not open the hold " + fifo + ": " + std::strerror(errno));
    char buffer[64];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // An interrupted read is tried again; end of file or another error ends the hold.
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  };
}

}  // namespace torvik::desktop
