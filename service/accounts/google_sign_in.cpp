/*
 * Signs users in with Google by the OpenID Connect code flow. start discovers the provider, draws
 * state, nonce and verifier, puts them in a signed short-lived cookie and redirects the browser to
 * the provider. callback lets complete check that cookie against the returned state, exchange the
 * code, verify the ID token and link the address to a local user, then clears the cookie. The
 * attempt lives in the browser's cookie and not in the server's memory, so start and callback
 * share only the settings and the signing key.
 */
#include "service/accounts/google_sign_in.hpp"

#include "service/accounts/id_token.hpp"
#include "service/core/crypto.hpp"
#include "service/core/database.hpp"
#include "service/core/log.hpp"
#include "service/web/http_error.hpp"
#include "service/web/session.hpp"

#include <charconv>
#include <chrono>

namespace torvik::service::accounts {

namespace {

constexpr std::size_t kStateBytes = 32;
constexpr std::size_t kNonceBytes = 32;
constexpr std::size_t kVerifierBytes = 48;  // 64 characters, inside PKCE's 43 to 128

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// With max_age 0 this builds the deletion of the cookie. Name and path must match those it was set
// with, or the browser would keep the old one. SameSite=Lax still lets the cookie travel on the
// provider's top-level redirect back, which Strict would withhold.
std::string attempt_cookie(const std::string& value, int max_age, bool secure) {
  std::string out = std::string(kOidcCookie) + "=" + value + "; HttpOnly; Max-Age=" + std::to_string(max_age) +
                    "; Path=" + kOidcCookiePath + "; SameSite=Lax";
  if (max_age == 0) out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  if (secure) out += "; Secure";
  return out;
}

std::string text_member(const json::Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The attempt of the request's cookie, or nothing when it is absent, forged or over its time.
std::optional<json::Json> attempt_of(const web::Request& request, const std::string& key, std::int64_t now) {
  const auto value = request.cookie(kOidcCookie);
  if (!value || value->empty()) return std::nullopt;
  auto attempt = web::read_session(*value, key, now);
  // The deadline is stored inside the signed value, so it holds even if a client ignores Max-Age.
  // An attempt whose deadline equals now is still accepted.
  if (!attempt || !(*attempt)["expires"].is_number_integer() || (*attempt)["expires"].get<std::int64_t>() < now) {
    return std::nullopt;
  }
  // An empty state, nonce or verifier is refused here, so the later comparisons have a real value
  // to work with.
  for (const char* name : {"state", "nonce", "verifier"}) {
    if (text_member(*attempt, name).empty()) return std::nullopt;
  }
  if (!(*attempt)["redirect_uri"].is_string()) return std::nullopt;
  return attempt;
}

}  // namespace

// Accepts the boolean true and the texts "true" and "True". A missing claim, a number such as 1 or
// any other text counts as unverified.
bool claims_verified_email(const json::Json& claims) {
  const auto it = claims.find("email_verified");
  if (it == claims.end()) return false;
  if (const auto* yes = it->get_ptr<const bool*>()) return *yes;
  const auto* text = it->get_ptr<const std::string*>();
  return text && (*text == "true" || *text == "True");
}

// Reads the user row and changes it inside one db_immediate call. No row gives Created, a row
// already verified gives Kept with its password untouched, and a row with a NULL or empty
// verified_at gives Confirmed after its old credentials are removed.
AccountLink link_google_account(const std::filesystem::path& db_path, const std::string& email, const std::string& now) {
  return db_immediate(db_path, [&](DatabaseConnection& c) {
    const auto rows = c.execute("SELECT verified_at FROM users WHERE email=?", {email});
    const bool verified = !rows.empty() && !rows[0].is_null("verified_at") && !rows[0].text("verified_at").empty();
    if (!rows.empty() && !verified) {
      // Whoever set this row's password never proved the address: the password, the code mailed
      // for it and any session go, and the address's owner now holds the account alone.
      c.execute("UPDATE users SET password_hash=NULL, verified_at=? WHERE email=?", {now, email});
      c.execute("DELETE FROM verifications WHERE email=?", {email});
      c.execute("DELETE FROM sessions WHERE email=?", {email});
      return AccountLink::Confirmed;
    }
    // Reached only for a missing or an already verified row, so the conflict branch leaves an
    // existing verified_at as it is.
    c.execute(
        "INSERT INTO users(email,verified_at,created_at) VALUES(?,?,?) "
        "ON CONFLICT(email) DO UPDATE SET verified_at=COALESCE(users.verified_at,excluded.verified_at)",
        {email, now, now});
    // rows was read before the insert, so it still tells whether the account existed.
    return rows.empty() ? AccountLink::Created : AccountLink::Kept;
  });
}

// The signing key is derived from SESSION_SECRET under a label of its own, so values signed with
// the secret itself or with a key from another label do not pass as attempt cookies. Changing the
// label invalidates attempts under way.
GoogleSignIn::GoogleSignIn(const Config& config, const Accounts& accounts, Environment env, std::ostream& log)
    : config_(config),
      accounts_(accounts),
      env_(std::move(env)),
      cookie_key_(hkdf_sha256(config.SESSION_SECRET, "openid sign-in attempt cookie", 32)),
      log_(log) {}

std::string GoogleSignIn::setting(const char* name) const {
  const auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

ProviderOptions GoogleSignIn::provider_options() const {
  ProviderOptions options;
  if (const std::string url = setting(kOidcDiscoverySetting); !url.empty()) options.discovery_url = url;
  const std::string timeout = setting(kOidcTimeoutSetting);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), ms);
  // The whole text must be a positive number: "1500" sets 1500 ms, while "1500ms", "0", "-5" and
  // an overflowing number leave the default timeout.
  if (!timeout.empty() && ec == std::errc() && end == timeout.data() + timeout.size() && ms > 0) {
    options.timeout = std::chrono::milliseconds(ms);
  }
  return options;
}

// Missing client settings and a failed discovery both end in a 503 before any attempt cookie is
// issued.
web::Reply GoogleSignIn::start(web::Call&) const {
  const ClientCredentials client{setting("GOOGLE_CLIENT_ID"), setting("GOOGLE_CLIENT_SECRET")};
  if (client.id.empty() || client.secret.empty()) throw web::HttpError(503, kGoogleNotConfigured);
  const auto redirect = env_.find("GOOGLE_REDIRECT_URI");
  const std::string redirect_uri =
      redirect != env_.end() ? redirect->second : config_.API_BASE_URL + "/api/auth/google/callback";

  ProviderMetadata provider;
  try {
    provider = discover(provider_options());
  } catch (const ProviderUnavailable& e) {
    log_line(log_, std::string("Google sign-in unavailable: ") + e.what());
    throw web::HttpError(503, kGoogleUnavailable);
  }
  const AuthorizationRequest request{client.id, redirect_uri, random_token(kStateBytes), random_token(kNonceBytes),
                                     random_token(kVerifierBytes)};
  const std::int64_t now = unix_now();
  // redirect_uri is kept with the attempt because the code exchange must name the same one as the
  // authorization request, even if the setting changes in between.
  const json::Json attempt{{"state", request.state},
                           {"nonce", request.nonce},
                           {"verifier", request.code_verifier},
                           {"redirect_uri", redirect_uri},
                           {"expires", now + kOidcAttemptSeconds}};
  web::Response reply = web::redirect_response(authorization_url(provider, request), 302);
  reply.headers.add("Set-Cookie", attempt_cookie(web::sign_session(attempt, cookie_key_, now), kOidcAttemptSeconds,
                                                 config_.SECURE_COOKIE));
  reply.headers.add("Cache-Control", "no-store");
  return reply;
}

// Turns an HttpError from complete into a response, because the cookie deletion below has to go
// out on refusals as well as on success. Missing client settings throw before that, so they leave
// the cookie in place.
web::Reply GoogleSignIn::callback(web::Call& call) const {
  const ClientCredentials client{setting("GOOGLE_CLIENT_ID"), setting("GOOGLE_CLIENT_SECRET")};
  if (client.id.empty() || client.secret.empty()) throw web::HttpError(503, kGoogleNotConfigured);
  web::Response reply;
  try {
    reply = complete(call, client);
  } catch (const web::HttpError& e) {
    reply = web::detail_response(e.status(), e.detail());
  }
  // The attempt is over, whichever way it went: its state cannot be used again.
  reply.headers.add("Set-Cookie", attempt_cookie("", 0, config_.SECURE_COOKIE));
  reply.headers.add("Cache-Control", "no-store");
  return reply;
}

web::Response GoogleSignIn::complete(web::Call& call, const ClientCredentials& client) const {
  const web::Request& request = call.request;
  const std::int64_t now = unix_now();
  // Both helpers log the precise reason and return an error with a general message for the caller
  // to throw. refused (400) means this attempt is void; unavailable (503) means the provider could
  // not be used.
  const auto refused = [&](const std::string& why) {
    log_line(log_, "Google sign-in refused: " + why);
    return web::HttpError(400, kGoogleStartAgain);
  };
  const auto unavailable = [&](const std::string& why) {
    log_line(log_, "Google sign-in unavailable: " + why);
    return web::HttpError(503, kGoogleUnavailable);
  };

  const auto attempt = attempt_of(request, cookie_key_, now);
  if (!attempt) throw refused("no attempt cookie, or one that is forged or over its ten minutes");
  const std::string state = request.query_value("state").value_or("");
  // Ties the callback to the browser that began the attempt. It comes before error and code are
  // read, so a callback without the right state gets no further.
  if (state.empty() || !same_secret(state, text_member(*attempt, "state"))) {
    throw refused("the returned state is not the attempt's");
  }
  if (const auto error = request.query_value("error")) throw refused("the provider answered \"" + *error + "\"");
  const std::string code = request.query_value("code").value_or("");
  if (code.empty()) throw refused("the provider returned no code");

  json::Json claims;
  try {
    const ProviderOptions options = provider_options();
    const ProviderMetadata provider = discover(options);
    const TokenReply token = exchange_code(provider, options, client, code, text_member(*attempt, "redirect_uri"),
                                           text_member(*attempt, "verifier"));
    std::vector<std::string> issuers{provider.issuer};
    // Google's ID tokens may name the issuer with or without the scheme, so the second form is
    // accepted, but only when discovery reported Google's own issuer.
    if (provider.issuer == kGoogleIssuer) issuers.emplace_back(kGoogleBareIssuer);
    // The nonce ties the token to this attempt, and client.id ties it to this application.
    const IdTokenRules rules{issuers, client.id, text_member(*attempt, "nonce"), now};
    claims = verified_claims(token.id_token, key_set(provider, options), rules);
    if (!claims.contains("email")) {
      // A token without the address: the user-information endpoint has it, for the same subject.
      json::Json info = user_information(provider, options, token.access_token);
      // The user information arrives apart from the signed token, so its subject must match before
      // its address is used.
      if (text_member(info, "sub") != text_member(claims, "sub")) {
        throw SignInRefused("the user information is for subject \"" + text_member(info, "sub") + "\", not the token's");
      }
      // Replaces all the claims, so email_verified below comes from the same source as the
      // address.
      claims = std::move(info);
    }
  } catch (const IdTokenError& e) {
    throw refused(e.what());
  } catch (const SignInRefused& e) {
    throw refused(e.what());
  } catch (const ProviderUnavailable& e) {
    throw unavailable(e.what());
  }

  const std::string email = normalise_email(text_member(claims, "email"));
  // An address that is missing, unverified or badly shaped ends in a 403 before the database is
  // touched.
  if (email.empty() || !claims_verified_email(claims) || !valid_address_shape(email)) {
    throw web::HttpError(403, kGoogleUnverified);
  }
  const AccountLink link = link_google_account(config_.DB_PATH, email, iso_now());
  if (link == AccountLink::Confirmed) {
    log_line(log_, "Google sign-in verified an unconfirmed account; its password and sessions were removed");
  }
  web::Response reply = web::redirect_response(config_.PUBLIC_BASE_URL + "/account/", 303);
  // Follows link_google_account, which deletes the sessions of an unconfirmed account; created
  // earlier, this session would be deleted with them.
  accounts_.create_session(email, reply);
  return reply;
}

// The object lives in the app's states and both handlers hold a reference to it, so it must stay
// there as long as the router can call them.
void install_google_sign_in(web::App& app, const Accounts& accounts, const Environment& env, std::ostream& log) {
  auto& sign_in = app.states().emplace<GoogleSignIn>(app.config(), accounts, env, log);
  app.router().set_handler(web::HandlerKey("google_start"), [&sign_in](web::Call& c) { return sign_in.start(c); });
  app.router().set_handler(web::HandlerKey("google_callback"), [&sign_in](web::Call& c) { return sign_in.callback(c); });
}

}  // namespace torvik::service::accounts
