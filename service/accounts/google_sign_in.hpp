// Sign-in with a Google account through OpenID Connect. The start route sends the browser to the
// provider with a fresh state, nonce and PKCE verifier, kept for ten minutes in a cookie of its
// own (`tq_oidc`, signed, HttpOnly, SameSite=Lax so it survives the provider's cross-site
// redirect back, path "/api/auth/google/"). The callback checks the returned state against it,
// trades the code, checks the id_token (see id_token.hpp), takes the verified address and opens
// an ordinary cookie session, answering 303 to the account page. It clears the attempt cookie
// whatever the outcome.
//
// Settings, read at each request from the service's environment: GOOGLE_CLIENT_ID and
// GOOGLE_CLIENT_SECRET (without either, both routes answer 503 "Google OAuth is not configured"
// before any contact), GOOGLE_REDIRECT_URI (used whenever present, even empty; default
// API_BASE_URL + "/api/auth/google/callback"), TORVIK_OPENID_DISCOVERY_URL (default Google's;
// https only) and TORVIK_OPENID_TIMEOUT_MS (each wait on the provider).
//
// Linking never hands an account to someone else: when the address's row was never verified, its
// password, pending code and sessions are dropped as it becomes verified, since whoever chose that
// password never proved the address. A verified row keeps its password.
#pragma once

#include "service/accounts/accounts.hpp"
#include "service/accounts/openid_client.hpp"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace torvik::service::accounts {

inline constexpr const char* kOidcCookie = "tq_oidc";
inline constexpr const char* kOidcCookiePath = "/api/auth/google/";
inline constexpr int kOidcAttemptSeconds = 600;
inline constexpr const char* kOidcDiscoverySetting = "TORVIK_OPENID_DISCOVERY_URL";
inline constexpr const char* kOidcTimeoutSetting = "TORVIK_OPENID_TIMEOUT_MS";
inline constexpr const char* kGoogleNotConfigured = "Google OAuth is not configured";
inline constexpr const char* kGoogleStartAgain = "Google sign-in could not be completed; start again";
inline constexpr const char* kGoogleUnavailable = "Google sign-in is unavailable; try again later";
inline constexpr const char* kGoogleUnverified = "Google must confirm a verified email address";

// What the sign-in did to the address's row.
enum class AccountLink {
  Created,    // a new row: verified now, no password
  Confirmed,  // an unverified row became verified and lost its password, code and sessions
  Kept,       // a verified row, left as it was
};
AccountLink link_google_account(const std::filesystem::path& db_path, const std::string& email, const std::string& now);

// Whether an `email_verified` claim says yes: the boolean true or the texts "true" and "True".
bool claims_verified_email(const json::Json& claims);

class GoogleSignIn {
 public:
  GoogleSignIn(const Config& config, const Accounts& accounts, Environment env, std::ostream& log);

  web::Reply start(web::Call& call) const;
  web::Reply callback(web::Call& call) const;

 private:
  web::Response complete(web::Call& call, const ClientCredentials& client) const;
  std::string setting(const char* name) const;
  ProviderOptions provider_options() const;

  const Config& config_;
  const Accounts& accounts_;
  const Environment env_;
  const std::string cookie_key_;  // signs the attempt cookie, apart from every other use of the secret
  std::ostream& log_;
};

void install_google_sign_in(web::App& app, const Accounts& accounts, const Environment& env, std::ostream& log);

}  // namespace torvik::service::accounts
