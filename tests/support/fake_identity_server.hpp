// An OpenID Connect provider on 127.0.0.1 for tests of the Google sign-in: HTTPS with a
// certificate made at start (point TORVIK_CA_FILE at ca_file()), two RS256 keys in its key set
// and a third it can sign with that the set lacks. Endpoints:
//   GET  /.well-known/openid-configuration   the discovery document (issuer: the base address)
//   GET  /authorize   checks client id, response type and the S256 method, then answers 302 to the
//                     redirect address with a one-time code and the state (or an error)
//   POST /token       checks code, client id and secret, redirect address and PKCE verifier;
//                     answers the id_token and an access token, or 400 {"error": "invalid_grant"}
//   GET  /jwks        the key set
//   GET  /userinfo    the claims for a Bearer access token
// What the next sign-in looks like is set by behave(): who signs in and every way the provider
// can go wrong.
//
//   FakeIdentityServer idp("client-1", "secret-1");
//   idp.behave({.email = "ada@example.com", .email_verified = "true"});
#pragma once

#include "engine/json/json.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace torvik::testing {

struct IdentityBehaviour {
  std::string email = "user@example.com";  // empty: no address claim anywhere
  json::Json email_verified = true;
  std::string sub = "10001";
  bool claims_in_token = true;  // false: the id_token carries no address; /userinfo has it
  std::string userinfo_sub = {};  // empty: sub
  // Claims of the id_token put wrong on purpose (empty: the right value).
  std::string aud = {}, iss = {}, nonce = {}, kid = {};
  bool foreign_signature = false;  // signed by a key outside the set, under the set's kid
  std::int64_t issued_at_offset = 0;  // iat relative to now
  std::int64_t lifetime = 3600;       // exp - iat
  // The authorisation's answer: an error in place of the code, another state, or none.
  std::string authorize_error = {};
  std::string state = {};
  bool omit_state = false;
  // The token endpoint: holds the request until the server stops; or answers this status.
  bool stall_token = false;
  int token_status = 200;
};

class FakeIdentityServer {
 public:
  FakeIdentityServer(std::string client_id, std::string client_secret);
  ~FakeIdentityServer();
  FakeIdentityServer(const FakeIdentityServer&) = delete;
  FakeIdentityServer& operator=(const FakeIdentityServer&) = delete;

  void behave(IdentityBehaviour behaviour);

  std::string issuer() const;  // "https://127.0.0.1:<port>"
  std::string discovery_url() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // TLS connections accepted; every request received, and those of one path.
  std::size_t connections() const;
  std::size_t requests() const;
  std::size_t hits(const std::string& path) const;
  // The query of the last authorisation request, decoded.
  std::map<std::string, std::string> last_authorization() const;
  // Why the token endpoint refused its last refused request ("" when none was refused).
  std::string last_token_refusal() const;

 private:
  struct Impl;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvik::testing
