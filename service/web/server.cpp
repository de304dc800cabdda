#include "service/web/server.hpp"

#include "service/web/routes.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace torvik::service::web {

namespace {

constexpr std::size_t UNREAD_BODY_DRAIN = 4 << 20;

const char* const LIBRARY_HEADERS[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

std::vector<std::pair<std::string, std::string>> parse_query(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    auto part = std::string_view(text).substr(start, end - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(percent_decode(part.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return out;
}

Request to_request(const httplib::Request& hr) {
  Request r;
  r.method = hr.method;
  r.path = hr.path;
  const auto q = hr.target.find('?');
  r.raw_path = hr.target.substr(0, q);
  if (q != std::string::npos) r.query_string = hr.target.substr(q + 1);
  r.query = parse_query(r.query_string);
  for (const auto& [name, value] : hr.headers) {
    bool internal = false;
    for (const char* h : LIBRARY_HEADERS) internal |= same_name(name, h);
    if (!internal) r.headers.add(name, value);
  }
  r.remote_addr = hr.remote_addr;
  if (auto length = r.headers.get("Content-Length")) {
    try {
      r.content_length = static_cast<std::size_t>(std::stoull(*length));
    } catch (const std::exception&) {
    }
  }
  return r;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct HttpServer::Impl {
  App& app;
  ServerOptions options;
  httplib::Server server;
  std::atomic<bool> stopping{false};
  std::thread thread;
  int port = 0;
  bool bound = false;

  Impl(App& a, ServerOptions o) : app(a), options(std::move(o)) {}

  void handle(const httplib::Request& hr, httplib::Response& res, const httplib::ContentReader* reader) {
    Request request = to_request(hr);
    const bool has_body = (request.content_length && *request.content_length > 0) ||
                          same_name(request.headers.get("Transfer-Encoding").value_or(""), "chunked");
    struct BodyState {
      bool started = false;
      bool complete = false;
    };
    auto body = std::make_shared<BodyState>();
    body->complete = !has_body;
    if (reader && has_body) {
      request.read_body = [reader, body](const std::function<bool(const char*, std::size_t)>& receive) {
        body->started = true;
        body->complete = (*reader)([&](const char* data, std::size_t size) { return receive(data, size); });
        return body->complete;
      };
    }
    Response out = app.handle(request);
    // A body nobody read is dropped when it is small, so the reply reaches a client still
    // sending and the connection stays usable; otherwise the connection closes after the reply.
    if (reader && has_body && !body->started &&
        (!request.content_length || *request.content_length <= UNREAD_BODY_DRAIN)) {
      std::size_t dropped = 0;
      body->complete = (*reader)([&](const char*, std::size_t size) {
        dropped += size;
        return dropped <= UNREAD_BODY_DRAIN;
      });
    }
    write(std::move(out), res, !body->complete);
  }

  void write(Response r, httplib::Response& res, bool close) {
    res.status = r.status;
    const std::string media_type = r.headers.get("Content-Type").value_or("");
    const bool provided = static_cast<bool>(r.stream) || !r.tasks.empty();
    for (const auto& [name, value] : r.headers.fields()) {
      if (provided && same_name(name, "Content-Type")) continue;  // the provider sets it
      res.headers.emplace(name, value);
    }
    if (close) res.set_header("Connection", "close");
    auto tasks = std::make_shared<std::vector<Task>>(std::move(r.tasks));
    auto release = [tasks, this](bool) { app.tasks().submit(std::move(*tasks)); };
    if (r.stream) {
      res.set_chunked_content_provider(
          media_type,
          [producer = std::move(r.stream), this](std::size_t, httplib::DataSink& sink) {
            const StreamControl control{[&] { return !stopping.load() && sink.is_writable(); }};
            for (;;) {
              std::optional<std::string> frame;
              try {
                frame = producer(control);
              } catch (...) {
                return false;
              }
              if (!frame || stopping.load()) {
                sink.done();
                return true;
              }
              if (frame->empty()) continue;
              return sink.write(frame->data(), frame->size());
            }
          },
          release);
    } else if (!tasks->empty()) {
      auto body = std::make_shared<std::string>(std::move(r.body));
      res.set_content_provider(
          body->size(), media_type,
          [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
          },
          release);
    } else {
      res.body = std::move(r.body);
    }
  }
};

HttpServer::HttpServer(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  const std::size_t threads = impl_->options.threads;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.set_keep_alive_timeout(impl_->options.keep_alive_seconds);
  s.set_tcp_nodelay(true);  // small replies and stream frames go out at once
  s.set_read_timeout(impl_->options.read_timeout_seconds, 0);
  s.set_write_timeout(impl_->options.write_timeout_seconds, 0);
  s.set_payload_max_length(DATASET_IMPORT_CAP + 1);
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res, nullptr); };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl->handle(req, res, &reader);
  };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.headers.clear();
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind() {
  const auto& host = impl_->options.host;
  if (!impl_->app.config().PRODUCTION && !is_loopback_host(host)) {
    throw std::runtime_error("Outside production the service listens on a loopback address only, not " + host);
  }
  int port = impl_->options.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(host);
    if (port <= 0) throw std::runtime_error("Cannot listen on " + host);
  } else if (!impl_->server.bind_to_port(host, port)) {
    throw std::runtime_error("Cannot listen on " + host + ":" + std::to_string(port));
  }
  impl_->port = port;
  impl_->bound = true;
  impl_->app.set_bound_port(port);
  return port;
}

void HttpServer::serve() {
  if (!impl_->bound) bind();
  impl_->server.listen_after_bind();
}

void HttpServer::start() {
  if (!impl_->bound) bind();
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HttpServer::stop() {
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpServer::port() const { return impl_->port; }

}  // namespace torvik::service::web
