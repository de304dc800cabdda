// The live event stream of one run, as server-sent events over a streamed reply: the retry
// frame, every buffered record after `since` as an event frame, then new records the moment they
// are pushed, a keep-alive comment after kKeepAliveWaits empty waits, and one end frame.
//
//   retry: 2000\n\n
//   id: 7\nevent: candidate\ndata: {"type": "candidate", ..., "seq": 7, "ts": 1767000000.5}\n\n
//   : keep-alive\n\n
//   event: end\ndata: {}\n\n                                             (the buffer closed)
//   event: end\ndata: {"status": "failed", "reason": "no live buffer"}\n\n (no buffer: ASCII only)
//
// The producer waits on the buffers' notification, at most kStreamWait at a time, and ends when
// the client has gone or the server stops (the web core's StreamControl says so). Open streams
// are bounded per owner and in all (StreamSlots), so streams never take every request thread.
#pragma once

#include "service/runs/event_buffers.hpp"
#include "service/web/http.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace torvik::service::runs {

inline constexpr const char* kRetryFrame = "retry: 2000\n\n";
inline constexpr const char* kClosedEndFrame = "event: end\ndata: {}\n\n";
inline constexpr const char* kKeepAliveFrame = ": keep-alive\n\n";
inline constexpr std::chrono::milliseconds kStreamWait{250};
inline constexpr int kKeepAliveWaits = 60;  // about 15 seconds of silence

inline constexpr int kStreamsPerOwner = 8;
inline constexpr int kStreamsInAll = 24;
inline constexpr const char* kTooManyStreams = "Too many live run views are open; close one and try again";

// The end frame of a run without a buffer, with the run's stored status.
std::string no_buffer_end_frame(const std::string& status);

// Places for open streams: kStreamsPerOwner per owner, kStreamsInAll in all.
class StreamSlots {
 public:
  // A place, given back when the last copy of the answer goes; null when none is free.
  std::shared_ptr<void> take(const std::string& owner);
  int open() const;

 private:
  void give_back(const std::string& owner);
  mutable std::mutex mutex_;
  std::map<std::string, int> per_owner_;
  int in_all_ = 0;
};

struct StreamTiming {
  std::chrono::milliseconds wait = kStreamWait;
  int keep_alive_waits = kKeepAliveWaits;
};

// The producer of one stream: `since` already clamped at 0, `status` the run's status read when
// the stream was requested, `slot` held until the stream ends.
web::StreamProducer event_stream(std::shared_ptr<const RunEvents> events, std::string run_id, std::int64_t since,
                                 std::string status, std::shared_ptr<void> slot, StreamTiming timing = {});

}  // namespace torvik::service::runs
