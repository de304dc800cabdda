/*
 * Turns the Set-Cookie headers of a reply into one Cookie header text and looks values up in such
 * a text. session_cookie_text runs parse_set_cookie over the headers in order, keeps the two
 * session cookies and joins them with "; ". cookie_value splits at the same separator, which works
 * because the parser refuses values holding a semicolon or a blank. Nothing is stored between
 * calls.
 */
#include "service/accounts/set_cookie.hpp"

#include "service/accounts/accounts.hpp"
#include "service/core/text.hpp"

#include <utility>

namespace torvik::service::accounts {

namespace {

// A token character (RFC 7230): no separators, blanks or control characters.
bool token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// A cookie-octet (RFC 6265): what a Cookie header can carry unquoted.
bool cookie_octet(unsigned char c) {
  // The gaps in the ranges are the double quote (0x22), comma (0x2c), semicolon (0x3b) and
  // backslash (0x5c).
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

}  // namespace

std::optional<SetCookie> parse_set_cookie(std::string_view header) {
  // The cut is at the first semicolon even inside quotes: a="x;y" leaves the value "x with a lone
  // quote, which the final check refuses.
  const std::string_view pair = header.substr(0, header.find(';'));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(pair.substr(0, eq));
  std::string_view raw = trim(pair.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (!token_char(c)) return std::nullopt;
  }
  std::string value;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\') {
        if (++i == raw.size()) return std::nullopt;  // an escape with nothing to escape
      } else if (raw[i] == '"') {
        return std::nullopt;  // a quote inside the quotes
      }
      value.push_back(raw[i]);
    }
  } else {
    value = std::string(raw);
  }
  // Checked after unquoting, so an escape cannot bring in a forbidden character: "a\"b" becomes
  // a"b and is refused.
  for (unsigned char c : value) {
    if (!cookie_octet(c)) return std::nullopt;
  }
  return SetCookie{std::string(name), std::move(value)};
}

std::string session_cookie_text(const std::vector<std::string>& set_cookie_headers) {
  std::vector<SetCookie> kept;
  for (const auto& header : set_cookie_headers) {
    auto cookie = parse_set_cookie(header);
    if (!cookie || (cookie->name != kSessionCookie && cookie->name != kCsrfCookie)) continue;
    bool replaced = false;
    // A repeated cookie overwrites the value in place, which keeps its first position. An empty
    // value replaces too, so a deleted cookie stays in the text as its name and "=".
    for (auto& k : kept) {
      if (k.name == cookie->name) {
        k.value = std::move(cookie->value);
        replaced = true;
      }
    }
    if (!replaced) kept.push_back(std::move(*cookie));
  }
  std::string text;
  for (const auto& k : kept) {
    if (!text.empty()) text += "; ";
    text += k.name + "=" + k.value;
  }
  return text;
}

std::optional<std::string> cookie_value(std::string_view cookie_text, std::string_view name) {
  std::size_t at = 0;
  // Equality is allowed because substr accepts a start at the very end; a text ending in "; " then
  // yields one empty piece that matches nothing.
  while (at <= cookie_text.size()) {
    const auto end = cookie_text.find("; ", at);
    const std::string_view piece =
        cookie_text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The size test keeps piece[name.size()] in range, and the "=" test stops "tq_csrf" from
    // matching "tq_csrf2=x".
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return std::nullopt;
}

}  // namespace torvik::service::accounts
