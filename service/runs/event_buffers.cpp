/*
 * Keeps each run's recent events in a numbered queue that writers append to and readers poll by
 * sequence number. A push stamps a copy of the event, appends it under the lock and then wakes the
 * waiters; a reader alternates between fetching what follows its last number and waiting for more.
 * The map of buffers and the list of opening order change together under the same lock, since each
 * buffer holds its own position in that list.
 */
#include "service/runs/event_buffers.hpp"

#include "engine/scoring/screen_values.hpp"
#include "service/runs/run_store.hpp"

namespace torvik::service::runs {

using json::Json;

namespace {

std::string event_name(const Json& record) {
  auto it = record.find("type");
  if (it == record.end()) return "message";
  if (it->is_string()) return it->get<std::string>();
  // A type that is not a string still gives a usable name, its JSON text: 5 becomes "5".
  return json::dumps(*it);
}

}  // namespace

EventRecord::EventRecord(Json record, std::int64_t seq) : record_(std::move(record)), seq_(seq) {}

const std::string& EventRecord::frame() const {
  std::call_once(encoded_, [this] {
    json::DumpOptions options;
    options.ensure_ascii = false;
    // With NaN refused, dumps throws before frame_ is assigned; call_once then leaves the flag
    // unset, so a later caller tries again and gets the same error.
    options.allow_nan = false;
    std::string data = json::dumps(record_, options);
    std::string name = event_name(record_);
    std::string out;
    out.reserve(data.size() + name.size() + 32);
    out += "id: ";
    out += std::to_string(seq_);
    out += "\nevent: ";
    out += name;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
    frame_ = std::move(out);
  });
  return frame_;
}

RunEvents::RunEvents(std::function<double()> wall_clock)
    : wall_clock_(wall_clock ? std::move(wall_clock) : std::function<double()>(epoch_seconds)) {}

void RunEvents::open(const std::string& run_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = buffers_.find(run_id);
    if (it != buffers_.end()) {
      // The reset would wipe the iterator into opened_, which remove() later erases through, so it
      // is carried over.
      const auto place = it->second.place;
      it->second = Buffer{};
      it->second.place = place;
    } else {
      opened_.push_back(run_id);
      Buffer fresh;
      fresh.place = std::prev(opened_.end());
      buffers_.emplace(run_id, std::move(fresh));
    }
    // The earliest-opened closed buffers go first; a buffer whose run may still push stays.
    for (auto at = opened_.begin(); buffers_.size() > kKeptBuffers && at != opened_.end();) {
      auto buffer = buffers_.find(*at);
      if (*at != run_id && buffer->second.closed) {
        buffers_.erase(buffer);
        at = opened_.erase(at);
      } else {
        ++at;
      }
    }
  }
  changed_.notify_all();
}

void RunEvents::push(const std::string& run_id, const Json& event, bool close) {
  // The clock is a caller's function, so it runs before the lock is taken; the time is rounded to
  // milliseconds.
  const double now = scoring::round_decimals(wall_clock_(), 3);
  {
    std::lock_guard lock(mutex_);
    auto it = buffers_.find(run_id);
    if (it == buffers_.end()) return;
    Buffer& b = it->second;
    ++b.seq;
    Json record = event;
    record["seq"] = b.seq;
    record["ts"] = now;
    if (b.items.size() == kBufferedEvents) b.items.pop_front();
    b.items.push_back(std::make_shared<const EventRecord>(std::move(record), b.seq));
    if (close) b.closed = true;
  }
  changed_.notify_all();
}

EventsSince RunEvents::since(const std::string& run_id, std::int64_t after) const {
  EventsSince out;
  std::lock_guard lock(mutex_);
  auto it = buffers_.find(run_id);
  if (it == buffers_.end()) return out;
  const Buffer& b = it->second;
  out.known = true;
  out.closed = b.closed;
  // The held records are numbered without gaps up to seq.
  const std::int64_t first = b.seq - static_cast<std::int64_t>(b.items.size()) + 1;
  // With seq 4005 and 4000 records held, first is 6. A reader at 10 skips 5 and starts at record
  // 11; a reader at 0 skips none and starts at 6; a reader at 4005 skips all 4000 and gets
  // nothing.
  const std::int64_t skip = std::max<std::int64_t>(0, after - first + 1);
  if (skip < static_cast<std::int64_t>(b.items.size())) {
    out.events.assign(b.items.begin() + skip, b.items.end());
  }
  return out;
}

bool RunEvents::has_news(const std::string& run_id, std::int64_t after) const {
  auto it = buffers_.find(run_id);
  return it == buffers_.end() || it->second.closed || it->second.seq > after;
}

bool RunEvents::wait_news(const std::string& run_id, std::int64_t after, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first sleep, so a record pushed between a reader's since()
  // and this call is noticed at once.
  return changed_.wait_for(lock, timeout, [&] { return has_news(run_id, after); });
}

void RunEvents::remove(const std::string& run_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = buffers_.find(run_id);
    if (it == buffers_.end()) return;
    // The list entry goes first, because its iterator lives in the buffer that the next line
    // destroys.
    opened_.erase(it->second.place);
    buffers_.erase(it);
  }
  changed_.notify_all();
}

std::size_t RunEvents::size() const {
  std::lock_guard lock(mutex_);
  return buffers_.size();
}

}  // namespace torvik::service::runs
