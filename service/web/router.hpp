// Routes and their matching. A route is a method, a path pattern ("/api/runs/{run_id}"), the
// parameters, body model and caller rule its handler takes, and the handler. Matching works on
// the segments of the percent-decoded path: a parameter takes one non-empty segment and types are
// bound only after matching. A path some route matches with another method is 405 (with
// "Allow"); a path that matches only with a trailing "/" added or removed is a 307 to that form;
// HEAD is matched as GET. Paths below a mount prefix go to the mount's handler.
#pragma once

#include "service/web/http.hpp"
#include "service/web/models.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvik::service::web {

enum class Caller { None, User, LinkToken };
enum class ReplyKind { Json, Page, File, Text, Stream, Redirect };

inline constexpr std::size_t kJsonBodyCap = 1 << 20;  // 1 MiB

// The name of a route's handler as the route table spells it ("create_run"). Handlers are set by
// this key only, and a key the table lacks is refused at once, so a misspelt name stops the
// service from loading instead of leaving its route unanswered.
struct HandlerKey {
  explicit constexpr HandlerKey(std::string_view key) : name(key) {}
  std::string_view name;
};

// Who a request acts for, as the caller rule's identity hook found it.
struct Identity {
  std::string email;  // the account ("local" for every request in local mode)
};

struct Call;
// A handler answers a mapping or list (the JSON reply, status 200) or a reply of its own.
using Reply = std::variant<json::Json, Response>;
using Handler = std::function<Reply(Call&)>;

struct Route {
  std::string method;
  std::string path;
  std::string name;                   // the handler's name
  std::vector<Param> params;
  const Model* body = nullptr;        // a JSON body validated by this model
  bool raw_body = false;              // the handler reads the body itself
  std::size_t body_cap = kJsonBodyCap;
  Caller caller = Caller::None;
  ReplyKind reply = ReplyKind::Json;
  std::string media_type;             // of pages, files, texts and streams
  bool asynchronous = false;
  bool in_schema = true;              // listed in /openapi.json
  // A refusal of the deployment mode, checked after binding and before the handler.
  std::function<void(const Call&)> refusal;
  Handler handler;
  bool pending = false;               // not built yet: answers 501 "Not implemented yet"
  std::vector<std::string> segments;  // filled when added
};

// What a handler gets: the request, the reply context (headers and cookies added to its reply),
// the background tasks, its bound parameters and validated body, and the caller's identity (set
// for `User` and `LinkToken` routes before the handler runs, empty for `None` routes).
struct Call {
  Request& request;
  Response& reply;
  std::vector<Task>& tasks;
  const Route& route;
  json::Json params = json::Json::object();
  json::Json body;
  std::optional<Identity> identity;
};

struct Match {
  enum Kind { Found, MethodNotAllowed, Redirect, NotFound } kind = NotFound;
  const Route* route = nullptr;
  std::map<std::string, std::string> path_params;
  std::vector<std::string> allowed;  // for MethodNotAllowed
  std::string location;              // for Redirect (the raw path toggled, query kept)
};

std::vector<std::string> split_path(const std::string& path);

class Router {
 public:
  // Throws std::invalid_argument for a second route of one method on one pattern.
  Route& add(Route route);
  void mount(std::string prefix, std::string name, Handler handler);

  Match match(const Request& request) const;
  // Replaces the handler of the named route(s) and the mount of that name; throws
  // std::invalid_argument naming the key when neither has it.
  void set_handler(HandlerKey key, const Handler& handler);
  // Every route and mount, the mount last, for the load-time handler check.
  std::vector<Route*> all_routes();

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }
  const Route* find(const std::string& method, const std::string& path) const;

 private:
  bool path_matches(const Route& r, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>* params) const;
  bool any_path_match(const std::vector<std::string>& segments) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::map<std::size_t, std::vector<const Route*>> by_length_;
  std::vector<std::unique_ptr<Route>> mounts_;  // path: the prefix
};

}  // namespace torvik::service::web
