/*
 * Relays one chat over two threads that meet in a Relay. relay_chat checks the request, takes a
 * slot and starts a detached thread, where run_upstream fills the queue; the producer given to the
 * reply empties it. Both sides change the shared fields under one mutex and signal through one
 * condition variable. The reply is chosen only once the upstream head or the end is known, so
 * earlier errors can still become HTTP statuses.
 */
#include "service/assistant/chat_relay.hpp"

#include "service/assistant/base_address.hpp"
#include "service/assistant/loopback_http.hpp"
#include "service/assistant/ollama_client.hpp"
#include "service/core/text.hpp"
#include "service/web/http_error.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

namespace torvik::service::assistant {

namespace {

using namespace std::chrono_literals;

constexpr auto kChatTimeout = std::chrono::seconds(1800);

bool success(int status) { return status >= 200 && status <= 299; }

// What the upstream thread and the reply's stream share.
struct Relay {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> blocks;
  bool head = false;
  int status = 0;
  bool ended = false;
  std::optional<std::string> failure;
  std::string error_body;
  // Atomic because the transfer gets only a pointer to it, without the mutex.
  std::atomic<bool> stop{false};

  // The flag is set under the mutex so that a thread between its wait check and its sleep cannot
  // miss the wake-up.
  void halt() {
    std::lock_guard lock(mutex);
    stop = true;
    changed.notify_all();
  }
};

// Stops the upstream transfer when the reply's stream is dropped, for any reason.
struct StopOnDrop {
  explicit StopOnDrop(std::shared_ptr<Relay> r) : relay(std::move(r)) {}
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() { relay->halt(); }
  std::shared_ptr<Relay> relay;
};

// Gives the slot back unless handed on to the upstream thread.
struct SlotHold {
  std::shared_ptr<ChatSlots> slots;
  ~SlotHold() {
    if (slots) slots->give_back();
  }
};

void run_upstream(const std::shared_ptr<Relay>& relay, const BaseAddress& base, const LoopbackRequest& request) {
  const auto on_head = [&](int status) {
    std::lock_guard lock(relay->mutex);
    relay->head = true;
    relay->status = status;
    relay->changed.notify_all();
    return true;
  };
  const auto sink = [&](std::string_view piece) {
    std::unique_lock lock(relay->mutex);
    // Error bodies are collected, not queued. With a limit of 10 and 8 bytes held, a piece of 5
    // adds 2, and the false result then asks for the transfer to end.
    if (!success(relay->status)) {
      relay->error_body.append(piece.substr(0, kErrorBodyBytes - std::min(kErrorBodyBytes, relay->error_body.size())));
      return relay->error_body.size() < kErrorBodyBytes;
    }
    // A full queue holds the upstream thread here, which slows the transfer to the client's pace.
    // The check includes stop, or a dropped client would leave the thread waiting.
    relay->changed.wait(lock, [&] { return relay->stop || relay->blocks.size() < kRelayQueueBlocks; });
    if (relay->stop) return false;
    relay->blocks.emplace_back(piece);
    relay->changed.notify_all();
    return true;
  };
  std::optional<std::string> failure;
  try {
    loopback_fetch(base, request, sink, on_head);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The failure and the end are set under one lock, so a waiter that sees the end also sees its
  // cause.
  std::lock_guard lock(relay->mutex);
  if (failure) relay->failure = failure;
  relay->ended = true;
  relay->changed.notify_all();
}

}  // namespace

// Test and count share one lock, so two callers cannot both take the last slot.
bool ChatSlots::try_take() {
  std::lock_guard lock(mutex_);
  if (open_ >= capacity_) return false;
  ++open_;
  return true;
}

void ChatSlots::give_back() {
  std::lock_guard lock(mutex_);
  if (open_ > 0) --open_;
}

int ChatSlots::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

web::Response relay_chat(const json::Json& request, const std::shared_ptr<ChatSlots>& slots) {
  static const std::set<std::string> kRoles = {"system", "user", "assistant"};
  std::size_t chars = 0;
  json::Json messages = json::Json::array();
  // Roles get a pass of their own, so a bad role gives 422 even when the text is also too long.
  for (const auto& m : request.at("messages")) {
    if (!kRoles.count(m.at("role").get<std::string>())) throw web::HttpError(422, "Chat history contains an unsupported role");
  }
  for (const auto& m : request.at("messages")) {
    chars += code_points(m.at("content").get<std::string>());
    messages.push_back({{"role", m.at("role")}, {"content", m.at("content")}});
  }
  if (chars > kContentCharLimit) throw web::HttpError(413, "Chat context exceeds the 100,000 character limit");
  if (!slots->try_take()) {
    throw web::HttpError(429, "Four local AI chats are already open; finish one and try again");
  }
  // From here a throw gives the slot back, until the move below passes that duty to the thread.
  SlotHold hold{slots};

  const std::string model = request.at("model").get<std::string>();
  const json::Json tags = ollama_json("/api/tags");
  bool installed = false;
  if (tags.contains("models") && tags["models"].is_array()) {
    for (const auto& entry : tags["models"]) {
      if (!entry.is_object()) continue;
      for (const char* key : {"name", "model"}) {
        if (entry.contains(key) && entry[key].is_string() && entry[key].get<std::string>() == model) installed = true;
      }
    }
  }
  if (!installed) throw web::HttpError(422, "Choose a model installed in the local Ollama service");

  const BaseAddress base = current_base_address();
  LoopbackRequest upstream;
  upstream.method = "POST";
  upstream.path = "/api/chat";
  upstream.headers = {{"Content-Type", "application/json"}, {"Accept", "application/x-ndjson"}};
  upstream.body = request_text(json::Json{{"model", model}, {"messages", messages}, {"stream", true}});
  upstream.timeout = kChatTimeout;
  auto relay = std::make_shared<Relay>();
  // Stays valid during the transfer because the thread's closure also owns the relay.
  upstream.stop = &relay->stop;
  std::shared_ptr<ChatSlots> thread_slots = std::move(hold.slots);
  std::thread([relay, base, upstream, thread_slots] {
    SlotHold release{thread_slots};
    run_upstream(relay, base, upstream);
  }).detach();

  // Shared with the producer, so the transfer is halted when the last holder goes: at a throw
  // below, or when the reply drops its stream.
  auto guard = std::make_shared<StopOnDrop>(relay);
  {
    std::unique_lock lock(relay->mutex);
    relay->changed.wait(lock, [&] { return relay->head || relay->ended; });
    if (!relay->head) {
      throw web::HttpError(503, "Could not start Ollama chat: " + relay->failure.value_or("the connection ended"));
    }
    if (!success(relay->status)) {
      // Waits for the end so that the error body is complete when it is read.
      relay->changed.wait(lock, [&] { return relay->ended; });
      throw web::HttpError(502, "Ollama chat failed (HTTP " + std::to_string(relay->status) +
                                    "): " + error_body_text(relay->error_body));
    }
  }
  web::StreamProducer producer = [relay, guard](const web::StreamControl& control) -> std::optional<std::string> {
    std::unique_lock lock(relay->mutex);
    for (;;) {
      // Queued blocks go out before the end is looked at, so the last ones are not lost.
      if (!relay->blocks.empty()) {
        std::string block = std::move(relay->blocks.front());
        relay->blocks.pop_front();
        relay->changed.notify_all();
        return block;
      }
      if (relay->ended || relay->stop) return std::nullopt;
      if (!control.open()) {
        relay->stop = true;
        relay->changed.notify_all();
        return std::nullopt;
      }
      // The client's leaving does not signal this condition, so the short timeout brings
      // control.open() up again.
      relay->changed.wait_for(lock, 100ms);
    }
  };
  return web::live_stream_response(std::move(producer), "application/x-ndjson");
}

}  // namespace torvik::service::assistant
