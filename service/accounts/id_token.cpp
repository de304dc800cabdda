/*
 * Decides whether a compact JWS can be believed and returns its claims, throwing IdTokenError at
 * the first check that fails. verified_claims splits the token, uses its header to pick one key
 * from the set, and has rs256_verifies rebuild that key in OpenSSL and check the signature over
 * the text as received. The payload is parsed only after that, so the claim checks work on signed
 * data. Nothing is kept between calls.
 */
#include "service/accounts/id_token.hpp"

#include "service/accounts/credentials.hpp"
#include "service/web/session.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

namespace torvik::service::accounts {

namespace {

// OpenSSL objects need their own free functions, so each type gets a deleter for unique_ptr and a
// throw halfway through building a key leaks nothing. Plain BN_free, which does not wipe memory,
// is enough because only public numbers are held.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBuildDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Reads the bytes as an unsigned big-endian number, the form a JWK uses: "AQAB" decodes to 01 00
// 01, which is 65537. Empty input is refused because BN_bin2bn would turn it into zero; a key
// without the member arrives here as an empty text.
std::unique_ptr<BIGNUM, BnDeleter> big_number(std::string_view base64url_text, const char* what) {
  const auto bytes = web::from_base64url(base64url_text);
  if (!bytes || bytes->empty()) throw IdTokenError(std::string("The signing key's ") + what + " is not base64url");
  std::unique_ptr<BIGNUM, BnDeleter> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), nullptr));
  if (!bn) throw IdTokenError(std::string("The signing key's ") + what + " cannot be read");
  return bn;
}

Pkey rsa_public_key(std::string_view n_text, std::string_view e_text) {
  const auto n = big_number(n_text, "modulus");
  const auto e = big_number(e_text, "exponent");
  // Counts significant bits, so leading zero bytes cannot make a short modulus pass: 2047 bits are
  // refused, 2048 accepted.
  if (BN_num_bits(n.get()) < kMinRsaBits) {
    throw IdTokenError("The signing key has " + std::to_string(BN_num_bits(n.get())) + " bits, fewer than " +
                       std::to_string(kMinRsaBits));
  }
  // The builder refers to n and e without copying them, so both must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    throw IdTokenError("The signing key cannot be built");
  }
  std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The order of the tests matters: a null params or ctx stops the chain before it is used, and
  // the init call must succeed before EVP_PKEY_fromdata.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw IdTokenError("The signing key cannot be built");
  }
  return Pkey(key);
}

