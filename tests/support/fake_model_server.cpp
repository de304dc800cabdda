/*
 * Answers a local model server's HTTP API with texts and modes set by the test, while httplib
 * serves on a background thread. Handlers record a request first and then read the scripted state
 * under the same mutex the setters take, so a change applies to later requests. Chat differs: it
 * copies its script and streams from that copy after the handler has returned, without holding the
 * lock. A failed bind leaves the object idle, with no thread to stop.
 */
#include "tests/support/fake_model_server.hpp"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <thread>

namespace torvik::testing {

namespace {

// Lower-case hex, matching the digits the blob route accepts, so the digests can be compared as
// text.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Removes the entries of a {"models":[...]} text that name the model (a plain text search: the
// fake's lists are written by the tests, one object per entry without nested objects).
std::string without_model(const std::string& text, const std::string& model) {
  std::string out = text;
  // The closing quote keeps "m" from matching "m:latest". The list must be written without a space
  // after the colon, or the entry is not found.
  const std::string needle = "\"name\":\"" + model + "\"";
  // Searches from the start again after each erase because the offsets have moved; duplicates of
  // the model go too.
  for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle)) {
    auto begin = out.rfind('{', at);
    auto end = out.find('}', at);
    if (begin == std::string::npos || end == std::string::npos) break;
    ++end;
    // One comma goes with the entry so the list stays valid JSON: dropping A from [A,B] takes the
    // comma after it, dropping B takes the one before, and a sole entry leaves [].
    if (end < out.size() && out[end] == ',') {
      ++end;
    } else if (begin > 0 && out[begin - 1] == ',') {
      --begin;
    }
    out.erase(begin, end - begin);
  }
  return out;
}

}  // namespace

struct FakeModelServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::string version = R"({"version":"0.9.0"})";
  std::string tags = R"({"models":[]})";
  std::string ps = R"({"models":[]})";
  bool keep = false;
  ChatScript chat;
  int blob_status = 0;
  std::vector<ModelServerRequest> seen;
  std::optional<std::chrono::steady_clock::time_point> closed_at;

  // Bodies above 1 MiB (1 << 20 bytes) are stored as empty with their true size kept, so large
  // uploads do not pile up in memory. It locks the mutex itself, so handlers must call it before
  // taking their own lock.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    seen.push_back({req.method, req.path, req.body.size() <= 1 << 20 ? req.body : std::string(), req.body.size()});
  }
};

