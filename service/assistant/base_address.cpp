/*
 * Reads the model server's address from the environment, or takes the default, and accepts it only
 * as an http or https address on the loopback interface. parse_base_address cuts the text into
 * scheme, authority, path, query and fragment, then the authority into user part, host and port,
 * and judges the pieces together at the end. A refusal is an HttpError 503. The setting is read
 * again on each call, so nothing is cached.
 */
#include "service/assistant/base_address.hpp"

#include "service/core/text.hpp"
#include "service/web/http_error.hpp"

#include <cctype>
#include <cstdlib>

namespace torvik::service::assistant {

namespace {

// For text that cannot be taken apart, such as unpaired brackets or a bad port. The other message
// is for text that splits but names something not allowed, a missing scheme included.
constexpr const char* kInvalid = "OLLAMA_HOST is invalid";
constexpr const char* kNotLoopback = "Ollama must be configured on this device's loopback interface";

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

BaseAddress parse_base_address(std::string_view setting) {
  std::string text(trim(setting));
  while (!text.empty() && text.back() == '/') text.pop_back();
  BaseAddress out;
  out.text = text;

  // Split the way a URL splitter does: scheme, then "//" and the authority, path, query, fragment.
  std::string_view rest = text;
  std::string scheme;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0 &&
                                         std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (char c : rest.substr(0, colon)) ok = ok && scheme_char(c);
    if (ok) {
      scheme = ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  std::string_view authority;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query, so a "?" after the "#" belongs to the fragment.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = !fragment.empty();
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = !query.empty();
    rest = rest.substr(0, q);
  }
  const std::string_view path = rest;

  const bool has_open = authority.find('[') != std::string_view::npos;
  const bool has_close = authority.find(']') != std::string_view::npos;
  if (has_open != has_close) throw web::HttpError(503, kInvalid);

  bool has_user = false;
  std::string_view hostport = authority;
  // The host starts after the last "@", so in "localhost@other" it is "other". A user part is
  // refused later whatever the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    has_user = true;
    hostport = authority.substr(at + 1);
  }
  std::string_view host, port_text;
  bool has_port = false;
  // Inside brackets the colons belong to the address: "[::1]:11434" gives host "::1" and port
  // "11434".
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) throw web::HttpError(503, kInvalid);
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (after.starts_with(':')) {
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // Without brackets the first colon ends the host. A bare "::1" therefore leaves the port text
    // ":1", which fails the digit check.
    const auto colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      has_port = true;
    }
  }
  out.scheme = scheme;
  out.host = ascii_lower(host);
  if (has_port && !port_text.empty()) {
    // The length cap keeps the number at 999999 or less, so atoi cannot overflow before the range
    // check.
    if (port_text.size() > 6) throw web::HttpError(503, kInvalid);
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) throw web::HttpError(503, kInvalid);
    }
    out.port = std::atoi(std::string(port_text).c_str());
    if (out.port > 65535) throw web::HttpError(503, kInvalid);
  } else {
    out.port = scheme == "https" ? 443 : 80;
  }

  const bool loopback_host = out.host == "localhost" || out.host == "127.0.0.1" || out.host == "::1";
  const bool known_port = out.port == 80 || out.port == 11434 || out.port == 443;
  if ((scheme != "http" && scheme != "https") || !loopback_host || has_user || (!path.empty() && path != "/") ||
      has_query || has_fragment || !known_port) {
    throw web::HttpError(503, kNotLoopback);
  }
  return out;
}

// The default applies only when the variable is unset. One that is set but empty is parsed as it
// stands and refused for its missing scheme.
BaseAddress current_base_address() {
  const char* value = std::getenv(kOllamaHostSetting);
  return parse_base_address(value ? value : kDefaultOllamaHost);
}

std::string ollama_base_url() { return current_base_address().text; }

}  // namespace torvik::service::assistant
