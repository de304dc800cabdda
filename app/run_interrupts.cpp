/*
 * Keeps two process-wide flags between a signal handler and the run: whether work has begun, and
 * whether a cancel was asked for. The handler reads the first to choose between ending at once and
 * leaving the second for the engine to poll through cancel_requested(). Since flags and saved
 * handlers are shared, one RunInterrupts should exist at a time.
 */
#include "app/run_interrupts.hpp"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace torvik::app {

namespace {

std::atomic<bool> g_working{false};
std::atomic<bool> g_cancel_requested{false};
struct sigaction g_old_int{}, g_old_term{};

constexpr int kCancelledStatus = 130;
constexpr char kCancelledLine[] = "torvik-quarn: Run cancelled by user\n";

extern "C" void on_interrupt(int) {
  // Stored before g_working is read, so a signal landing as the work begins is still seen by the
  // next poll.
  g_cancel_requested.store(true);
  if (!g_working.load()) {
    // Nothing to undo yet: end now, with calls that are safe in a signal handler.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kCancelledLine, sizeof kCancelledLine - 1);
    ::_exit(kCancelledStatus);
  }
}

}  // namespace

RunInterrupts::RunInterrupts() {
  g_working = false;
  g_cancel_requested = false;
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // The first delivery returns that signal to its default action, so a second Ctrl-C ends the
  // program even if cancelling is slow.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, &g_old_int);
  sigaction(SIGTERM, &action, &g_old_term);
}

RunInterrupts::~RunInterrupts() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

void RunInterrupts::work_begins() { g_working = true; }

bool RunInterrupts::cancel_requested() { return g_cancel_requested.load(); }

}  // namespace torvik::app
