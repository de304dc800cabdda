// An RSA key made when a test starts, signing compact JWS tokens with RS256 the way an OpenID
// provider signs its id_tokens, and publishing its public half as a JWK.
//
//   RsaSigner key("key-1");
//   key_set["keys"].push_back(key.jwk());
//   std::string id_token = key.token({{"iss", issuer}, {"aud", client_id}, ...});
#pragma once

#include "engine/json/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace torvik::testing {

class RsaSigner {
 public:
  explicit RsaSigner(std::string kid, int bits = 2048);
  ~RsaSigner();
  RsaSigner(const RsaSigner&) = delete;
  RsaSigner& operator=(const RsaSigner&) = delete;

  const std::string& kid() const { return kid_; }
  // {"kty": "RSA", "kid", "use": "sig", "alg": "RS256", "n", "e"}
  json::Json jwk() const;
  // header "." payload "." signature, the header {"alg": "RS256", "kid": kid, "typ": "JWT"}.
  std::string token(const json::Json& payload) const;
  // The same with a header of the caller's (any alg, kid or none).
  std::string token(const json::Json& header, const json::Json& payload) const;
  // The raw RS256 signature of the bytes.
  std::string sign(std::string_view bytes) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string kid_;
};

// URL-safe Base64 without padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace torvik::testing
