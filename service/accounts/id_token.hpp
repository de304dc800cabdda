// The checks of an OpenID Connect id_token before any of its claims is used: the compact JWS
// form, the RS256 signature against the provider's key set (the key chosen by the header's kid
// and built from its modulus n and exponent e), then the issuer, the audience and authorised
// party, the expiry and issue times within a leeway, and the nonce of the sign-in attempt.
// Nothing else is accepted: no other algorithm, no "none", no key embedded in the token.
//
//   IdTokenRules rules{.issuers = {metadata.issuer}, .client_id = id, .nonce = attempt.nonce,
//                      .now = unix_seconds_now()};
//   json::Json claims = verified_claims(token_reply["id_token"], key_set, rules);
//
// A failed check throws IdTokenError saying which check failed and with what value (never the
// token itself).
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::service::accounts {

inline constexpr std::int64_t kClockLeewaySeconds = 300;
// The shortest RSA modulus a provider key may have.
inline constexpr int kMinRsaBits = 2048;

struct IdTokenRules {
  std::vector<std::string> issuers;  // the accepted `iss` values
  std::string client_id;             // `aud` must name it; `azp`, when present, must equal it
  std::string nonce;                 // the attempt's nonce
  std::int64_t now = 0;              // seconds since 1970
  std::int64_t leeway = kClockLeewaySeconds;
};

class IdTokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The claims of `token` once every check has passed. `key_set` is the provider's JWK set
// ({"keys": [...]}).
json::Json verified_claims(std::string_view token, const json::Json& key_set, const IdTokenRules& rules);

// Whether the RS256 signature over `signed_part` verifies with the RSA key of base64url modulus
// `n` and exponent `e`. Throws IdTokenError for a key that cannot be built or is too short.
bool rs256_verifies(std::string_view signed_part, std::string_view signature, std::string_view n, std::string_view e);

}  // namespace torvik::service::accounts