// A parse error and a valid value that is no object, such as a list, both fall through to the last
// throw, so callers can look up members without checking the type again.
json::Json json_part(std::string_view part, const char* what) {
  const auto text = web::from_base64url(part);
  if (!text) throw IdTokenError(std::string("The id_token's ") + what + " is not base64url");
  try {
    auto value = json::Json::parse(*text);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  throw IdTokenError(std::string("The id_token's ") + what + " is not a JSON object");
}

// A missing member and one of another type both read as empty. Callers rely on this: an empty
// result has to mean "absent" to them, and a numeric kid counts as no kid.
std::string text_member(const json::Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The key of the set the header names: by kid, or the only RSA key when the header has none.
const json::Json& signing_key(const json::Json& key_set, const std::string& kid) {
  // The result refers into key_set, which must therefore outlive its use.
  const auto keys = key_set.find("keys");
  if (keys == key_set.end() || !keys->is_array()) throw IdTokenError("The provider's key set has no \"keys\" list");
  std::vector<const json::Json*> candidates;
  for (const auto& k : *keys) {
    if (!k.is_object() || text_member(k, "kty") != "RSA") continue;
    // A key may leave out "use" and "alg", and then passes. Once present, they must name signing
    // and RS256; a value that is not a string reads as empty and rules the key out.
    if (k.contains("use") && text_member(k, "use") != "sig") continue;
    if (k.contains("alg") && text_member(k, "alg") != "RS256") continue;
    if (kid.empty() || text_member(k, "kid") == kid) candidates.push_back(&k);
  }
  // Exactly one candidate is required, and several are not tried in turn. Two keys sharing a kid
  // are refused, as is a token without a kid when two RSA signing keys fit.
  if (candidates.size() != 1) {
    throw IdTokenError(kid.empty() ? "The id_token names no key and the key set does not hold exactly one"
                                   : "The key set has no RS256 signing key with kid \"" + kid + "\"");
  }
  return *candidates.front();
}

std::int64_t time_claim(const json::Json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) throw IdTokenError(std::string("The id_token has no numeric ") + name);
  // A fractional time loses its fraction, so 1700000000.9 becomes 1700000000. A number written as
  // a string has already been refused.
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

void check_audience(const json::Json& claims, const std::string& client_id) {
  const auto aud = claims.find("aud");
  // The claim may be one string or a list. List entries that are not strings are skipped, so they
  // count neither as a match nor towards the several-audiences test below.
  std::vector<std::string> audiences;
  if (aud != claims.end() && aud->is_string()) {
    audiences.push_back(aud->get<std::string>());
  } else if (aud != claims.end() && aud->is_array()) {
    for (const auto& a : *aud) {
      if (a.is_string()) audiences.push_back(a.get<std::string>());
    }
  }
  if (std::find(audiences.begin(), audiences.end(), client_id) == audiences.end()) {
    throw IdTokenError("The id_token is not meant for this client (aud " + (aud == claims.end() ? "missing" : aud->dump()) + ")");
  }
  const bool has_azp = claims.contains("azp");
  if (has_azp && text_member(claims, "azp") != client_id) {
    throw IdTokenError("The id_token's authorised party is " + claims["azp"].dump() + ", not this client");
  }
  // With aud ["a","b"] and no azp the token is refused even when this client is "a".
  if (audiences.size() > 1 && !has_azp) throw IdTokenError("The id_token names several audiences and no authorised party");
}

}  // namespace

// An unusable key throws, while a signature that does not match gives false, so the caller can
// name the key in its own error.
bool rs256_verifies(std::string_view signed_part, std::string_view signature, std::string_view n, std::string_view e) {
  const Pkey key = rsa_public_key(n, e);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    throw IdTokenError("The signature check cannot start");
  }
  // EVP_DigestVerify can also return a negative value on an error, which would convert to true,
  // hence the comparison with 1. RSA keys default to PKCS#1 v1.5 padding here, which is what RS256
  // calls for.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

json::Json verified_claims(std::string_view token, const json::Json& key_set, const IdTokenRules& rules) {
  const auto dot1 = token.find('.');
  // Without a first dot, dot2 becomes npos too, so the next test covers both cases. For "aa.bb.cc"
  // the dots are at 2 and 5: the header is "aa", the payload "bb", the signature "cc" and the
  // signed part "aa.bb".
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    throw IdTokenError("The id_token is not a compact JWS of three parts");
  }
  const json::Json header = json_part(token.substr(0, dot1), "header");
  const std::string alg = text_member(header, "alg");
  if (alg != "RS256") throw IdTokenError("The id_token is signed with \"" + alg + "\", not RS256");
  // "crit" lists extensions a recipient must understand or else reject the token; none is handled
  // here, so its mere presence is a refusal.
  if (header.contains("crit")) throw IdTokenError("The id_token carries critical header parameters");
  const json::Json& key = signing_key(key_set, text_member(header, "kid"));
  const auto signature = web::from_base64url(token.substr(dot2 + 1));
  // The signature covers the encoded header and payload with their dot, so the original characters
  // are passed on, not the decoded JSON.
  if (!signature || !rs256_verifies(token.substr(0, dot2), *signature, text_member(key, "n"), text_member(key, "e"))) {
    throw IdTokenError("The id_token's signature does not verify with key \"" + text_member(key, "kid") + "\"");
  }

  json::Json claims = json_part(token.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
  const std::string iss = text_member(claims, "iss");
  if (std::find(rules.issuers.begin(), rules.issuers.end(), iss) == rules.issuers.end()) {
    throw IdTokenError("The id_token comes from issuer \"" + iss + "\"");
  }
  check_audience(claims, rules.client_id);
  const std::int64_t exp = time_claim(claims, "exp");
  // With the default leeway of 300, an exp of 1000 is accepted up to now 1300 and refused from
  // 1301. The iat test below mirrors this: at now 1000, an iat of 1300 passes and 1301 fails.
  if (rules.now > exp + rules.leeway) {
    throw IdTokenError("The id_token expired at " + std::to_string(exp) + " (now " + std::to_string(rules.now) + ")");
  }
  const std::int64_t iat = time_claim(claims, "iat");
  if (iat > rules.now + rules.leeway) {
    throw IdTokenError("The id_token was issued in the future at " + std::to_string(iat) + " (now " +
                       std::to_string(rules.now) + ")");
  }
  const std::string nonce = text_member(claims, "nonce");
  // A token without a nonce reads as empty and would equal an empty expected nonce, so an empty
  // rule is refused first.
  if (rules.nonce.empty() || !same_secret(nonce, rules.nonce)) throw IdTokenError("The id_token's nonce is not this attempt's");
  if (text_member(claims, "sub").empty()) throw IdTokenError("The id_token names no subject");
  return claims;
}

}  // namespace torvik::service::accounts
