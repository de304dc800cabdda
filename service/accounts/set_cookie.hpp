// The cookies the account service sets, read from its Set-Cookie headers, and the cookie text the
// desktop keeps of them: "tq_session=...; tq_csrf=..." with each of the two session cookies at
// most once, at the place it was first set, with the value it was last set to. Every other cookie
// is ignored, and so is a header that does not parse: no name, a name with separators or control
// characters, or a value (once unquoted) with characters a Cookie header cannot carry.
//
//   std::string text = session_cookie_text({"tq_csrf=c; Path=/", "tq_session=\"s\"; HttpOnly"});
//   // text == "tq_csrf=c; tq_session=s"; cookie_value(text, "tq_csrf") == "c"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::service::accounts {

struct SetCookie {
  std::string name;
  std::string value;  // unquoted; may be empty (a cookie the reply deletes)
};

// The name and value of one Set-Cookie header, or nothing when it does not parse.
std::optional<SetCookie> parse_set_cookie(std::string_view header);

// The session cookie text of the Set-Cookie headers of one reply, in their order.
std::string session_cookie_text(const std::vector<std::string>& set_cookie_headers);

// The value of `name` in a Cookie header text: the text after the first "=" of the first
// "; "-separated piece that starts with the name and "=".
std::optional<std::string> cookie_value(std::string_view cookie_text, std::string_view name);

}  // namespace torvik::service::accounts
