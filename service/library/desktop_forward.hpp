// The desktop forwarding of every library and export route: in desktop mode a route checks the
// id of its path, shapes the account service's request (path, method, the body members in the
// request model's field order) and answers that service's reply, keeping nothing locally.
//
// The session requests themselves belong to the desktop accounts: install_desktop_link
// (desktop_link.hpp) fills the DesktopLink with the desktop session's requests (its cookies, CSRF
// header, address rule, time-out and failure texts). A service loaded without it answers 503 with
// the unreachable text on every forwarded route.
#pragma once

#include "engine/json/json.hpp"
#include "service/accounts/account_link.hpp"
#include "service/web/http.hpp"
#include "service/web/router.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::library {

inline constexpr const char* kAccountServiceUnreachable = service::accounts::kAccountServiceUnreachable;
inline constexpr const char* kAccountVerificationFailed = service::accounts::kAccountVerificationFailed;
// The most body bytes a relayed download passes on.
inline constexpr std::size_t kRelayedDownloadBytes = 4u << 20;

// One request for the account service.
struct ForwardedRequest {
  std::string path;
  std::string method;
  std::optional<json::Json> body;  // sent as JSON when present
};

// The account service's reply to a download, as the raw session request received it.
struct RawReply {
  int status = 0;
  std::string content_type;
  std::string content_disposition;
  std::string body;
};

struct DesktopLink {
  // The session's JSON request: answers the parsed reply or raises the HttpError of its failure.
  std::function<json::Json(service::web::Request&, const ForwardedRequest&)> session_request;
  // Its raw sibling for the downloads: answers the reply as received (any status) or raises.
  std::function<RawReply(service::web::Request&, const ForwardedRequest&)> raw_session_request;
};

// The subsystem's state record: the link install_desktop_link fills while the service loads,
// after install_library and install_accounts.
struct LibraryState {
  DesktopLink link;
};

// True when TORVIK_DESKTOP is "1", read anew at every call.
bool desktop_mode();

// Forwards the call of the route it came in on (by handler name). `body` replaces the body the
// request model gave (the archive adds its snapshot). A route with an id in its path answers its
// own 404 for an id that is not 32 hexadecimal digits, and nothing is sent. Throws
// std::logic_error for a route that is not forwarded.
service::web::Reply forward_to_account_service(const DesktopLink& link, service::web::Call& call,
                                               std::optional<json::Json> body = std::nullopt);

// What the route answers for a relayed download: an error status with the body's `detail` (else
// "Account verification failed"); a success as text/plain or application/json only, at most
// kRelayedDownloadBytes, with the attachment header rebuilt from the file name it carried.
// Anything else is the unreachable 503.
service::web::Response relayed_download(const RawReply& reply);

}  // namespace torvik::library
