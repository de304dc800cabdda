/*
 * Runs a DesktopService on a thread of its own: start it, wait for the exit request, stop it. The
 * owner and the thread share one State, whose mutex guards the flags and the failure text, and
 * whose single condition variable announces every change of a flag. wait_started() and
 * join_until() block on it up to a deadline, and request_exit() wakes the thread.
 */
#include "desktop/launcher/launcher.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace torvik::desktop {

struct ServerThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ended = false;
  bool exit = false;
  std::optional<std::string> failure;
  std::thread thread;
};

ServerThread::ServerThread(std::shared_ptr<DesktopService> service) : state_(std::make_shared<State>()) {
  // The thread holds the state and the service: one left running at the end keeps both alive
  // until the process ends.
  state_->thread = std::thread([state = state_, service = std::move(service)] {
    try {
      service->start();
      {
        std::lock_guard lock(state->mutex);
        state->started = true;
      }
      state->changed.notify_all();
      {
        std::unique_lock lock(state->mutex);
        // The predicate is tested before sleeping, so an exit requested while start() was still
        // running is not lost.
        state->changed.wait(lock, [&] { return state->exit; });
      }
      service->stop();
    } catch (const std::exception& e) {
      std::lock_guard lock(state->mutex);
      state->failure = e.what();
    } catch (...) {
      std::lock_guard lock(state->mutex);
      state->failure = "unknown failure";
    }
    {
      std::lock_guard lock(state->mutex);
      // Set after a failure too, so that waiters return early instead of sitting out their
      // deadline.
      state->ended = true;
    }
    state->changed.notify_all();
  });
}

ServerThread::~ServerThread() {
  request_exit();
  if (!state_->thread.joinable()) return;
  std::unique_lock lock(state_->mutex);
  // Joining a thread that is still in start() or stop() could block the owner without limit, so
  // only an ended one is joined. A successful join_until() has already joined it, and the
  // joinable() test above returns first.
  if (state_->ended) {
    lock.unlock();
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

bool ServerThread::wait_started(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& give_up) {
  std::unique_lock lock(state_->mutex);
  // Woken at once by the start or the thread's end; the poll bounds a missed wake and asks
  // `give_up`, which nothing wakes.
  while (!state_->started && !state_->ended && std::chrono::steady_clock::now() < deadline &&
         !(give_up && give_up())) {
    state_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kStartPoll));
  }
  return state_->started;
}

std::optional<std::string> ServerThread::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

void ServerThread::request_exit() {
  {
    std::lock_guard lock(state_->mutex);
    state_->exit = true;
  }
  state_->changed.notify_all();
}

bool ServerThread::join_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_until(lock, deadline, [&] { return state_->ended; })) return false;
  lock.unlock();
  if (state_->thread.joinable()) state_->thread.join();
  return true;
}

}  // namespace torvik::desktop
