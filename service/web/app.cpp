/*
 * Takes a request from the outermost layer to its route's handler. handle() nests the layers
 * around dispatch(), which matches the route and passes it to call_route(). That binds the
 * parameters, lets run_route() deal with body, refusal, identity and handler, and turns exceptions
 * into replies. Headers and follow-up tasks gathered in the Call reach the reply only when the
 * route succeeds. Hooks, routes and models must be in place before requests arrive, since no lock
 * here guards them.
 */
#include "service/web/app.hpp"

#include "service/core/text.hpp"
#include "service/web/error_reply.hpp"
#include "service/web/http_error.hpp"
#include "service/web/layers.hpp"

namespace torvik::service::web {

namespace {

Identity not_implemented_identity(Call&) { throw HttpError(501, "Not implemented yet"); }

// Parameters after the first semicolon are ignored, so "Application/JSON; charset=utf-8" passes,
// as does "application/problem+json". Without a semicolon find gives npos and the whole value is
// compared.
bool is_json_media_type(const std::string& value) {
  std::string type = ascii_lower(trim(std::string_view(value).substr(0, value.find(';'))));
  return type == "application/json" || (type.rfind("application/", 0) == 0 && type.size() > 5 &&
                                        type.compare(type.size() - 5, 5, "+json") == 0);
}

[[noreturn]] void too_large() { throw HttpError(413, "Request body too large"); }

// Reads the whole body under the cap (413 from the declared length or while reading).
std::string read_capped(Request& request, std::size_t cap) {
  if (request.content_length && *request.content_length > cap) too_large();
  std::string body;
  bool over = false;
  if (request.read_body && !request.body_read) {
    // The flag marks the body as taken before reading starts; a later call finds it set and
    // returns an empty string.
    request.body_read = true;
    const bool complete = request.read_body([&](const char* data, std::size_t size) {
      // The test comes before the append, so the buffer never grows past the cap, while a body of
      // exactly cap bytes is accepted.
      if (body.size() + size > cap) {
        over = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    // The cap is tested before completeness, so a read stopped by the lambda above answers 413 and
    // not 400.
    if (over) too_large();
    if (!complete) throw HttpError(400, "The request body could not be read");
  }
  return body;
}

}  // namespace

TaskExecutor::TaskExecutor(std::size_t threads) {
  // Workers start here and use the mutex, condition and queue at once, so threads_ must stay the
  // last member declared.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskExecutor::~TaskExecutor() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a worker between testing its condition and going to sleep
    // cannot miss the wake-up.
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskExecutor::submit(std::vector<Task> tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // A list is queued as one item and taken by one worker, which keeps its tasks in order;
    // separate lists may run side by side.
    queue_.push_back(std::move(tasks));
  }
  changed_.notify_one();
}

void TaskExecutor::work() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Leaving only on an empty queue means that stopping still drains what was submitted.
      if (queue_.empty()) return;
      tasks = std::move(queue_.front());
      queue_.pop_front();
    }
    // Tasks run with the mutex released, so a slow one does not hold up submit() or the other
    // workers.
    for (auto& task : tasks) {
      try {
        task();
      } catch (...) {
        // A failing task ends its list only; the reply was sent long ago.
        break;
      }
    }
  }
}

json::Json read_json_body(Request& request, const Model& model, std::size_t cap) {
  const json::Json loc = json::Json::array({"body"});
  if (!is_json_media_type(request.headers.get("Content-Type").value_or(""))) {
    // A declared length over the cap answers 413 even when the media type is wrong too; otherwise
    // the body is refused unread.
    if (request.content_length && *request.content_length > cap) too_large();
    throw ValidationError(json::Json::array(
        {field_error("model_attributes_type", loc, "Input should be a JSON object sent as application/json")}));
  }
  const std::string text = read_capped(request, cap);
  if (text.empty()) throw ValidationError(json::Json::array({field_error("missing", loc, "Field required")}));
  json::Json value;
  try {
    value = json::parse(text);
  } catch (const std::exception&) {
    throw ValidationError(json::Json::array({field_error("json_invalid", loc, "JSON decode error")}));
  }
  json::Json errors = json::Json::array();
  // Validation collects its findings in errors, so one 422 can report several fields. The handler
  // gets the returned value, not the parsed input.
  json::Json out = validate_model(model, value, loc, errors);
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}


App::App(Config config) : config_(std::make_shared<const Config>(std::move(config))) {
  if (!config_->PRODUCTION && !config_->DESKTOP) {
    user_hook_ = [](Call&) { return Identity{kLocalUser}; };
  } else {
    user_hook_ = not_implemented_identity;
  }
  link_token_hook_ = not_implemented_identity;
  layers_.push_back(security_headers(config_->PRODUCTION));
  if (!config_->PRODUCTION) layers_.push_back(local_access(*this));
  layers_.push_back(session_cookie(config_->SESSION_SECRET, config_->SECURE_COOKIE));
  if (!config_->CORS_ALLOWED_ORIGINS.empty()) layers_.push_back(cross_origin(config_->CORS_ALLOWED_ORIGINS));
}

void App::set_identity_hook(Caller rule, IdentityHook hook) {
  switch (rule) {
    case Caller::User: user_hook_ = std::move(hook); return;
    case Caller::LinkToken: link_token_hook_ = std::move(hook); return;
    case Caller::None: break;
  }
  throw std::invalid_argument("a route without a caller rule takes no identity hook");
}

Model& App::model(const std::string& name) {
  // Creates the model on first use. Map nodes do not move, so a returned reference stays valid
  // while further models are added.
  auto& m = models_[name];
  m.name = name;
  return m;
}

Response App::handle(Request& request) const {
  // run(i) calls layer i with a continuation that runs layer i + 1; with three layers, run(3)
  // dispatches. A layer that does not call its continuation answers by itself. Capturing run by
  // reference holds only while handle() is active, so a layer must not keep the continuation.
  std::function<Response(std::size_t, Request&)> run = [&](std::size_t i, Request& r) -> Response {
    if (i == layers_.size()) return dispatch(r);
    return layers_[i](r, [&](Request& inner) { return run(i + 1, inner); });
  };
  try {
    return run(0, request);
  } catch (...) {
    return text_response("Internal Server Error", "text/plain; charset=utf-8", 500);
  }
}

Response App::dispatch(Request& request) const {
  Match m = router_.match(request);
  switch (m.kind) {
    case Match::Found:
      return call_route(*m.route, std::move(m.path_params), request);
    case Match::MethodNotAllowed: {
      Response r = detail_response(405, "Method Not Allowed");
      std::string allow;
      // Joins the methods with commas, as in "GET, POST"; the first gets no separator.
      for (const auto& method : m.allowed) allow += (allow.empty() ? "" : ", ") + method;
      r.headers.add("Allow", allow);
      return r;
    }
    case Match::Redirect:
      return redirect_response(m.location, 307);
    case Match::NotFound:
      break;
  }
  return detail_response(404, "Not Found");
}

Response App::call_route(const Route& route, std::map<std::string, std::string> path_params, Request& request) const {
  Response context;
  std::vector<Task> tasks;
  Call call{request, context, tasks, route, json::Json::object(), json::Json(), std::nullopt};
  Reply reply;
  try {
    call.params = bind_params(route.params, path_params, request.query);
    reply = run_route(route, call);
  } catch (...) {
    // An error reply is returned at once, dropping the headers and tasks collected so far. An
    // exception without a reply is thrown on to handle().
    if (auto r = error_reply(std::current_exception())) return std::move(*r);
    throw;
  }
  // Encoding the reply is outside the error replies: a value that cannot be encoded is the guard's.
  Response out = std::holds_alternative<json::Json>(reply) ? json_response(std::get<json::Json>(reply))
                                                            : std::move(std::get<Response>(reply));
  // Only the header fields of context are carried over; a status or body set on it has no effect.
  for (const auto& [name, value] : context.headers.fields()) out.headers.add(name, value);
  for (auto& t : tasks) out.tasks.push_back(std::move(t));
  return out;
}

Reply App::run_route(const Route& route, Call& call) const {
  Request& request = call.request;
  if (route.body) {
    call.body = read_json_body(request, *route.body, route.body_cap);
  } else if (route.raw_body) {
    // The handler reads the body itself, under the route's own cap.
    if (request.content_length && *request.content_length > route.body_cap) too_large();
    if (request.read_body) {
      // The original reader is copied into the wrapper before the assignment replaces it. The
      // wrapper counts bytes as they pass, which catches a body whose length was not declared.
      // With a cap of 10, chunks of 6 and 5 bytes stop at the second, and the handler's receiver
      // sees only the first.
      request.read_body = [inner = request.read_body, cap = route.body_cap](const auto& receive) {
        std::size_t total = 0;
        bool over = false;
        const bool complete = inner([&](const char* data, std::size_t size) {
          total += size;
          if (total > cap) {
            over = true;
            return false;
          }
          return receive(data, size);
        });
        // Thrown after the inner reader has returned, so the exception does not pass through its
        // callback.
        if (over) too_large();
        return complete;
      };
    }
  }
  // A body that no part of the route takes is left unread: the handler answers at once and the
  // server drops the body after the reply (or closes the connection when it is large).
  if (route.refusal) route.refusal(call);
  // Identity comes after body validation, so a malformed body answers 422 even to a caller the
  // hook would refuse.
  switch (route.caller) {
    case Caller::None: break;
    case Caller::User: call.identity = user_hook_(call); break;
    case Caller::LinkToken: call.identity = link_token_hook_(call); break;
  }
  return route.handler(call);
}

}  // namespace torvik::service::web
