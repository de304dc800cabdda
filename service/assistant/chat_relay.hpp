// The chat relay: the model server's chat stream passed to the client byte for byte. The upstream
// request runs on a thread of its own into a bounded queue (16 blocks of at most 64 KiB); the
// handler waits for the upstream head and answers 200, 502 or 503, and the reply's stream drains
// the queue. When the client goes away the upstream transfer is aborted. At most four chats are
// open at once; a relay's end, for any reason, frees its slot.
#pragma once

#include "engine/json/json.hpp"
#include "service/web/http.hpp"

#include <memory>
#include <mutex>

namespace torvik::service::assistant {

inline constexpr int kMaxOpenChats = 4;
inline constexpr std::size_t kRelayQueueBlocks = 16;
inline constexpr std::size_t kContentCharLimit = 100'000;

class ChatSlots {
 public:
  explicit ChatSlots(int capacity = kMaxOpenChats) : capacity_(capacity) {}
  bool try_take();
  void give_back();
  int open() const;

 private:
  mutable std::mutex mutex_;
  int capacity_;
  int open_ = 0;
};

// The chat route: the role and size checks, the slot, the installed-model check, then the relay.
// Throws web::HttpError for every refusal.
web::Response relay_chat(const json::Json& request, const std::shared_ptr<ChatSlots>& slots);

}  // namespace torvik::service::assistant
