// The layers between the guard and the routing (see app.hpp for their order).
#pragma once

#include "service/web/app.hpp"

#include <string>
#include <vector>

namespace torvik::service::web {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";

// Assigns the fixed browser security headers, each replacing every earlier value of its name:
// four always, the content security policy in every mode, strict transport in production.
void apply_security_headers(Headers& headers, bool production);
App::Layer security_headers(bool production);

// Outside production: only loopback peers (403), a Host naming the bound loopback address (400),
// and state-changing methods only from the service's own origin or a configured one (403).
App::Layer local_access(const App& app);

App::Layer session_cookie(std::string secret, bool secure);

App::Layer cross_origin(std::vector<std::string> origins);

// Adds a token to the single "Vary" header.
void add_vary(Headers& headers, const std::string& token);

bool is_loopback_address(const std::string& address);

}  // namespace torvik::service::web
