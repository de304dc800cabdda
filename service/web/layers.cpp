/*
 * Builds the layers that wrap request handling: each factory returns a function that gets the
 * request and a `next` call, and either answers by itself or passes the request on and then edits
 * the reply. Access checks run before `next`, while security headers and the session cookie are
 * written after it, once the handler has finished. Cross-origin handling does both: it answers
 * preflights itself and marks other replies on the way out. Layers that make a reply depend on a
 * request header record that through add_vary, which merges their tokens into one field.
 */
#include "service/web/layers.hpp"

#include "service/core/crypto.hpp"
#include "service/core/text.hpp"
#include "service/web/session.hpp"

#include <algorithm>
#include <chrono>

namespace torvik::service::web {

namespace {

const char* const kStateChanging[] = {"POST", "PUT", "PATCH", "DELETE"};
const char* const kCorsMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
const std::vector<std::string> kCorsMethodList = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
const std::vector<std::string> kCorsHeaders = {"Content-Type", "X-CSRF-Token", "X-MT5-Link-Token"};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool contains_ci(const std::vector<std::string>& list, const std::string& value) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return same_name(x, value); });
}

}  // namespace

// Uses set, so values a handler chose for these names are replaced. Strict transport stays out of
// other modes because browsers remember it, here for 31536000 s = 365 days, and would then refuse
// plain HTTP to the host.
void apply_security_headers(Headers& headers, bool production) {
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("X-Frame-Options", "DENY");
  headers.set("Referrer-Policy", "strict-origin-when-cross-origin");
  headers.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  if (production) headers.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  headers.set("Content-Security-Policy", kContentSecurityPolicy);
}

App::Layer security_headers(bool production) {
  return [production](Request& request, const App::Next& next) {
    Response r = next(request);
    apply_security_headers(r.headers, production);
    return r;
  };
}

bool is_loopback_address(const std::string& a) {
  return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

App::Layer local_access(const App& app) {
  // Holds the app by reference, so the app must outlive the layer. Port, launch cookie and
  // configuration are read anew for each request, not fixed when the layer is built.
  return [&app](Request& request, const App::Next& next) {
    if (!is_loopback_address(request.remote_addr)) return detail_response(403, "Only local connections are accepted");
    const int port = app.bound_port();
    std::string suffix;
    if (port > 0) suffix.append(":").append(std::to_string(port));
    auto host_ok = [&](const std::string& host) {
      for (const std::string name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host.size() < name.size() || !same_name(host.substr(0, name.size()), name)) continue;
        const std::string rest = host.substr(name.size());
        // With a known port the rest must equal it exactly: for port 8000, "localhost:8000"
        // passes, but "localhost" and "localhost:80001" do not. Without one, any port or none
        // passes, yet "localhost.example" still fails because its rest starts with ".".
        if (port > 0 ? rest == suffix : (rest.empty() || rest[0] == ':')) return true;
      }
      return false;
    };
    const auto host = request.headers.get("Host");
    if (!host || !host_ok(*host)) return detail_response(400, "Invalid host header");
    // The desktop service answers its window alone: another page on this machine (a form post, a
    // rebound name, a script) or another program cannot carry the window's launch cookie.
    if (const std::string& launch = app.launch_cookie(); !launch.empty() && app.config().DESKTOP &&
                                                         request.path.rfind("/api/", 0) == 0) {
      const auto sent = request.cookie(kLaunchCookie);
      if (!sent || !digest_equal(*sent, launch)) return detail_response(403, kNotFromWindow);
    }
    // Other methods skip the origin check below, so a handler for GET or HEAD must not change
    // state.
    const bool changes = std::any_of(std::begin(kStateChanging), std::end(kStateChanging),
                                     [&](const char* m) { return request.method == m; });
    if (changes) {
      // A request without an Origin field goes on. One that is sent must match the checked Host
      // over plain http, the public base URL or a configured origin; an opaque "null" matches none
      // of these unless it is configured.
      if (auto origin = request.headers.get("Origin")) {
        const auto& c = app.config();
        const bool own = same_name(*origin, "http://" + *host) || *origin == c.PUBLIC_BASE_URL;
        const bool listed =
            std::find(c.CORS_ALLOWED_ORIGINS.begin(), c.CORS_ALLOWED_ORIGINS.end(), *origin) != c.CORS_ALLOWED_ORIGINS.end();
        if (!own && !listed) return detail_response(403, "Cross-origin request refused");
      }
    }
    return next(request);
  };
}

