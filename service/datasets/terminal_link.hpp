// The terminal link: a signed-in user's one-time pairing code, its exchange for a link token by
// the link expert advisor, the heartbeat that reports the terminal's account, the user's list of
// links and the revocation of all of them, and the resolution of a bearer link token.
//
// Codes and tokens are random base64url texts shown once; the tables keep only their SHA-256 hex
// as the primary key, so a row is found by hashing what the caller presents and no secret is ever
// compared or logged in clear. Rows are never deleted: a used code and a revoked link keep their
// rows, so every refusal stays the same.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/datasets/link_state.hpp"
#include "service/web/http.hpp"

#include <optional>
#include <string>

namespace torvik::service::datasets {

inline constexpr std::size_t kPairCodeBytes = 12;   // 16 characters
inline constexpr std::size_t kLinkTokenBytes = 40;  // 54 characters
inline constexpr std::int64_t kPairingSeconds = 5 * 60;

inline constexpr const char* kPairInvalid = "Pairing code is invalid, expired or already used";
inline constexpr const char* kHeartbeatNoToken = "Link token required";
inline constexpr const char* kHeartbeatUnknown = "Link is revoked or unknown";
inline constexpr const char* kLinkNoToken = "MT5 link token required";
inline constexpr const char* kLinkUnknown = "MT5 link is revoked or unknown";

// The token of an "Authorization: Bearer <token>" header (the scheme word in any case, the token
// trimmed); nothing when the header is missing, of another scheme or holds an empty token.
std::optional<std::string> bearer_token(const web::Request& request);

// An active link as a bearer token resolved it.
struct LinkCaller {
  std::string token_hash;
  std::string owner;
};

// The active link of the request's bearer token, or 401 with `no_token` / `unknown`.
LinkCaller link_from_request(const Config& config, const web::Request& request, const char* no_token = kLinkNoToken,
                             const char* unknown = kLinkUnknown);

// The route bodies; each raises web::HttpError with its refusal.
// Outside production the instructions name the link listener's address, else `own_address`.
json::Json new_pairing(const Config& config, const LinkState& state, const std::string& user,
                       const std::string& own_address);
json::Json pair_terminal(const Config& config, const LinkState& state, const json::Json& body);
json::Json heartbeat(const Config& config, const LinkState& state, const LinkCaller& link, const json::Json& body);
json::Json link_status(const Config& config, const std::string& user);
json::Json revoke_links(const Config& config, const LinkState& state, const std::string& user);

}  // namespace torvik::service::datasets
