/*
 * Stands between a run's callbacks and the stages that call them, so that whatever is reported
 * while a batch update is in flight waits in held_ and is replayed behind the update's event. The
 * future running_ doubles as the state flag: it is valid from hand_over until the result is
 * collected, and each report, hand_over and finish looks at it first. The posted task touches
 * update_, stopping_ and its own batch and promise, but neither held_ nor run_, so those need no
 * lock.
 */
#include "engine/search/event_order.hpp"

#include "engine/errors/errors.hpp"
#include "engine/search/work_threads.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace torvik::search {

using json::Json;

EventOrder::EventOrder(RunCallbacks run, Update update, bool beside)
    : run_(std::move(run)), update_(std::move(update)), beside_(beside) {}

RunCallbacks EventOrder::callbacks() {
  RunCallbacks out;
  // The lambdas capture this, so the returned callbacks must not be called after the EventOrder is
  // gone.
  if (run_.progress) out.progress = [this](const Progress& p) { send_progress(p); };
  if (run_.on_event) out.on_event = [this](const Json& record) { send_event(record); };
  out.cancel_check = run_.cancel_check;
  return out;
}

void EventOrder::send_progress(const Progress& p) {
  if (running()) {
    held_.push_back({p, Json()});
    return;
  }
  run_.progress(p);
}

void EventOrder::send_event(const Json& record) {
  if (running()) {
    held_.push_back({std::nullopt, record});
    return;
  }
  run_.on_event(record);
}

// True while an update runs; one that has finished is finished here (its event and what was
// held back are sent, its failure raised).
bool EventOrder::running() {
  if (!running_.valid()) return false;
  if (running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  send_finished();
  return false;
}

void EventOrder::send_finished() {
  // The queue is taken out before get(), so when the update failed its exception leaves from here
  // and the held reports are dropped. get() also makes running_ invalid, so a report sent from
  // inside the callbacks below goes straight through.
  std::vector<Held> held = std::move(held_);
  held_.clear();
  std::optional<Json> event = running_.get();  // raises what the update raised
  if (event && run_.on_event) run_.on_event(*event);
  for (Held& h : held) {
    if (h.progress) {
      run_.progress(*h.progress);
    } else {
      run_.on_event(h.event);
    }
  }
}

void EventOrder::hand_over(std::vector<Json> batch) {
  finish();
  if (!beside_) {
    std::optional<Json> event = update_(batch, run_.cancel_check);
    if (event && run_.on_event) run_.on_event(*event);
    return;
  }
  // Resetting the flag is sound only after finish(): no earlier task is left that could still read
  // it.
  stopping_ = false;
  auto promise = std::make_shared<std::promise<std::optional<Json>>>();
  running_ = promise->get_future();
  WorkThreads::shared().post([this, promise, batch = std::move(batch)] {
    try {
      promise->set_value(update_(batch, [this] { return stopping_.load(); }));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
}

void EventOrder::finish() {
  if (!running_.valid()) return;
  while (running_.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    if (run_.cancel_check && run_.cancel_check()) {
      // The worker is waited for before the throw, since its task uses this object.
      stop();
      throw RunCancelled(cancel_message(CancelPoint::Genome));
    }
  }
  send_finished();
}

void EventOrder::stop() noexcept {
  if (!running_.valid()) return;
  stopping_ = true;
  running_.wait();
  try {
    // The result is collected only to clear running_, so a second stop() returns at once.
    running_.get();
  } catch (...) {
  }
  held_.clear();
}

}  // namespace torvik::search
