// The application object: the frozen configuration, the process-wide state, the route table and
// the layers every request passes, outermost first:
//   last-resort guard (500 "Internal Server Error", plain, no other header)
//   security_headers         (security_headers.hpp)
//   local access             (outside production: loopback peers, Host and Origin checks, and in
//                            the desktop the window's launch cookie on /api/)
//   signed session cookie    (session.hpp)
//   cross-origin rules       (only when CORS_ALLOWED_ORIGINS is not empty)
//   routing (404, 405, 307), then per route: parameters and body model, the mode's refusal, the
//   caller rule's identity hook, the handler; what any of them raises becomes its reply in
//   error_reply.hpp, or goes on to the guard
#pragma once

#include "service/core/config.hpp"
#include "service/web/http.hpp"
#include "service/web/router.hpp"
#include "service/web/state.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace torvik::service::web {

inline constexpr const char* kAppTitle = "TORVIK Quarn";
// The one identity of local mode (neither desktop nor production).
inline constexpr const char* kLocalUser = "local";
// The cookie the desktop window carries on every request, and the refusal of a request without it.
inline constexpr const char* kLaunchCookie = "torvik_launch";
inline constexpr const char* kNotFromWindow = "This request did not come from the TORVIK Quarn window";

// Finds who a request of a `User` or `LinkToken` route acts for, or refuses it by raising its
// HttpError (401, 403, ...). Runs after the route's models and refusal, before its handler.
using IdentityHook = std::function<Identity(Call&)>;

// Runs each submitted task list after its reply, the tasks of one list in order, on threads of
// its own (never a request thread).
class TaskExecutor {
 public:
  explicit TaskExecutor(std::size_t threads);
  ~TaskExecutor();  // runs what is queued, then joins
  void submit(std::vector<Task> tasks);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<Task>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class App {
 public:
  using Next = std::function<Response(Request&)>;
  using Layer = std::function<Response(Request&, const Next&)>;

  explicit App(Config config);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& config() const { return *config_; }
  // The subsystems' state records, added while the service loads.
  SubsystemStates& states() { return states_; }
  const SubsystemStates& states() const { return states_; }
  // The hook of a caller rule (User, LinkToken), set by the subsystem that knows the callers.
  // Until then: `User` is kLocalUser in local mode and 501 elsewhere, `LinkToken` 501.
  void set_identity_hook(Caller rule, IdentityHook hook);
  Router& router() { return router_; }
  const Router& router() const { return router_; }
  // The request models by name; their owners add fields while the service loads.
  Model& model(const std::string& name);
  const std::map<std::string, Model>& models() const { return models_; }
  TaskExecutor& tasks() { return tasks_; }

  // The listening port, for the Host and Origin checks (0: any loopback port).
  void set_bound_port(int port) { bound_port_ = port; }
  int bound_port() const { return bound_port_; }

  // The desktop window's launch cookie (kLaunchCookie), set once before serving by the desktop
  // shell and never written to the environment: in desktop mode an "/api/" request without it is
  // refused. Empty (plain `serve`): no such check.
  void set_launch_cookie(std::string value) { launch_cookie_ = std::move(value); }
  const std::string& launch_cookie() const { return launch_cookie_; }

  // One request through every layer. Never throws.
  Response handle(Request& request) const;
  // The reply of the routing alone (error replies included); throws what error_reply leaves.
  Response dispatch(Request& request) const;

 private:
  Response call_route(const Route& route, std::map<std::string, std::string> path_params, Request& request) const;
  Reply run_route(const Route& route, Call& call) const;

  std::shared_ptr<const Config> config_;
  SubsystemStates states_;
  IdentityHook user_hook_, link_token_hook_;
  Router router_;
  std::map<std::string, Model> models_;
  std::vector<Layer> layers_;  // outermost first, inside the guard
  TaskExecutor tasks_{16};
  std::atomic<int> bound_port_{0};
  std::string launch_cookie_;
};

// Reads a JSON body under the route's cap and validates it against `model` (413, 422).
json::Json read_json_body(Request& request, const Model& model, std::size_t cap);

}  // namespace torvik::service::web
