// The one outbound HTTPS client of the service (over libcurl): every request the program sends to
// an outside host goes through `https_fetch`. Certificate and host verification are always on;
// the setting TORVIK_CA_FILE names a CA bundle to trust in place of the system's (how tests trust
// their loopback server). Redirects are followed by hand, only to https addresses and at most
// kMaxRedirects times. Per call: connect and read time-outs, a byte cap checked before each piece
// is handed on, the body streamed to a sink as it arrives, and a stop flag that aborts the
// transfer within about a second.
//
//   HttpsRequest request{.url = "https://host/file.csv", .max_bytes = 60 << 20, .stop = &stopping};
//   HttpsResponse reply = https_fetch(request, [&](std::string_view piece) { out.write(piece); });
//
// A failure throws HttpsError: kind Status for an error status of the reply (its text and the
// first bytes of its body kept), every other kind for a transfer that did not complete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::service {

inline constexpr const char* kCaFileSetting = "TORVIK_CA_FILE";
inline constexpr int kMaxRedirects = 5;
// The most bytes of an error reply's body kept in HttpsError::body().
inline constexpr std::size_t kErrorBodyBytes = 64 * 1024;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpsRequest {
  std::string method = "GET";
  std::string url = {};
  HeaderFields headers = {};
  std::string body = {};  // sent when not empty (or when the method is POST, PUT or PATCH)
  std::chrono::milliseconds connect_timeout{30'000};
  // The longest wait for the next bytes of the reply.
  std::chrono::milliseconds read_timeout{30'000};
  // The most body bytes accepted; a reply that passes it fails before the piece that passes it
  // is handed on.
  std::optional<std::uint64_t> max_bytes = std::nullopt;
  int max_redirects = kMaxRedirects;
  // When it turns true the transfer is aborted (kind Stopped).
  const std::atomic<bool>* stop = nullptr;
};

struct HttpsResponse {
  int status = 0;
  std::string url = {};  // the address that answered, after redirects
  HeaderFields headers = {};
  std::string body = {};  // empty when a sink took the body
  std::uint64_t received = 0;  // body bytes received

  // The first value of a header, names compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpsError : public std::runtime_error {
 public:
  enum class Kind {
    Status,     // the reply's status was 400 or above
    Transfer,   // connection, TLS, time-out, a reply cut short, a refused address
    TooLarge,   // the body passed max_bytes
    Redirect,   // a redirect away from https, too many redirects, or one without a usable address
    Stopped,    // the stop flag was raised
    Sink,       // the sink threw (message: its text)
  };
  HttpsError(Kind kind, std::string message, int status = 0, std::string body = {})
      : std::runtime_error(std::move(message)), kind_(kind), status_(status), body_(std::move(body)) {}
  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }  // Status only
  const std::string& body() const noexcept { return body_; }  // Status only, at most kErrorBodyBytes

 private:
  Kind kind_;
  int status_;
  std::string body_;
};

// Called once with the final reply's status and headers before its first body piece (also for an
// empty body). Throwing aborts the transfer (kind Sink).
using ResponseHook = std::function<void(const HttpsResponse&)>;
// Receives the body piece by piece; throwing aborts the transfer (kind Sink).
using BodySink = std::function<void(std::string_view piece)>;

// Sends the request and answers the final reply. Without a sink the body is collected into
// HttpsResponse::body. Throws HttpsError; std::invalid_argument for an address that is not https.
HttpsResponse https_fetch(const HttpsRequest& request, const BodySink& sink = {}, const ResponseHook& on_response = {});

// True when the text is an absolute https address ("https://" in any letter case and a host).
bool is_https_url(std::string_view url);

}  // namespace torvik::service
