// A desktop link for the library's forwarding tests: it records each request it is asked to send
// and answers a fixed reply ({"ok": true}, or a small text attachment for the downloads).
#pragma once

#include "service/library/desktop_forward.hpp"

#include <mutex>
#include <vector>

namespace torvik::library::testing {

struct FakeLink {
  std::mutex mutex;  // the served service calls it from its request threads
  std::vector<ForwardedRequest> sent;

  DesktopLink link() {
    return {[this](service::web::Request&, const ForwardedRequest& r) {
              record(r);
              return json::Json{{"ok", true}};
            },
            [this](service::web::Request&, const ForwardedRequest& r) {
              record(r);
              return RawReply{200, "text/plain; charset=utf-8", "attachment; filename=\"ea.mq5\"", "//+ source"};
            }};
  }
  std::vector<ForwardedRequest> requests() {
    std::lock_guard lock(mutex);
    return sent;
  }

 private:
  void record(const ForwardedRequest& r) {
    std::lock_guard lock(mutex);
    sent.push_back(r);
  }
};

}  // namespace torvik::library::testing
