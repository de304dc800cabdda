// The hourly clean-up: expired sessions, codes and tickets go, and so do unconfirmed accounts
// without a live code; everything still valid stays.
#include "service/accounts/accounts.hpp"
#include "service/core/database.hpp"
#include "service/core/schema.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace torvik::service::accounts {
namespace {

// The current time is passed in as text, so the outcome does not depend on the clock. The three
// times fix the boundary: an entry expiring exactly at 12:00:00 is still live, one at 11:59:59 is
// gone.
TEST(AccountPurge, RemovesWhatHasExpiredAndKeepsWhatIsLive) {
  torvik::testing::TempDir dir;
  const auto path = dir.path() / "store.sqlite3";
  prepare_database(path);
  const std::string now = "2026-12-28T12:00:00Z", past = "2026-12-28T11:59:59Z", future = "2026-12-28T12:15:00Z";
  db(path, [&](DatabaseConnection& c) {
    // An absent time is stored as NULL, which marks the account as unconfirmed.
    const auto user = [&](const char* email, std::optional<std::string> verified) {
      c.execute("INSERT INTO users(email,password_hash,verified_at,created_at) VALUES(?,?,?,?)",
                {email, "scrypt$00$00", verified ? SqlValue(*verified) : SqlValue(nullptr), past});
    };
    user("confirmed@x.io", past);
    user("pending-live@x.io", std::nullopt);
    user("pending-expired@x.io", std::nullopt);
    user("pending-no-code@x.io", std::nullopt);
    for (auto [email, expires] : {std::pair{"pending-live@x.io", now}, std::pair{"pending-expired@x.io", past}}) {
      c.execute("INSERT INTO verifications(email,code_hash,expires_at) VALUES(?,?,?)", {email, "h", expires});
    }
    for (auto [token, expires] : {std::pair{"s-live", now}, std::pair{"s-future", future}, std::pair{"s-old", past}}) {
      c.execute("INSERT INTO sessions(token_hash,email,csrf_hash,expires_at) VALUES(?,?,?,?)",
                {token, "confirmed@x.io", "c", expires});
    }
    c.execute("INSERT INTO desktop_auth_handoffs(token_hash,email,expires_at,used_at) VALUES('t-live','a',?,NULL)", {future});
    // This ticket has not expired but has been used, and use alone must be enough to remove it.
    c.execute("INSERT INTO desktop_auth_handoffs(token_hash,email,expires_at,used_at) VALUES('t-used','a',?,?)", {future, past});
    c.execute("INSERT INTO desktop_auth_handoffs(token_hash,email,expires_at,used_at) VALUES('t-old','a',?,NULL)", {past});
  });
  purge_account_tables(path, now);
  // Every query names its column "k", so one helper can read any table.
  const auto column = [&](const char* sql) {
    std::vector<std::string> out;
    for (const auto& row : db(path, [&](DatabaseConnection& c) { return c.execute(sql); })) out.push_back(row.text("k"));
    return out;
  };
  // The confirmed account stays although it has no code. Both an expired code and a missing one
  // remove an unconfirmed account.
  EXPECT_EQ(column("SELECT email AS k FROM users ORDER BY email"),
            (std::vector<std::string>{"confirmed@x.io", "pending-live@x.io"}));
  EXPECT_EQ(column("SELECT email AS k FROM verifications"), std::vector<std::string>{"pending-live@x.io"});
  EXPECT_EQ(column("SELECT token_hash AS k FROM sessions ORDER BY token_hash"),
            (std::vector<std::string>{"s-future", "s-live"}));
  EXPECT_EQ(column("SELECT token_hash AS k FROM desktop_auth_handoffs"), std::vector<std::string>{"t-live"});
}

}  // namespace
}  // namespace torvik::service::accounts
