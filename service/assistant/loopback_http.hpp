// Plain HTTP calls to the local model server. The connection goes to a literal address only:
// "localhost" connects to 127.0.0.1, then to ::1 when that is refused, never through a name
// lookup. No proxy is used and no redirect is followed (a 3xx is answered like any other status).
// Per call: one time-out for the connection and for each wait on the reply, a body sent whole or
// streamed through a read callback with its length declared, the reply head handed to a hook
// before the body, the body streamed to a sink, and a stop flag that aborts within a second.
#pragma once

#include "service/assistant/base_address.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::service::assistant {

// Fills up to `capacity` bytes and answers their count; throwing aborts the request.
using BodySource = std::function<std::size_t(char* out, std::size_t capacity)>;

struct LoopbackRequest {
  std::string method = "GET";
  std::string path = "/";  // appended to the base address
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = std::nullopt;
  // A streamed body of exactly `body_length` bytes (sent with Content-Length).
  BodySource body_source = {};
  std::uint64_t body_length = 0;
  std::chrono::milliseconds timeout{30'000};
  const std::atomic<bool>* stop = nullptr;
};

struct LoopbackReply {
  int status = 0;
  std::string body;  // empty when a sink took it
};

// A connection, time-out or transfer failure; the text is the HTTP library's own.
class LoopbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with the status once the reply head has arrived; answering false aborts the transfer.
using HeadHook = std::function<bool(int status)>;
// Receives the body piece by piece (at most 65,536 bytes each); answering false aborts.
using PieceSink = std::function<bool(std::string_view piece)>;

// Throws LoopbackError. An abort asked for by the hook, the sink or the stop flag is no error:
// the reply so far is answered.
LoopbackReply loopback_fetch(const BaseAddress& base, const LoopbackRequest& request, const PieceSink& sink = {},
                             const HeadHook& on_head = {});

}  // namespace torvik::service::assistant
