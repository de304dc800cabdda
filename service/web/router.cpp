/*
 * Stores routes and picks the one that answers a request. add splits a pattern into segments and
 * files the route under its segment count; match tries mounts first, then the routes with the
 * request's count in the order they were added, then the path with its trailing slash toggled. Raw
 * pointers in by_length_ and in Match point at routes owned through unique_ptr, so they stay good
 * while the vectors grow. There is no locking, so registration must not overlap matching on
 * another thread.
 */
#include "service/web/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace torvik::service::web {

namespace {

// Needs at least one character between the braces: "{}" is a literal segment, and so is a partial
// form such as "v{id}".
bool is_parameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string toggled(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path + "/";
}

}  // namespace

// The result is never empty, and doubled slashes keep their gap: "/a//b" gives {"a", "", "b"}.
std::vector<std::string> split_path(const std::string& path) {
  // "/a/b" -> {"a", "b"}; "/a/" -> {"a", ""}; "/" -> {""}
  std::vector<std::string> out;
  std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    auto end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

Route& Router::add(Route route) {
  route.segments = split_path(route.path);
  // Compares pattern text, so "/a/{x}" and "/a/{y}" do not clash; for one method, the one added
  // first wins in match.
  if (find(route.method, route.path)) {
    throw std::invalid_argument("a second route " + route.method + " " + route.path);
  }
  routes_.push_back(std::make_unique<Route>(std::move(route)));
  // Reads through routes_.back() because route has just been moved from.
  by_length_[routes_.back()->segments.size()].push_back(routes_.back().get());
  return *routes_.back();
}

void Router::mount(std::string prefix, std::string name, Handler handler) {
  auto route = std::make_unique<Route>();
  route->method = std::string(1, '*');  // any method
  route->path = std::move(prefix);
  route->name = std::move(name);
  route->handler = std::move(handler);
  mounts_.push_back(std::move(route));
}

const Route* Router::find(const std::string& method, const std::string& path) const {
  for (const auto& r : routes_) {
    if (r->method == method && r->path == path) return r.get();
  }
  return nullptr;
}

void Router::set_handler(HandlerKey key, const Handler& handler) {
  std::size_t n = 0;
  for (Route* r : all_routes()) {
    if (r->name == key.name) {
      r->handler = handler;
      r->pending = false;
      ++n;
    }
  }
  if (n == 0) throw std::invalid_argument("no route has the handler name \"" + std::string(key.name) + "\"");
}

std::vector<Route*> Router::all_routes() {
  std::vector<Route*> out;
  for (auto& r : routes_) out.push_back(r.get());
  for (auto& m : mounts_) out.push_back(m.get());
  return out;
}

// Both segment lists must be equally long, which callers ensure by taking routes from the
// by_length_ bucket. A false result may leave params partly filled.
bool Router::path_matches(const Route& r, const std::vector<std::string>& segments,
                          std::map<std::string, std::string>* params) const {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& pattern = r.segments[i];
    if (is_parameter(pattern)) {
      if (segments[i].empty()) return false;
      if (params) (*params)[pattern.substr(1, pattern.size() - 2)] = segments[i];
    } else if (pattern != segments[i]) {
      return false;
    }
  }
  return true;
}

bool Router::any_path_match(const std::vector<std::string>& segments) const {
  auto it = by_length_.find(segments.size());
  if (it == by_length_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Route* r) { return path_matches(*r, segments, nullptr); });
}

Match Router::match(const Request& request) const {
  Match m;
  // "/static" takes "/static" and "/static/a.css" but not "/statics", since the character after
  // the prefix must be a slash.
  for (const auto& mount : mounts_) {
    const auto& p = mount->path;
    if (request.path == p || (request.path.size() > p.size() && request.path.compare(0, p.size(), p) == 0 &&
                              request.path[p.size()] == '/')) {
      m.kind = Match::Found;
      m.route = mount.get();
      return m;
    }
  }
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  const auto segments = split_path(request.path);
  if (auto it = by_length_.find(segments.size()); it != by_length_.end()) {
    for (const Route* r : it->second) {
      std::map<std::string, std::string> params;
      if (!path_matches(*r, segments, &params)) continue;
      if (r->method == method) {
        m.kind = Match::Found;
        m.route = r;
        m.path_params = std::move(params);
        return m;
      }
      // Keeps looking, since a later route on the same path may have the wanted method.
      m.allowed.push_back(r->method);
    }
  }
  if (!m.allowed.empty()) {
    m.kind = Match::MethodNotAllowed;
    std::sort(m.allowed.begin(), m.allowed.end());
    m.allowed.erase(std::unique(m.allowed.begin(), m.allowed.end()), m.allowed.end());
    if (std::find(m.allowed.begin(), m.allowed.end(), "GET") != m.allowed.end()) m.allowed.push_back("HEAD");
    return m;
  }
  // "/api/runs/" fails "/api/runs/{run_id}" because its last segment is empty, then matches
  // "/api/runs" here. The method plays no part.
  if (request.path != "/" && any_path_match(split_path(toggled(request.path)))) {
    m.kind = Match::Redirect;
    // The undecoded path keeps its percent escapes in the location.
    m.location = toggled(request.raw_path.empty() ? request.path : request.raw_path);
    if (!request.query_string.empty()) m.location += "?" + request.query_string;
    return m;
  }
  return m;
}

}  // namespace torvik::service::web
