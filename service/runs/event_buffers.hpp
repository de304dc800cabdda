// The live event buffers of runs: per run a numbered, bounded queue of what happened in it (its
// start, the engine's events, heartbeats, status changes, its end), kept in process memory only
// and read by the live event stream (event_stream.hpp).
//
//   RunEvents events;
//   events.open(id);                                     // empty and open, seq 0
//   events.push(id, {{"type", "candidate"}, ...});       // the record gains "seq" 1 and "ts"
//   events.push(id, {{"type", "run_end"}, ...}, true);   // ... and closes the buffer
//   EventsSince s = events.since(id, 0);                 // s.events, s.closed, s.known
//
// At most kKeptBuffers buffers are kept: opening one more drops the earliest-opened buffer that
// is closed, never one whose run may still push (while every kept buffer is open, none goes).
// A buffer holds the newest kBufferedEvents records; older ones are dropped, which a reader sees
// only as a jump of the sequence numbers. A push for a run without a buffer is ignored.
//
// One lock guards every buffer and is held only for the map and queue work: records are never
// changed once appended, so readers get them shared and encode them after the lock is released.
#pragma once

#include "engine/json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace torvik::service::runs {

inline constexpr std::size_t kKeptBuffers = 6;
inline constexpr std::size_t kBufferedEvents = 4000;

// One appended record: the pushed event's members in their order, then "seq" and "ts" (a member
// of either name already there keeps its place and takes the new value).
class EventRecord {
 public:
  EventRecord(json::Json record, std::int64_t seq);
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;

  const json::Json& record() const { return record_; }
  std::int64_t seq() const { return seq_; }
  // Its frame on the stream, encoded once by the first reader that asks:
  //   "id: <seq>\nevent: <type, or message>\ndata: <record as one line of JSON>\n\n"
  // Throws InvalidValueError when the record holds a non-finite number (nothing is kept then).
  const std::string& frame() const;

 private:
  json::Json record_;
  std::int64_t seq_;
  mutable std::once_flag encoded_;
  mutable std::string frame_;
};

using EventRecordPtr = std::shared_ptr<const EventRecord>;

struct EventsSince {
  std::vector<EventRecordPtr> events;  // seq greater than asked, in order
  bool closed = true;
  bool known = false;  // whether the run has a buffer
};

class RunEvents {
 public:
  // `wall_clock`: seconds since the epoch, for the records' "ts".
  explicit RunEvents(std::function<double()> wall_clock = {});

  // A new, empty, open buffer for the run (one already there is replaced and keeps its place in
  // the opening order), then the limit of kept buffers.
  void open(const std::string& run_id);
  void push(const std::string& run_id, const json::Json& event, bool close = false);
  EventsSince since(const std::string& run_id, std::int64_t after) const;
  // Waits at most `timeout` until the run has a record after `after`, is closed, or has no
  // buffer; answers whether one of these holds (false: the time ran out).
  bool wait_news(const std::string& run_id, std::int64_t after, std::chrono::milliseconds timeout) const;
  // A missing buffer is no error.
  void remove(const std::string& run_id);
  std::size_t size() const;

 private:
  struct Buffer {
    std::int64_t seq = 0;
    std::deque<EventRecordPtr> items;
    bool closed = false;
    std::list<std::string>::iterator place;  // in opened_
  };
  bool has_news(const std::string& run_id, std::int64_t after) const;  // under mutex_

  std::function<double()> wall_clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unordered_map<std::string, Buffer> buffers_;
  std::list<std::string> opened_;  // run ids in opening order
};

}  // namespace torvik::service::runs
