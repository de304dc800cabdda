// Length-prefixed frames over a stream socket between the engine and one worker process.
//
// A frame is a fixed header (magic, type, task id, payload length) followed by the payload,
// which is bytes of the binary encoding (wire.hpp). End of file between two frames is the
// peer going away; anything else that is cut short is an error.
#pragma once

#include "engine/workers/wire.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvik::workers {

enum class FrameType : std::uint8_t {
  Init = 1,      // engine -> worker: the pool's kind, settings, provenance and ticks
  InitOk = 2,    // worker -> engine: ready for tasks
  InitFail = 3,  // worker -> engine: payload is the failure text; the worker then exits
  Task = 4,      // engine -> worker: task kind and one strategy specification
  Result = 5,    // worker -> engine: the task's record
  Verdict = 6,   // worker -> engine, before the Result of a verdict task: 1 when degenerate, else 0
};

struct Frame {
  FrameType type = FrameType::Init;
  std::uint64_t id = 0;
  std::string payload;
};

// The fixed header before every payload.
inline constexpr std::size_t kFrameHeaderBytes = 24;

// Largest payload accepted on reading (a whole out-of-sample simulation of years of minute
// bars is a few hundred megabytes at most).
inline constexpr std::uint64_t kMaxFramePayload = std::uint64_t{4} << 30;

// Writes the whole frame; false when the peer is gone or the socket failed. Never raises
// SIGPIPE.
bool write_frame(int fd, FrameType type, std::uint64_t id, std::string_view payload);

// The next frame; nullopt at end of file before a frame begins. Throws WireError on a broken
// header, an oversized length, a read error or end of file inside a frame.
std::optional<Frame> read_frame(int fd);

// Reads frames from one socket as their bytes arrive, without waiting for the rest of a frame:
// a reader that serves several sockets is never held by one peer that writes a long frame
// slowly. One reader per socket; it keeps the frame in progress between calls.
class FrameReader {
 public:
  // Reads what the socket holds now and appends the frames it completes to `out`, in order.
  // Answers false at end of file between two frames. Throws WireError as read_frame does.
  bool read_available(int fd, std::vector<Frame>& out);

 private:
  std::array<char, kFrameHeaderBytes> header_{};
  std::size_t header_have_ = 0;
  bool in_payload_ = false;
  std::size_t payload_have_ = 0;
  Frame frame_;
};

}  // namespace torvik::workers
