/*
 * Turns a run's buffered events into a pull-driven stream: each call of the producer returns one
 * piece of text, and an empty optional ends the stream. The producer remembers the last sequence
 * number it sent, asks the buffers for what follows, and waits only when there is nothing to send.
 * Stream places are counted under a separate lock and handed out as shared pointers whose deleter
 * returns the place.
 */
#include "service/runs/event_stream.hpp"

#include "engine/errors/errors.hpp"

#include <optional>
#include <utility>

namespace torvik::service::runs {

using json::Json;

std::string no_buffer_end_frame(const std::string& status) {
  Json end = Json::object();
  end["status"] = status;
  end["reason"] = "no live buffer";
  return "event: end\ndata: " + json::dumps(end) + "\n\n";
}

std::shared_ptr<void> StreamSlots::take(const std::string& owner) {
  {
    std::lock_guard lock(mutex_);
    int& own = per_owner_[owner];
    if (own >= kStreamsPerOwner || in_all_ >= kStreamsInAll) {
      // The lookup above inserts a zero count for an unknown owner; a refusal removes it again, so
      // the map does not grow with owners who hold no stream.
      if (own == 0) per_owner_.erase(owner);
      return nullptr;
    }
    ++own;
    ++in_all_;
  }
  // The deleter is all the place is: it gives it back.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, owner](void*) { give_back(owner); });
}

void StreamSlots::give_back(const std::string& owner) {
  std::lock_guard lock(mutex_);
  auto it = per_owner_.find(owner);
  if (it != per_owner_.end() && --it->second <= 0) per_owner_.erase(it);
  --in_all_;
}

int StreamSlots::open() const {
  std::lock_guard lock(mutex_);
  return in_all_;
}

namespace {

class Producer {
 public:
  Producer(std::shared_ptr<const RunEvents> events, std::string run_id, std::int64_t since, std::string status,
           std::shared_ptr<void> slot, StreamTiming timing)
      : events_(std::move(events)), run_id_(std::move(run_id)), last_(since), status_(std::move(status)),
        slot_(std::move(slot)), timing_(timing) {}

  std::optional<std::string> next(const web::StreamControl& control) {
    if (!retry_sent_) {
      retry_sent_ = true;
      return std::string(kRetryFrame);
    }
    // The end frame was returned by the previous call, so this one only releases the place and
    // ends the stream.
    if (ended_) return finish();
    if (broken_) throw InvalidValueError("a record of run " + run_id_ + " has no JSON form");
    for (;;) {
      EventsSince now = events_->since(run_id_, last_);
      if (!now.known) {
        ended_ = true;
        return no_buffer_end_frame(status_);
      }
      // Records are sent before the closed flag is looked at, so a closed buffer is still drained
      // to its last record before the end frame.
      if (!now.events.empty()) {
        idle_ = 0;
        return frames_of(now.events);
      }
      if (now.closed) {
        ended_ = true;
        return std::string(kClosedEndFrame);
      }
      const bool news = events_->wait_news(run_id_, last_, timing_.wait);
      if (!control.open()) return finish();
      // Only waits that time out count as idle; with 250 ms waits and a limit of 60, a keep-alive
      // goes out after about 15 seconds.
      if (!news && ++idle_ >= timing_.keep_alive_waits) {
        idle_ = 0;
        return std::string(kKeepAliveFrame);
      }
    }
  }

 private:
  // The frames of the new records in one piece; a record that cannot be encoded ends the
  // stream after the frames before it.
  std::string frames_of(const std::vector<EventRecordPtr>& records) {
    std::string out;
    for (const auto& record : records) {
      try {
        out += record->frame();
      } catch (const InvalidValueError&) {
        // Frames already gathered are returned now and the next call throws; with none gathered
        // the error goes out at once.
        broken_ = true;
        if (out.empty()) throw;
        return out;
      }
      last_ = record->seq();
    }
    return out;
  }

  std::optional<std::string> finish() {
    // Gives the place back now, without waiting for the last copy of the producer to be destroyed.
    slot_.reset();
    return std::nullopt;
  }

  std::shared_ptr<const RunEvents> events_;
  std::string run_id_;
  std::int64_t last_;
  std::string status_;
  std::shared_ptr<void> slot_;
  StreamTiming timing_;
  bool retry_sent_ = false;
  bool ended_ = false;
  bool broken_ = false;
  int idle_ = 0;
};

}  // namespace

web::StreamProducer event_stream(std::shared_ptr<const RunEvents> events, std::string run_id, std::int64_t since,
                                 std::string status, std::shared_ptr<void> slot, StreamTiming timing) {
  auto producer = std::make_shared<Producer>(std::move(events), std::move(run_id), since, std::move(status),
                                             std::move(slot), timing);
  // Copies of the returned callable share one Producer, so the position and the flags stay common
  // to them.
  return [producer](const web::StreamControl& control) { return producer->next(control); };
}

}  // namespace torvik::service::runs