FakeModelServer::FakeModelServer(int port) : impl_(std::make_unique<Impl>()), port_(port) {
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  // Builds a handler from a pointer to a member, so the text is read when a request arrives and
  // not when the route is set up.
  auto json_reply = [impl](std::string Impl::*member) {
    return [impl, member](const httplib::Request& req, httplib::Response& res) {
      impl->record(req);
      std::lock_guard lock(impl->mutex);
      res.set_content(impl->*member, "application/json");
    };
  };
  s.Get("/api/version", json_reply(&Impl::version));
  s.Get("/api/tags", json_reply(&Impl::tags));
  s.Get("/api/ps", json_reply(&Impl::ps));
  s.Post("/api/generate", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->record(req);
    std::lock_guard lock(impl->mutex);
    if (!impl->keep) {
      // Expects a space after the colon, unlike the needle in without_model(); other spacing
      // leaves ps unchanged. The 10 is the length of the searched text: in {"model": "m:latest"}
      // it is found at 1, the name starts at 11 and ends before the quote at 19.
      const auto at = req.body.find("\"model\": \"");
      if (at != std::string::npos) {
        const auto start = at + 10;
        impl->ps = without_model(impl->ps, req.body.substr(start, req.body.find('"', start) - start));
      }
    }
    res.set_content(R"({"done":true})", "application/json");
  });
  s.Post("/api/chat", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->record(req);
    ChatScript chat;
    {
      std::lock_guard lock(impl->mutex);
      chat = impl->chat;
      // Forgets the previous chat's disconnect, so chat_closed_at() speaks of the latest one.
      impl->closed_at.reset();
    }
    if (chat.mode == ChatScript::Mode::Status500) {
      res.status = 500;
      res.set_content(chat.body, "application/json");
      return;
    }
    // Shared because httplib calls the provider repeatedly and its captures are const. It counts
    // bytes, except in Clock mode, where it counts lines.
    auto sent = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("application/x-ndjson", [impl, chat, sent](std::size_t, httplib::DataSink& sink) {
      // Also runs before the first piece and before the call that ends the stream.
      if (chat.delay.count() > 0) std::this_thread::sleep_for(chat.delay);
      std::string piece;
      if (chat.mode == ChatScript::Mode::Endless) {
        piece = "{\"message\":{\"content\":\"x\"},\"done\":false}\n";
      } else if (chat.mode == ChatScript::Mode::Clock) {
        if (*sent >= chat.repeat) {
          sink.done();
          return true;
        }
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        piece = "{\"t\":" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "}\n";
        if (!sink.write(piece.data(), piece.size())) return false;
        ++*sent;
        return true;
      } else {
        const std::size_t total = chat.body.size() * chat.repeat;
        // An empty body has a total of 0 and ends here, before the remainder by its size is taken
        // below.
        if (*sent >= total) {
          sink.done();
          return true;
        }
        // A piece never crosses the end of a body copy: 10 bytes sent twice in pieces of 7 go out
        // as 7, 3, 7, 3. piece_bytes must be above zero for the count to advance.
        std::size_t n = std::min(chat.piece_bytes, total - *sent);
        if (chat.mode == ChatScript::Mode::Drop) {
          // Returning false without done() cuts the stream with no final chunk. With drop_after 10
          // and pieces of 7, writes of 7 and 3 bytes precede the cut; a body no longer than
          // drop_after ends normally.
          if (*sent >= chat.drop_after) return false;
          n = std::min(n, chat.drop_after - *sent);
        }
        const std::size_t at = *sent % chat.body.size();
        n = std::min(n, chat.body.size() - at);
        piece = chat.body.substr(at, n);
      }
      // A client's departure shows only when a write fails, so the recorded time can trail the
      // real one by the delay between pieces.
      if (!sink.write(piece.data(), piece.size())) {
        std::lock_guard lock(impl->mutex);
        impl->closed_at = std::chrono::steady_clock::now();
        return false;
      }
      *sent += piece.size();
      return true;
    });
  });
  s.Post(R"(/api/blobs/sha256:([0-9a-f]+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->record(req);
    int forced = 0;
    {
      std::lock_guard lock(impl->mutex);
      forced = impl->blob_status;
    }
    const bool matches = sha256_hex(req.body) == req.matches[1].str();
    // A forced status wins over the digest check, though the upload is still recorded.
    res.status = forced != 0 ? forced : matches ? 201 : 400;
    res.set_content(res.status < 300 ? "" : R"({"error":"digest mismatch"})", "application/json");
  });
  s.Post("/api/create", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->record(req);
    res.set_content(R"({"status":"success"})", "application/json");
  });
  // One request per connection, so a finished client does not keep a worker waiting for its next
  // request.
  s.set_keep_alive_max_count(1);
  // Returning here leaves running_ false and the thread unstarted.
  if (!s.bind_to_port("127.0.0.1", port)) return;
  running_ = true;
  impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelServer::~FakeModelServer() {
  // Joining a thread that was never started would throw, so a server that failed to bind skips
  // both calls.
  if (running_) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

// The text is served as given, without parsing, so a test can also supply malformed JSON.
void FakeModelServer::set_version(std::string json_text) {
  std::lock_guard lock(impl_->mutex);
  impl_->version = std::move(json_text);
}
void FakeModelServer::set_tags(std::string json_text) {
  std::lock_guard lock(impl_->mutex);
  impl_->tags = std::move(json_text);
}
void FakeModelServer::set_ps(std::string json_text) {
  std::lock_guard lock(impl_->mutex);
  impl_->ps = std::move(json_text);
}
void FakeModelServer::keep_loaded(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep = keep;
}
// Applies from the next chat; a stream already going keeps its own copy.
void FakeModelServer::script_chat(ChatScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->chat = std::move(script);
}
void FakeModelServer::set_blob_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->blob_status = status;
}
std::vector<ModelServerRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}
// Matches the full path, so a blob upload is counted under its path with the digest included.
std::size_t FakeModelServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const auto& r) { return r.path == path; }));
}
// Empty until a write to the latest chat's client has failed, and emptied again when another chat
// starts.
std::optional<std::chrono::steady_clock::time_point> FakeModelServer::chat_closed_at() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed_at;
}

}  // namespace torvik::testing
