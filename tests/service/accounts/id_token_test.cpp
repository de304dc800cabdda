// The id_token checks against tokens signed here: one table of tokens, each bent in one way an
// attacker or a confused provider could bend it, with the verdict every row must get. The
// boundary rows sit a second inside and a second outside the clock leeway.
#include "service/accounts/id_token.hpp"
#include "tests/support/rsa_signer.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace torvik::service::accounts {
namespace {

using torvik::testing::base64url_encode;
using torvik::testing::RsaSigner;

// Signs tokens with local RSA keys and checks that verified_claims returns the claims of the sound
// ones and throws IdTokenError for the others. good_claims and header supply a valid starting
// point, and a typical case changes one thing before signing, so a refusal can be traced to that
// change. The rules carry the issuers, the client, the nonce and a fixed time, so no verdict
// depends on when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kIssuer = "https://idp.example.test";
const std::string kClient = "client-1.apps.example.test";
const std::string kNonce = "nonce-of-this-attempt";

struct Keys {
  RsaSigner signing{"k1"};
  RsaSigner second{"k2"};
  RsaSigner stranger{"k1"};  // same kid, not in the set
  RsaSigner short_key{"k-short", 1024};
  // The key "k1" is not the first entry, so code that took the first key instead of matching the
  // kid would refuse the well formed token. The short key is listed too, so its token is refused
  // for its size and not because the key was not found.
  json::Json set() const { return {{"keys", {second.jwk(), signing.jwk(), short_key.jwk()}}}; }
};

// Built once, on first use, and shared. Tokens and key set must come from the same keys, or no
// signature would match.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Issued 10 seconds ago and good for 3590 more, an hour in all, so the starting point is valid
// without any help from the leeway.
json::Json good_claims() {
  return {{"iss", kIssuer},   {"aud", kClient}, {"azp", kClient},        {"sub", "10001"},
          {"iat", kNow - 10}, {"exp", kNow + 3590}, {"nonce", kNonce}, {"email", "ada@example.test"}};
}
json::Json header(const std::string& kid) { return {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}}; }

// The token is a function, so it is made inside the loop, where the trace names the row if making
// it fails.
struct Case {
  const char* name;
  std::function<std::string()> token;
  bool accepted;
};

// The change is made before signing, so the signature is right and only the claim checks can
// refuse the token.
std::string with_claims(const std::function<void(json::Json&)>& change) {
  json::Json c = good_claims();
  change(c);
  return keys().signing.token(header("k1"), c);
}

