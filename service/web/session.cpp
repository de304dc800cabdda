/*
 * Turns a session object into a cookie value and back, keeping no state: the caller passes the
 * secret and the clock each time. sign_session puts a MAC over the encoded JSON and the time
 * together. read_session goes the other way and checks the MAC before it reads the time or parses
 * the JSON, so the parser sees only text signed with the same secret.
 */
#include "service/web/session.hpp"

#include "service/web/http.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

namespace torvik::service::web {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // The last one or two bytes give two or three characters, with no "=" padding: "M" (77) becomes
  // "TQ", from 77 >> 2 = 19 and the low two bits moved up, 16.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (i + 1 < bytes.size()) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  // One character over a multiple of four carries 6 bits, too few for a byte, so no encoder
  // produces that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here; older ones shift off the top or are masked away below.
    // Bits left at the end that don't fill a byte are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &size);
  // The MAC is raw bytes and may hold zeros, so the string is built with its size.
  return std::string(reinterpret_cast<const char*>(mac), size);
}

std::string sign_session(const json::Json& data, std::string_view secret, std::int64_t now) {
  // The base64url alphabet has no dot, so read_session can split the value at its last two dots.
  std::string signed_part = base64url(json_text(data)) + "." + std::to_string(now);
  return signed_part + "." + base64url(hmac_sha256(secret, signed_part));
}

std::optional<json::Json> read_session(std::string_view value, std::string_view secret, std::int64_t now) {
  const auto dot2 = value.rfind('.');
  if (dot2 == std::string_view::npos) return std::nullopt;
  // With dot2 at 0 this finds the same dot again, which the next check refuses.
  const auto dot1 = value.rfind('.', dot2 == 0 ? 0 : dot2 - 1);
  if (dot1 == std::string_view::npos || dot1 >= dot2) return std::nullopt;
  const auto signed_part = value.substr(0, dot2);
  const auto mac = from_base64url(value.substr(dot2 + 1));
  const auto expected = hmac_sha256(secret, signed_part);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides; its time does not depend on where they differ.
  if (!mac || mac->size() != expected.size() || CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto stamp = value.substr(dot1 + 1, dot2 - dot1 - 1);
  std::int64_t signed_at = 0;
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), signed_at);
  // The stamp must be a number to its last character. An age of exactly kSessionMaxAge still
  // passes, as does a stamp up to 60 seconds ahead: at now = 1000, 1060 is accepted and 1061
  // refused.
  if (ec != std::errc() || end != stamp.data() + stamp.size() || now - signed_at > kSessionMaxAge ||
      signed_at > now + 60) {
    return std::nullopt;
  }
  auto text = from_base64url(value.substr(0, dot1));
  if (!text) return std::nullopt;
  try {
    auto data = json::parse(*text);
    if (data.is_object()) return data;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string session_set_cookie(const std::string& value, bool secure) {
  return std::string(kSessionCookie) + "=" + value + "; path=/; Max-Age=" + std::to_string(kSessionMaxAge) +
         "; httponly; samesite=strict" + (secure ? "; secure" : "");
}

std::string session_clear_cookie(bool secure) {
  // Browsers delete a cookie whose expiry is past, but only when name and path match those it was
  // set with.
  return std::string(kSessionCookie) + "=null; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT; httponly; samesite=strict" +
         (secure ? "; secure" : "");
}

}  // namespace torvik::service::web
