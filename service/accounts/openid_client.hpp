// The OpenID Connect client of the Google sign-in, on the service's one HTTPS client: the
// provider's discovery document, the authorisation address (state, nonce and a PKCE S256
// challenge), the code exchange with the client secret in the form body, the key set and the
// user-information endpoint. Every address must be https and every reply is read with
// verification on, no redirect followed, a byte cap and the time-outs of ProviderOptions.
//
//   ProviderMetadata provider = discover(options);
//   redirect to authorization_url(provider, {...});
//   ... later, on the way back:
//   TokenReply token = exchange_code(provider, options, client, code, redirect_uri, verifier);
//
// Failures come in two kinds: ProviderUnavailable when the provider cannot be reached or answers
// something that is not a valid reply (the user can only try later), SignInRefused when the
// provider refused the attempt (the user must start again).
#pragma once

#include "engine/json/json.hpp"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvik::service::accounts {

inline constexpr const char* kGoogleDiscoveryUrl = "https://accounts.google.com/.well-known/openid-configuration";
inline constexpr const char* kGoogleIssuer = "https://accounts.google.com";
// Google's id_tokens may name their issuer without the scheme.
inline constexpr const char* kGoogleBareIssuer = "accounts.google.com";
inline constexpr const char* kOpenIdScope = "openid email profile";
inline constexpr std::size_t kProviderReplyCap = 1 << 20;  // 1 MiB
inline constexpr std::chrono::milliseconds kProviderTimeout{10'000};

class ProviderUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class SignInRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProviderOptions {
  std::string discovery_url = kGoogleDiscoveryUrl;
  std::chrono::milliseconds timeout = kProviderTimeout;  // to connect, and for each wait for data
};

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::string userinfo_endpoint;  // empty when the provider has none
};

struct ClientCredentials {
  std::string id;
  std::string secret;
};

struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string code_verifier;
};

struct TokenReply {
  std::string id_token;
  std::string access_token;
};

// Reads and checks the discovery document: its issuer must be the https address the document is
// published under, and the endpoints this client uses must be https addresses.
ProviderMetadata discover(const ProviderOptions& options);

// The PKCE S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkce_challenge(std::string_view verifier);

// The authorisation endpoint with the code-flow query (scope kOpenIdScope).
std::string authorization_url(const ProviderMetadata& provider, const AuthorizationRequest& request);

// Trades the code for the tokens. A 4xx reply is SignInRefused (a used, expired or foreign code
// or verifier); a reply without an id_token is ProviderUnavailable.
TokenReply exchange_code(const ProviderMetadata& provider, const ProviderOptions& options, const ClientCredentials& client,
                         const std::string& code, const std::string& redirect_uri, const std::string& code_verifier);

// The provider's key set ({"keys": [...]}).
json::Json key_set(const ProviderMetadata& provider, const ProviderOptions& options);

// The claims of the user-information endpoint for the access token.
json::Json user_information(const ProviderMetadata& provider, const ProviderOptions& options,
                            const std::string& access_token);

// "application/x-www-form-urlencoded" escaping of one name or value.
std::string form_escape(std::string_view text);

}  // namespace torvik::service::accounts