TEST(IdTokenChecks, EveryBentTokenIsRefusedAndOnlyThose) {
  // The time rows pin the leeway between 299 and 301 seconds, for exp and iat alike: 299 is
  // accepted and 301 refused.
  const Case cases[] = {
      {"well formed", [] { return with_claims([](json::Json&) {}); }, true},
      {"signed by the second key of the set", [] { return keys().second.token(header("k2"), good_claims()); }, true},
      {"alg none", [] {
         // Ends in a dot with nothing after it, so the token still has three parts and is not
         // refused merely for its shape.
         return base64url_encode(json::Json{{"alg", "none"}, {"kid", "k1"}}.dump()) + "." +
                base64url_encode(good_claims().dump()) + ".";
       }, false},
      {"alg HS256 over the same bytes", [] {
         return keys().signing.token(json::Json{{"alg", "HS256"}, {"kid", "k1"}}, good_claims());
       }, false},
      {"critical header", [] {
         // The signature and the claims are good; the crit entry alone must be enough for a
         // refusal.
         return keys().signing.token(json::Json{{"alg", "RS256"}, {"kid", "k1"}, {"crit", {"exp"}}}, good_claims());
       }, false},
      {"kid not in the set", [] { return keys().signing.token(header("k9"), good_claims()); }, false},
      {"no kid while the set holds several", [] { return keys().signing.token(json::Json{{"alg", "RS256"}}, good_claims()); }, false},
      {"signed under the set's kid by another key", [] { return keys().stranger.token(header("k1"), good_claims()); }, false},
      {"signed by the other key of the set under this kid", [] { return keys().second.token(header("k1"), good_claims()); }, false},
      {"key shorter than 2048 bits", [] { return keys().short_key.token(header("k-short"), good_claims()); }, false},
      {"payload swapped after signing", [] {
         // Keeps the header with its dot and everything from the second dot on, and replaces what
         // lies between. The new payload is valid in itself, so only the signature can give it
         // away.
         const std::string t = with_claims([](json::Json&) {});
         json::Json c = good_claims();
         c["email"] = "mallory@example.test";
         const auto d1 = t.find('.'), d2 = t.rfind('.');
         return t.substr(0, d1 + 1) + base64url_encode(c.dump()) + t.substr(d2);
       }, false},
      {"signature cut short", [] { const std::string t = with_claims([](json::Json&) {}); return t.substr(0, t.size() - 4); }, false},
      {"two parts", [] { const std::string t = with_claims([](json::Json&) {}); return t.substr(0, t.rfind('.')); }, false},
      {"four parts", [] { return with_claims([](json::Json&) {}) + ".x"; }, false},
      {"payload not JSON", [] {
         // Signed over exactly these two parts, so the signature holds and it is the payload that
         // cannot be read.
         const std::string part = base64url_encode(header("k1").dump()) + "." + base64url_encode("not json");
         return part + "." + base64url_encode(keys().signing.sign(part));
       }, false},
      {"other issuer", [] { return with_claims([](json::Json& c) { c["iss"] = "https://evil.example.test"; }); }, false},
      {"issuer without scheme when not listed", [] { return with_claims([](json::Json& c) { c["iss"] = "idp.example.test"; }); }, false},
      {"other audience", [] { return with_claims([](json::Json& c) { c["aud"] = "client-2"; }); }, false},
      {"audience list naming the client, azp the client", [] {
         // azp is still the client, as good_claims set it. The next row erases it, and the same
         // list is then refused.
         return with_claims([](json::Json& c) { c["aud"] = {"client-2", kClient}; });
       }, true},
      {"audience list without azp", [] {
         return with_claims([](json::Json& c) { c["aud"] = {"client-2", kClient}; c.erase("azp"); });
       }, false},
      {"azp another client", [] { return with_claims([](json::Json& c) { c["azp"] = "client-2"; }); }, false},
      {"no azp, single audience", [] { return with_claims([](json::Json& c) { c.erase("azp"); }); }, true},
      {"expired inside the leeway", [] { return with_claims([](json::Json& c) { c["exp"] = kNow - 299; }); }, true},
      {"expired beyond the leeway", [] { return with_claims([](json::Json& c) { c["exp"] = kNow - 301; }); }, false},
      {"no exp", [] { return with_claims([](json::Json& c) { c.erase("exp"); }); }, false},
      {"exp as text", [] { return with_claims([](json::Json& c) { c["exp"] = std::to_string(kNow + 100); }); }, false},
      {"issued ahead inside the leeway", [] { return with_claims([](json::Json& c) { c["iat"] = kNow + 299; }); }, true},
      {"issued ahead beyond the leeway", [] { return with_claims([](json::Json& c) { c["iat"] = kNow + 301; }); }, false},
      {"other nonce", [] { return with_claims([](json::Json& c) { c["nonce"] = "nonce-of-another-attempt"; }); }, false},
      {"no nonce", [] { return with_claims([](json::Json& c) { c.erase("nonce"); }); }, false},
      {"no subject", [] { return with_claims([](json::Json& c) { c.erase("sub"); }); }, false},
  };
  const IdTokenRules rules{{kIssuer}, kClient, kNonce, kNow};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.token();
    if (c.accepted) {
      json::Json claims;
      // The claims must also come back, not just pass: the email is read from the returned value.
      ASSERT_NO_THROW(claims = verified_claims(token, keys().set(), rules));
      EXPECT_EQ(claims["email"], "ada@example.test");
    } else {
      // Only IdTokenError counts. A JSON or library exception escaping from a malformed token
      // fails the row.
      EXPECT_THROW(verified_claims(token, keys().set(), rules), IdTokenError);
    }
  }
}

TEST(IdTokenChecks, TheOnlyKeyOfASetNeedsNoKidAndListedIssuersAllPass) {
  // With a single key there is no doubt which one is meant, so a token without a kid passes here
  // although the table above refuses it.
  const json::Json one_key{{"keys", {keys().signing.jwk()}}};
  // Lists the issuer without its scheme as well. The table refuses that same value when it is not
  // listed, so acceptance follows the list and not some loose comparison.
  IdTokenRules rules{{kIssuer, "idp.example.test"}, kClient, kNonce, kNow};
  EXPECT_NO_THROW(verified_claims(keys().signing.token(json::Json{{"alg", "RS256"}}, good_claims()), one_key, rules));
  json::Json bare = good_claims();
  bare["iss"] = "idp.example.test";
  EXPECT_NO_THROW(verified_claims(keys().signing.token(header("k1"), bare), one_key, rules));
  // An attempt without a nonce of its own matches no token, not even one without a nonce.
  json::Json no_nonce = good_claims();
  no_nonce.erase("nonce");
  // Now the rules and the token both lack a nonce. Reading a missing claim as an empty text would
  // make the two equal, so the empty rule has to be refused in its own right.
  rules.nonce.clear();
  EXPECT_THROW(verified_claims(keys().signing.token(header("k1"), no_nonce), one_key, rules), IdTokenError);
  // A key set that is not one.
  rules.nonce = kNonce;
  // Here "keys" is a text and not a list. The nonce has just been restored, so the key set alone
  // is at fault, and it must still end in IdTokenError.
  EXPECT_THROW(verified_claims(keys().signing.token(header("k1"), good_claims()), json::Json{{"keys", "k1"}}, rules),
               IdTokenError);
}

}  // namespace
}  // namespace torvik::service::accounts
