#include "service/web/app.hpp"

#include "service/core/http_error.hpp"
#include "service/core/text.hpp"
#include "service/web/layers.hpp"

namespace torvik::service::web {

namespace {

bool allows_body(int status) { return status >= 200 && status != 204 && status != 205 && status != 304; }

Response error_reply(const HttpError& e) {
  Response r = allows_body(e.status()) ? detail_response(e.status(), e.detail()) : Response{};
  r.status = e.status();
  for (const auto& [name, value] : e.headers()) r.headers.add(name, value);
  return r;
}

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
    request.body_read = true;
    const bool complete = request.read_body([&](const char* data, std::size_t size) {
      if (body.size() + size > cap) {
        over = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (over) too_large();
    if (!complete) throw HttpError(400, "The request body could not be read");
  }
  return body;
}

}  // namespace

TaskExecutor::TaskExecutor(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskExecutor::~TaskExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskExecutor::submit(std::vector<Task> tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard lock(mutex_);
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
      if (queue_.empty()) return;
      tasks = std::move(queue_.front());
      queue_.pop_front();
    }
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
  json::Json out = validate_model(model, value, loc, errors);
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

bool drain_body(Request& request, std::size_t cap) {
  if (request.body_read || !request.read_body) return true;
  if (request.content_length && *request.content_length > cap) return false;
  try {
    read_capped(request, cap);
    return true;
  } catch (const HttpError&) {
    return false;
  }
}

App::App(Config config) : config_(std::make_shared<const Config>(std::move(config))) {
  state_.SAMPLE_DATASET_URL = config_->SAMPLE_DATASET_URL;
  state_.SAMPLE_DATASET_SHA256 = config_->SAMPLE_DATASET_SHA256;
  layers_.push_back(security_headers(config_->PRODUCTION));
  if (!config_->PRODUCTION) layers_.push_back(local_access(*this));
  layers_.push_back(session_cookie(config_->SESSION_SECRET, config_->SECURE_COOKIE));
  if (!config_->CORS_ALLOWED_ORIGINS.empty()) layers_.push_back(cross_origin(config_->CORS_ALLOWED_ORIGINS));
}

Model& App::model(const std::string& name) {
  auto& m = models_[name];
  m.name = name;
  return m;
}

Response App::handle(Request& request) const {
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
  try {
    Match m = router_.match(request);
    switch (m.kind) {
      case Match::Found:
        return call_route(*m.route, std::move(m.path_params), request);
      case Match::MethodNotAllowed: {
        Response r = detail_response(405, "Method Not Allowed");
        std::string allow;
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
  } catch (const HttpError& e) {
    return error_reply(e);
  } catch (const ValidationError& e) {
    json::Json body = json::Json::object();
    body["detail"] = e.errors();
    return json_response(body, 422);
  }
}

Response App::call_route(const Route& route, std::map<std::string, std::string> path_params, Request& request) const {
  Response context;
  std::vector<Task> tasks;
  Call call{request, context, tasks, route, bind_params(route.params, path_params, request.query), json::Json()};
  if (route.body) {
    call.body = read_json_body(request, *route.body, route.body_cap);
  } else if (route.raw_body) {
    // The handler reads the body itself, under the route's own cap.
    if (request.content_length && *request.content_length > route.body_cap) too_large();
    if (request.read_body) {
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
        if (over) too_large();
        return complete;
      };
    }
  }
  // A body that no part of the route takes is left unread: the handler answers at once and the
  // server drops the body after the reply (or closes the connection when it is large).
  if (route.refusal) route.refusal(call);
  Reply reply = route.handler(call);
  Response out = std::holds_alternative<json::Json>(reply) ? json_response(std::get<json::Json>(reply))
                                                            : std::move(std::get<Response>(reply));
  for (const auto& [name, value] : context.headers.fields()) out.headers.add(name, value);
  for (auto& t : tasks) out.tasks.push_back(std::move(t));
  return out;
}

}  // namespace torvik::service::web
