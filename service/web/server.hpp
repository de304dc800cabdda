// Serves an App over HTTP on one listening socket: a pool of at most 40 request threads, short
// keep-alive, read and write timeouts, every method handed to the web core, streams ended when
// the client leaves or the server stops, background tasks started once their reply is sent.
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
  int keep_alive_seconds = 1;
  int read_timeout_seconds = 10;
  int write_timeout_seconds = 10;
};

class HttpServer {
 public:
  HttpServer(App& app, ServerOptions options);
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the socket and answers the port. Outside production only a loopback address may be
  // bound; throws std::runtime_error naming the address otherwise or when binding fails.
  int bind();
  // Serves on the calling thread until stop().
  void serve();
  // Serves on a thread of its own; answers once the server accepts connections.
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
