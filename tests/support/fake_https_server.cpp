/*
 * Serves scripted replies over HTTPS on a loopback port and records the requests that reach it.
 * The constructor writes a fresh certificate to a file, binds the port and runs the accept loop on
 * a background thread. Handler calls then log the request, look up a reply by path and send it
 * whole, or piece by piece when it has to stall, break off or misstate its length. One mutex
 * guards the scripts, the log and the two flags that wake a paused reply.
 */
#include "tests/support/fake_https_server.hpp"

#include "tests/support/test_certificate.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace torvik::testing {

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.content_type = "text/plain";
  return r;
}

// The first match wins, ignoring case. An absent header and an empty one both give an empty
// string.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

struct FakeHttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  bool stopping = false;
  // Shared and const, so a reply being sent stays intact when its path is scripted again.
  std::map<std::string, std::shared_ptr<const FakeReply>> scripts;
  std::vector<SeenRequest> seen;

  // Stopping wins over released, so a paused reply is cut off at shutdown.
  bool wait_release() {
    std::unique_lock lock(mutex);
    released_changed.wait(lock, [&] { return released || stopping; });
    return !stopping;
  }

  // Writes the next piece from `offset`; false ends the connection.
  bool write_piece(const FakeReply& r, std::size_t offset, std::size_t limit, httplib::DataSink& sink) {
    if (offset > 0 && r.delay_between.count() > 0) std::this_thread::sleep_for(r.delay_between);
    if (r.pause_at && offset >= *r.pause_at && !wait_release()) return false;
    if (r.close_after && offset >= *r.close_after) return false;
    if (offset >= r.body.size()) return false;  // a promise of more than the body holds
    std::size_t n = std::min({r.piece_bytes, limit, r.body.size() - offset});
    // Both clips make a piece end exactly on the boundary, so the checks above see it on the next
    // call. With a 100-byte body, pieces of 40 and a pause at 50, the writes are 40, 10, the wait,
    // then 40 and 10.
    if (r.close_after) n = std::min(n, *r.close_after - offset);
    if (r.pause_at && offset < *r.pause_at) n = std::min(n, *r.pause_at - offset);
    return sink.write(r.body.data() + offset, n);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const FakeReply> reply;
    {
      // The lock ends before any sleep or wait, so release() and other requests can proceed. The
      // request is logged first and can be counted while its reply is still held back.
      std::lock_guard lock(mutex);
      SeenRequest s{req.method, req.path, {}, req.body};
      for (const auto& [n, v] : req.headers) {
        // The library adds these entries itself; the client did not send them.
        if (n != "REMOTE_ADDR" && n != "REMOTE_PORT" && n != "LOCAL_ADDR" && n != "LOCAL_PORT") s.headers.emplace_back(n, v);
      }
      seen.push_back(std::move(s));
      if (auto it = scripts.find(req.path); it != scripts.end()) reply = it->second;
    }
    if (!reply) {
      res.status = 404;
      res.set_content("Not scripted", "text/plain");
      return;
    }
    const FakeReply& r = *reply;
    if (r.delay_before.count() > 0) std::this_thread::sleep_for(r.delay_before);
    res.status = r.status;
    for (const auto& [n, v] : r.headers) res.set_header(n, v);
    const bool plain = r.length == FakeReply::Length::Declared && !r.declared_length && !r.close_after && !r.pause_at &&
                       r.delay_between.count() == 0;
    if (plain) {
      res.set_content(r.body, r.content_type.c_str());
      return;
    }
    switch (r.length) {
      case FakeReply::Length::Declared:
        // With 100 bytes declared and a body of 60, write_piece fails at offset 60 and the client
        // gets a short body. The provider runs after handle() returns, so it holds its own
        // reference to the reply.
        res.set_content_provider(r.declared_length.value_or(r.body.size()), r.content_type.c_str(),
                                 [this, reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   return write_piece(*reply, offset, length, sink);
                                 });
        break;
      case FakeReply::Length::None:
      case FakeReply::Length::Chunked: {
        auto provider = [this, reply](std::size_t offset, httplib::DataSink& sink) {
          // A close set exactly at the body's end must not count as done: write_piece then fails
          // and the reply breaks off instead of finishing normally.
          if (offset >= reply->body.size() && !(reply->close_after && offset >= *reply->close_after)) {
            sink.done();
            return true;
          }
          return write_piece(*reply, offset, reply->body.size(), sink);
        };
        if (r.length == FakeReply::Length::None) {
          res.set_content_provider(r.content_type.c_str(), provider);
        } else {
          res.set_chunked_content_provider(r.content_type.c_str(), provider);
        }
        break;
      }
    }
  }
};

FakeHttpsServer::FakeHttpsServer() : impl_(std::make_unique<Impl>()) {
  auto [key, cert] = make_test_certificate();
  ca_file_ = dir_.path() / "fake-host-ca.pem";
  write_certificate_pem(ca_file_, cert.get());
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("the fake HTTPS server could not start its TLS context");
  auto& s = *impl_->server;
  // Limits how long an idle connection can hold up the join in the destructor.
  s.set_keep_alive_timeout(1);
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  // Binding before the thread starts means the port is known when url() is called.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake HTTPS server could not bind 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpsServer::~FakeHttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set before stop() and join(), since a handler still waiting for release would keep the
    // thread from ending.
    impl_->stopping = true;
  }
  impl_->released_changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeHttpsServer::script(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path] = std::make_shared<const FakeReply>(std::move(reply));
}

void FakeHttpsServer::release() {
  {
    std::lock_guard lock(impl_->mutex);
    // Stays set, so later pauses pass without waiting.
    impl_->released = true;
  }
  impl_->released_changed.notify_all();
}

std::string FakeHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Counts unscripted paths too, as requests are logged before the lookup.
std::size_t FakeHttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const SeenRequest& s) { return s.path == path; }));
}

}  // namespace torvik::testing
