/*
 * Makes the requests of an authorization code sign-in with PKCE. discover comes first, since its
 * ProviderMetadata supplies the addresses for the other steps; authorization_url then builds the
 * browser's link, and exchange_code trades the returned code for tokens. Requests go through
 * provider_request and fetch_object, which turn failures into SignInRefused or
 * ProviderUnavailable. Nothing is cached, and the id_token is returned without being checked here.
 */
#include "service/accounts/openid_client.hpp"

#include "service/core/https_client.hpp"
#include "service/web/session.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace torvik::service::accounts {

namespace {

constexpr const char* kDiscoveryPath = "/.well-known/openid-configuration";

HttpsRequest provider_request(const ProviderOptions& options, std::string url) {
  HttpsRequest r;
  r.url = std::move(url);
  r.headers = {{"Accept", "application/json"}};
  // The same limit applies to connecting and to reading separately, so a request can last longer
  // than one timeout.
  r.connect_timeout = options.timeout;
  r.read_timeout = options.timeout;
  r.max_bytes = kProviderReplyCap;
  // Redirects are not followed, so a client secret or access token goes only to the endpoint it
  // was meant for.
  r.max_redirects = 0;
  return r;
}

// The provider's "error" member of a refusal, for the log.
std::string error_code_of(const std::string& body) {
  // A body that is not JSON, or has no such text, gives the fallback, so the refusal being
  // reported is not replaced by a parse error.
  try {
    const auto value = json::Json::parse(body);
    if (value.is_object() && value.contains("error") && value["error"].is_string()) return value["error"].get<std::string>();
  } catch (const std::exception&) {
  }
  return "no error code";
}

// The JSON object a provider endpoint answers. A 4xx reply of an endpoint where the provider
// judges the attempt is the provider's refusal; every other failure makes the provider unavailable.
json::Json fetch_object(const HttpsRequest& request, const char* what, bool judges_attempt) {
  HttpsResponse reply;
  try {
    reply = https_fetch(request);
  } catch (const HttpsError& e) {
    // A 400 from the code exchange becomes SignInRefused, while a 400 from the key set or a 503
    // from either becomes ProviderUnavailable.
    if (judges_attempt && e.kind() == HttpsError::Kind::Status && e.status() < 500) {
      throw SignInRefused(std::string("The provider refused the ") + what + " (" + std::to_string(e.status()) + ", " +
                          error_code_of(e.body()) + ")");
    }
    throw ProviderUnavailable(std::string("The provider's ") + what + " failed: " + e.what());
  } catch (const std::invalid_argument& e) {
    // A malformed address is reported as a provider failure too, so callers need not handle a
    // third kind of exception for it.
    throw ProviderUnavailable(std::string("The provider's ") + what + " address is refused: " + e.what());
  }
  // Other success codes count as failures as well: a 204, for example, carries no object to read.
  if (reply.status != 200) {
    throw ProviderUnavailable(std::string("The provider's ") + what + " answered status " + std::to_string(reply.status));
  }
  try {
    auto value = json::Json::parse(reply.body);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  throw ProviderUnavailable(std::string("The provider's ") + what + " is not a JSON object");
}

// An optional member that is missing, empty or not a string gives an empty result, which callers
// must test. One that is present but not https is refused even when optional.
std::string endpoint(const json::Json& document, const char* name, bool required) {
  const auto it = document.find(name);
  if (it == document.end() || !it->is_string() || it->get<std::string>().empty()) {
    if (!required) return {};
    throw ProviderUnavailable(std::string("The discovery document has no ") + name);
  }
  const std::string value = it->get<std::string>();
  if (!is_https_url(value)) throw ProviderUnavailable(std::string("The discovery document's ") + name + " is not https: " + value);
  return value;
}

}  // namespace

std::string form_escape(std::string_view text) {
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two escapes: "a b/é" gives
  // "a+b%2F%C3%A9". The unsigned type keeps bytes above 127 positive, so the hex format yields
  // exactly two digits.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Room for the percent sign, two digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

ProviderMetadata discover(const ProviderOptions& options) {
  if (!is_https_url(options.discovery_url)) {
    throw ProviderUnavailable("The OpenID discovery address is not https: " + options.discovery_url);
  }
  const json::Json document = fetch_object(provider_request(options, options.discovery_url), "discovery document", false);
  ProviderMetadata m;
  m.issuer = endpoint(document, "issuer", true);
  // Ties the issuer to the address that was asked, so a document cannot speak for another issuer.
  // The comparison is exact: an issuer ending in a slash gives a double slash before ".well-known"
  // and fails against an address with a single one.
  if (m.issuer + kDiscoveryPath != options.discovery_url) {
    throw ProviderUnavailable("The discovery document's issuer " + m.issuer + " does not publish it at " +
                              options.discovery_url);
  }
  m.authorization_endpoint = endpoint(document, "authorization_endpoint", true);
  m.token_endpoint = endpoint(document, "token_endpoint", true);
  m.jwks_uri = endpoint(document, "jwks_uri", true);
  m.userinfo_endpoint = endpoint(document, "userinfo_endpoint", false);
  return m;
}

// Only this SHA-256 hash travels through the browser. The verifier itself is sent later by
// exchange_code, and the provider hashes it to confirm that both requests come from the same
// attempt.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return web::base64url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string authorization_url(const ProviderMetadata& provider, const AuthorizationRequest& request) {
  const std::string& base = provider.authorization_endpoint;
  // The endpoint may already have a query of its own, in which case the parameters are appended to
  // it.
  std::string url = base + (base.find('?') == std::string::npos ? "?" : "&");
  url += "response_type=code&client_id=" + form_escape(request.client_id) +
         "&redirect_uri=" + form_escape(request.redirect_uri) + "&scope=" + form_escape(kOpenIdScope) +
         "&state=" + form_escape(request.state) + "&nonce=" + form_escape(request.nonce) +
         "&code_challenge=" + form_escape(pkce_challenge(request.code_verifier)) + "&code_challenge_method=S256";
  return url;
}

TokenReply exchange_code(const ProviderMetadata& provider, const ProviderOptions& options, const ClientCredentials& client,
                         const std::string& code, const std::string& redirect_uri, const std::string& code_verifier) {
  HttpsRequest request = provider_request(options, provider.token_endpoint);
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // redirect_uri must be the same text that authorization_url sent, because the provider compares
  // the two, and code_verifier must be the one behind that challenge. The client's credentials
  // travel in the body, not in an Authorization header.
  request.body = "grant_type=authorization_code&code=" + form_escape(code) + "&redirect_uri=" + form_escape(redirect_uri) +
                 "&client_id=" + form_escape(client.id) + "&client_secret=" + form_escape(client.secret) +
                 "&code_verifier=" + form_escape(code_verifier);
  const json::Json reply = fetch_object(request, "code exchange", true);
  TokenReply out;
  // A token of another type is treated as absent. A missing id_token fails below, but a missing
  // access_token is let through and matters only if user_information is called.
  if (reply.contains("id_token") && reply["id_token"].is_string()) out.id_token = reply["id_token"].get<std::string>();
  if (reply.contains("access_token") && reply["access_token"].is_string()) {
    out.access_token = reply["access_token"].get<std::string>();
  }
  if (out.id_token.empty()) throw ProviderUnavailable("The provider's code exchange answered no id_token");
  return out;
}

json::Json key_set(const ProviderMetadata& provider, const ProviderOptions& options) {
  return fetch_object(provider_request(options, provider.jwks_uri), "key set", false);
}

json::Json user_information(const ProviderMetadata& provider, const ProviderOptions& options,
                            const std::string& access_token) {
  // Both checks come before any contact: the endpoint is optional in discovery and the access
  // token optional in the exchange, so either can be empty here.
  if (provider.userinfo_endpoint.empty()) throw ProviderUnavailable("The provider has no user-information endpoint");
  if (access_token.empty()) throw ProviderUnavailable("The provider's code exchange answered no access_token");
  HttpsRequest request = provider_request(options, provider.userinfo_endpoint);
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  // The provider judges the access token here, so a 401 is reported as a refusal of this attempt
  // and not as an outage.
  return fetch_object(request, "user information", true);
}

}  // namespace torvik::service::accounts
