// Serves an App over HTTP/1.1 on one listening socket.
//
// One reading thread accepts connections and reads request heads itself, without blocking, each
// under its deadline; only a complete, well-framed head (request_head.hpp) goes on to a request
// thread, so clients that send slowly or not at all hold no request thread:
//   - a head must be complete within head_timeout_seconds of the connection's opening, or of the
//     previous reply on a kept-alive connection; an idle kept-alive connection closes after
//     keep_alive_seconds (each reply that keeps the connection says so in Keep-Alive);
//     otherwise the connection is closed
//   - at most max_connections_per_peer connections per client address; a further one is closed
//     at once
//   - a head refused by its framing or size is answered (400, 431, 501, 505) and the connection
//     closed, its further input read and dropped for a moment so the reply arrives
//   - at most `threads` requests run at once; GET and HEAD of the health probe go to a thread of
//     their own when every request thread is taken, so the probe answers whatever they are doing
// A request thread hands the head to App::handle with the body as a stream (Request::read_body);
// a body the handler leaves unread is read and dropped after the reply when it is small,
// otherwise the connection closes. Streams end when the client leaves or the server stops;
// background tasks start once their reply is sent.
#pragma once

#include "service/web/app.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace torvik::service::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                 // 0: any free port
  std::size_t threads = 40;
  // An idle kept-alive connection's wait for its next request, told to the client in each reply
  // (longer than the usual client's own wait, which is then the one that ends the connection).
  int keep_alive_seconds = 5;
  int head_timeout_seconds = 10;
  int read_timeout_seconds = 10;   // the longest wait for the next piece of a body
  int write_timeout_seconds = 10;  // the longest wait for the client to take more of a reply
  std::size_t max_connections_per_peer = 16;
};

// The request path answered on the probe's own thread.
inline constexpr const char* kProbePath = "/api/health";

class HttpServer {
 public:
  HttpServer(App& app, ServerOptions options);
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the socket and answers the port. Outside production only a loopback address may be
  // bound; throws std::runtime_error naming the address otherwise or when binding fails ("port N
  // is already in use" when another socket listens there: the port is never shared).
  int bind();
  // Serves on the calling thread until stop().
  void serve();
  // Serves on threads of its own; answers once the server accepts connections.
  void start();
  // Ends open streams, stops accepting and joins the serving thread. Safe to call twice.
  void stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool is_loopback_host(const std::string& host);

}  // namespace torvik::service::web
