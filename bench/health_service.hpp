// A service for the web benchmarks: the real route table and layers, with only the health route
// answering (every other route that no subsystem here serves answers 501).
#pragma once

#include "service/web/web.hpp"

namespace torvik::bench {

inline service::web::Installer health_only() {
  namespace web = service::web;
  return [](web::App& a) {
    for (web::Route* r : a.router().all_routes()) {
      if (!r->handler && !web::is_pending_route(r->name)) {
        a.router().set_handler(web::HandlerKey(r->name), web::not_implemented);
      }
    }
    a.router().set_handler(web::HandlerKey("health"), [](web::Call&) -> web::Reply {
      return json::Json{{"ok", true}, {"version", "0.2.0"}};
    });
  };
}

}  // namespace torvik::bench
