// The desktop session map: a record answers up to its expiry second and is dropped when used
// after it, the bound sends the record expiring first away, and sign-out takes a record once.
#include "service/accounts/desktop_sessions.hpp"

#include <gtest/gtest.h>

namespace torvik::service::accounts {
namespace {

// The last field is the expiry, the one value these tests vary; the other fields are filler.
DesktopSession expiring(const std::string& email, const std::string& at) { return {email, "", "", "h", at}; }

TEST(DesktopSessions, ARecordLivesUpToItsExpirySecond) {
  DesktopSessions map;
  map.put("k", expiring("a@x.io", "2026-12-28T10:00:00Z"));
  EXPECT_EQ(map.find("k", "2026-12-28T09:59:59Z")->email, "a@x.io");
  EXPECT_EQ(map.find("k", "2026-12-28T10:00:00Z")->email, "a@x.io");
  EXPECT_FALSE(map.find("k", "2026-12-28T10:00:01Z"));
  EXPECT_EQ(map.size(), 0u);  // dropped, not only hidden
  // This time lies before the expiry, so a record still in the map would be found again; the miss
  // shows that the late lookup above erased it.
  EXPECT_FALSE(map.find("k", "2026-12-28T09:00:00Z"));
}

TEST(DesktopSessions, TheBoundSendsTheEarliestExpiryAwayAndSignOutTakesOnce) {
  DesktopSessions map(2);
  map.put("late", expiring("late@x.io", "2026-12-30T00:00:00Z"));
  map.put("early", expiring("early@x.io", "2026-12-29T00:00:00Z"));
  // The map is already full, yet replacing a key needs no room. The new expiry, one second later,
  // is still the earliest of the two, so this record stays next in line to go.
  map.put("early", expiring("early@x.io", "2026-12-29T00:00:01Z"));  // a key again: nothing leaves
  EXPECT_EQ(map.size(), 2u);
  map.put("new", expiring("new@x.io", "2026-12-31T00:00:00Z"));
  EXPECT_EQ(map.size(), 2u);
  // The lookup time is before both expiries, so the bound alone explains the miss. "late" was put
  // in first and stays, which shows that expiry and not insertion order picks the record to drop.
  EXPECT_FALSE(map.find("early", "2026-12-28T00:00:00Z"));
  EXPECT_TRUE(map.find("late", "2026-12-28T00:00:00Z"));
  EXPECT_EQ(map.take("new")->email, "new@x.io");
  EXPECT_FALSE(map.take("new"));
}

TEST(DesktopSessions, TheTokenIsTheCookieElseATrimmedBearer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // nullopt means the request names no token at all; blanks after "Bearer" give this too, not an
    // empty string.
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"cookie", {{"Cookie", "tq_csrf=c; tq_session=tok"}}, "tok"},
      {"the cookie wins", {{"Cookie", "tq_session=tok"}, {"Authorization", "Bearer other"}}, "tok"},
      {"an empty cookie gives way", {{"Cookie", "tq_session="}, {"Authorization", "Bearer other"}}, "other"},
      {"bearer in capitals, blanks around", {{"Authorization", "BEARER \t tok \t"}}, "tok"},
      {"bearer with a tab for its space", {{"Authorization", "Bearer\ttok"}}, std::nullopt},
      {"basic", {{"Authorization", "Basic tok"}}, std::nullopt},
      {"bearer alone", {{"Authorization", "Bearer"}}, std::nullopt},
      {"bearer and blanks", {{"Authorization", "Bearer    "}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Request request;
    for (const auto& [k, v] : c.headers) request.headers.add(k, v);
    EXPECT_EQ(desktop_token(request), c.token);
  }
}

}  // namespace
}  // namespace torvik::service::accounts
