// A loaded service on a free loopback port for one test, with its own folders and database.
#pragma once

#include "service/web/web.hpp"
#include "tests/support/temp_dir.hpp"

#include <httplib.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace torvik::service::web::testing {

inline const Environment PRODUCTION_ENV = {{"APP_ENV", "production"},
                                           {"SESSION_SECRET", std::string(40, 's')},
                                           {"VERIFICATION_SECRET", std::string(40, 'v')}};

// Answers 501 on every route still without a handler that the pending list does not name.
inline void unbuilt_as_501(App& app) {
  for (Route* r : app.router().all_routes()) {
    if (!r->handler && !is_pending_route(r->name)) app.router().set_handler(HandlerKey(r->name), not_implemented);
  }
}

struct Served {
  torvik::testing::TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;

  // `setup` runs as a subsystem's share of loading; the routes it leaves without a handler that
  // are not pending answer 501 as well (the static delivery is not loaded by every test).
  explicit Served(Environment env = {}, const std::function<void(App&)>& setup = {}, ServerOptions options = {}) {
    env.emplace("SESSION_SECRET", "a test secret");
    env.emplace("TORVIK_DB_PATH", (dir.path() / "store.sqlite3").string());
    std::ostringstream warnings;
    app = load_service(env, dir.path() / "bin", warnings, {setup ? setup : Installer([](App&) {}), unbuilt_as_501});
    server = std::make_unique<HttpServer>(*app, options);
    server->start();
  }

  int port() const { return server->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_read_timeout(20, 0);
    return c;
  }
  // A client whose connections come from the loopback address 127.0.0.<1 + n / 16>, so that more
  // than the server's 16 connections per peer address can be open at once.
  std::unique_ptr<httplib::Client> client_from(int n) const {
    auto c = client();
    c->set_interface(peer_address(n));
    return c;
  }
  static std::string peer_address(int n) { return "127.0.0." + std::to_string(1 + n / 16); }
};

// A route of the test's own, answering what `handler` answers.
inline Route test_route(const char* method, const char* path, Handler handler) {
  Route r;
  r.method = method;
  r.path = path;
  r.name = std::string("test ") + method + " " + path;
  r.handler = std::move(handler);
  return r;
}

}  // namespace torvik::service::web::testing
