// Credential primitives against published and independently computed values, and the malformed
// stored texts that must never verify.
#include "service/accounts/credentials.hpp"
#include "service/core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace torvik::service::accounts {
namespace {

// The salt holds the bytes 0 to 15 and so begins with a zero byte. Building it byte by byte avoids
// a C string literal, which would end at that zero and give an empty salt.
const std::string kSalt = [] {
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(i));
  return s;
}();

// The vector uses the same N = 16384 and r = 8, p = 1 as the password hashes below. It asks for 64
// bytes, which are 128 hex digits.
TEST(Credentials, ScryptMatchesRfc7914) {
  // RFC 7914 section 12, the N = 16384 vector.
  EXPECT_EQ(to_hex(scrypt("pleaseletmein", "SodiumChloride", 16384, 8, 1, 64)),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
            "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
}

TEST(Credentials, PasswordHashMatchesAnIndependentImplementation) {
  // Computed once with Python's hashlib.scrypt (n=16384, r=8, p=1, dklen=32) and salt 00..0f.
  struct Case {
    const char* password;
    const char* stored;
  };
  // A stored text is the scheme, the salt in hex and the key in hex, joined by "$". The second
  // password checks that letters outside ASCII are hashed as their UTF-8 bytes.
  const Case cases[] = {
      {"correct horse battery",
       "scrypt$000102030405060708090a0b0c0d0e0f$e96ec6ba8c63a23698220f37c7fc042925d430c7feadec9ceb04af03cabb9f2f"},
      {"Grüße, Straße!",
       "scrypt$000102030405060708090a0b0c0d0e0f$af3368162929eb3c75c962cf89133e9d8d57c0cb0f6d069519bff30bdb4dc642"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.password);
    EXPECT_EQ(pw_hash(k.password, std::string_view(kSalt)), k.stored);
    EXPECT_TRUE(pw_verify(k.password, std::string_view(k.stored)));
    // One added blank must fail, so passwords are not trimmed before hashing.
    EXPECT_FALSE(pw_verify(std::string(k.password) + " ", std::string_view(k.stored)));
  }
}

TEST(Credentials, FreshSaltsDifferAndBothVerify) {
  // An empty salt must be treated like a missing one and replaced by random bytes. Otherwise equal
  // passwords would give equal stored texts.
  const std::string a = pw_hash("pw"), b = pw_hash("pw"), empty_salt = pw_hash("pw", std::string_view());
  EXPECT_NE(a, b);
  // The salt starts after the 7 characters of "scrypt$" and takes 32 hex digits.
  EXPECT_NE(empty_salt.substr(7, 32), std::string(32, '0'));
  for (const auto& h : {a, b, empty_salt}) {
    // 7 for "scrypt$", 32 for the salt, 1 for "$" and 64 for the key make 104.
    EXPECT_EQ(h.size(), 104u);
    EXPECT_EQ(h.rfind("scrypt$", 0), 0u);
    EXPECT_TRUE(pw_verify("pw", std::string_view(h)));
  }
}

TEST(Credentials, MalformedStoredTextsNeverVerify) {
  const std::string good = pw_hash("pw", std::string_view(kSalt));
  const std::string key = good.substr(good.rfind('$') + 1);
  std::string upper_key = key;
  for (auto& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Most rows keep the right key for "pw", so only the damaged part can cause the refusal. In the
  // non-ASCII row two digits are replaced by two bytes, so the key is still 64 bytes long and its
  // length gives nothing away.
  const std::string texts[] = {
      "",
      "scrypt",
      "scrypt$000102030405060708090a0b0c0d0e0f",                  // one "$"
      "Scrypt$000102030405060708090a0b0c0d0e0f$" + key,           // scheme in other letters
      "bcrypt$000102030405060708090a0b0c0d0e0f$" + key,           // another scheme
      "scrypt$00010203040506070809zz0b0c0d0e0f$" + key,           // salt not hex
      "scrypt$000102030405060708090a0b0c0d0e0$" + key,            // odd salt length
      "scrypt$$" + key,                                           // empty salt: a random one
      "scrypt$000102030405060708090a0b0c0d0e0f$" + upper_key,     // key in upper case
      "scrypt$000102030405060708090a0b0c0d0e0f$" + key + "$00",   // an extra "$" in the key
      "scrypt$000102030405060708090a0b0c0d0e0f$" + key.substr(2) + "\xC3\xA9",  // non-ASCII key
      "scrypt$000102030405060708090a0b0c0d0e0f$",                 // no key
  };
  // Without this control, a pw_verify that refused everything would pass the whole loop.
  EXPECT_TRUE(pw_verify("pw", std::string_view(good)));
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(pw_verify("pw", std::string_view(t)));
  }
  // A missing stored text must give a plain false, not an error.
  EXPECT_FALSE(pw_verify("pw", std::nullopt));
}

TEST(Credentials, DigestsTokensAndCodes) {
  // This is the published SHA-256 of "abc", so tokens are hashed without a key or salt and the
  // same token gives the same text each time.
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(account_id_hash("k1", "12345").size(), 20u);
  EXPECT_NE(account_id_hash("k1", "12345"), account_id_hash("k2", "12345"));

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string session = random_token(36), csrf = random_token(24), code = verification_code();
    // 36 and 24 are multiples of 3, so base64 needs no padding: 36 / 3 * 4 = 48 and 24 / 3 * 4 =
    // 32.
    ASSERT_EQ(session.size(), 48u);
    ASSERT_EQ(csrf.size(), 32u);
    ASSERT_EQ(session.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Small numbers must keep their leading zeros, or some codes would be shorter than six digits.
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    // Only the session tokens are collected. Among 200 six-digit codes a repeat can happen by
    // chance, so requiring distinct codes would make the test fail now and then.
    seen.insert(session);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Credentials, TimeTextsCutTheFraction) {
  using namespace std::chrono;
  const auto eve = sys_days(year_month_day(year(2026), month(12), day(31)));
  // The 999 milliseconds must be dropped. Rounding would move this time into 2027.
  EXPECT_EQ(time_text(eve + hours(23) + minutes(59) + seconds(59) + milliseconds(999)), "2026-12-31T23:59:59Z");
  EXPECT_EQ(time_text(eve + hours(24)), "2027-01-01T00:00:00Z");
  // "2026-12-31T23:59:59Z" has 20 characters. The fixed width is what lets such texts be compared
  // as strings.
  EXPECT_EQ(iso_now().size(), 20u);
}

}  // namespace
}  // namespace torvik::service::accounts
