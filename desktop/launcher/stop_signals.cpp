#include "desktop/launcher/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace torvik::desktop {

namespace {

// Written by the handler, so lock-free: a plain store is all a handler may do here.
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_stop(int signal_number) { g_received.store(signal_number, std::memory_order_relaxed); }

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

}  // namespace

StopSignals::StopSignals() {
  g_received.store(0);
  struct sigaction action {};
  action.sa_handler = record_stop;
  sigemptyset(&action.sa_mask);
  // Interrupted calls go on: the start-up reads files and waits on sockets meanwhile.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (::sigaction(kStopSignals[i], &action, &previous_[i]) != 0) {
      throw std::runtime_error("Could not take signal " + std::to_string(kStopSignals[i]) + ": " + std::strerror(errno));
    }
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
}

int StopSignals::received() const { return g_received.load(std::memory_order_relaxed); }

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
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  };
}

}  // namespace torvik::desktop
