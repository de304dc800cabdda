#include "desktop/launcher/launcher.hpp"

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

}  // namespace torvik::desktop