void add_vary(Headers& headers, const std::string& token) {
  auto current = headers.get("Vary");
  if (!current) {
    headers.add("Vary", token);
    return;
  }
  // Compared without letter case, so adding a token that is already there changes nothing.
  // "Cookie" followed by "Origin" gives "Cookie, Origin".
  if (contains_ci(split_list(*current), token)) return;
  headers.set("Vary", *current + ", " + token);
}

App::Layer session_cookie(std::string secret, bool secure) {
  return [secret = std::move(secret), secure](Request& request, const App::Next& next) {
    const auto cookie = request.cookie(kSessionCookie);
    if (cookie) {
      // A cookie that read_session does not accept leaves the session empty instead of refusing
      // the request. Loading marks the session neither read nor changed, so a handler that ignores
      // it causes no Vary and no Set-Cookie.
      if (auto data = read_session(*cookie, secret, now_seconds())) request.session.load(std::move(*data));
    }
    Response r = next(request);
    if (request.session.was_read()) add_vary(r.headers, "Cookie");
    // Checked once `next` has returned: a change made later, such as by a stream producer, does
    // not reach the cookie. A changed session that is now empty clears the browser's cookie
    // instead of signing an empty mapping.
    if (request.session.changed()) {
      if (!request.session.peek().empty()) {
        r.headers.add("Set-Cookie", session_set_cookie(sign_session(request.session.peek(), secret, now_seconds()), secure));
      } else {
        r.headers.add("Set-Cookie", session_clear_cookie(secure));
      }
    }
    return r;
  };
}

App::Layer cross_origin(std::vector<std::string> origins) {
  return [origins = std::move(origins)](Request& request, const App::Next& next) {
    const auto origin = request.headers.get("Origin");
    const bool allowed = origin && std::find(origins.begin(), origins.end(), *origin) != origins.end();
    const auto wanted_method = request.headers.get("Access-Control-Request-Method");
    // Only OPTIONS with both Origin and Access-Control-Request-Method is a preflight, and it is
    // answered here without `next`. Any other OPTIONS request goes on to the routes.
    if (request.method == "OPTIONS" && origin && wanted_method) {
      std::vector<std::string> failures;
      if (!allowed) failures.push_back("origin");
      if (std::find(kCorsMethodList.begin(), kCorsMethodList.end(), *wanted_method) == kCorsMethodList.end()) {
        failures.push_back("method");
      }
      const auto wanted_headers = split_list(request.headers.get("Access-Control-Request-Headers").value_or(""));
      for (const auto& h : wanted_headers) {
        if (!contains_ci(kCorsHeaders, h)) {
          failures.push_back("headers");
          break;
        }
      }
      Response r;
      if (!failures.empty()) {
        std::string reason = "Disallowed CORS";
        // Names each failed check once: a wrong origin and two unknown headers give "Disallowed
        // CORS origin, headers".
        for (std::size_t i = 0; i < failures.size(); ++i) reason += (i ? ", " : " ") + failures[i];
        r = text_response(reason, "text/plain; charset=utf-8", 400);
      } else {
        r = text_response("OK", "text/plain; charset=utf-8", 200);
        r.headers.add("Access-Control-Allow-Origin", *origin);
        r.headers.add("Access-Control-Allow-Credentials", "true");
        r.headers.add("Access-Control-Allow-Methods", kCorsMethods);
        std::string allow_headers;
        for (const auto& h : wanted_headers.empty() ? kCorsHeaders : wanted_headers) {
          allow_headers += (allow_headers.empty() ? "" : ", ") + h;
        }
        r.headers.add("Access-Control-Allow-Headers", allow_headers);
        r.headers.add("Access-Control-Max-Age", "600");
      }
      add_vary(r.headers, "Origin");
      return r;
    }
    Response r = next(request);
    // `allowed` implies that an origin was sent, so reading it is valid. An origin that is not
    // listed still has its request handled; the reply merely lacks the fields a browser needs to
    // let the page read it.
    if (allowed) {
      r.headers.set("Access-Control-Allow-Origin", *origin);
      r.headers.set("Access-Control-Allow-Credentials", "true");
      add_vary(r.headers, "Origin");
    }
    return r;
  };
}

}  // namespace torvik::service::web
