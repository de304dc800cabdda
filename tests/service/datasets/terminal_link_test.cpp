// Pairing, heartbeat, status and revocation through the served routes, with the link clock fixed.
#include "tests/service/datasets/link_fixture.hpp"

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace torvik::service::datasets::testing {
namespace {

const std::regex kUrlSafe("^[A-Za-z0-9_-]+$");

// Binary mode keeps the bytes unconverted, which the searches for secrets in database files rely
// on. A file that cannot be opened reads as an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TerminalPairing, CodesAndTokensAreShownOnceAndStoredOnlyAsDigests) {
  LinkService s;
  const LinkReply pairing = s.reply_of(s.client()->Post("/api/mt5/pairing"));
  ASSERT_EQ(pairing.status, 200);
  const std::string code = pairing.body["pair_code"];
  EXPECT_EQ(code.size(), 16u);
  EXPECT_TRUE(std::regex_match(code, kUrlSafe));
  // The fixed clock stands at 12:00:00, so a code is good for 300 seconds.
  EXPECT_EQ(pairing.body["expires_at_utc"], "2024-03-01T12:05:00Z");
  EXPECT_EQ(pairing.body["instructions"],
            "Enter this one-time code in TORVIK MT5 Link EA. Add http://127.0.0.1:" + std::to_string(s.server->port()) +
                " to MT5 WebRequest allow-list.");

  const LinkReply paired = s.post("/api/mt5/pair", s.pair_body(code, "5001234"));
  ASSERT_EQ(paired.status, 200) << paired.body.dump();
  const std::string token = paired.body["link_token"];
  EXPECT_EQ(token.size(), 54u);
  EXPECT_TRUE(std::regex_match(token, kUrlSafe));
  EXPECT_EQ(paired.body["linked"], true);
  // The expected hash is computed again with the server's own secret, so this holds the reply to
  // the keyed function and not to a copied constant.
  EXPECT_EQ(paired.body["account_id_hash"], account_id_hash(s.config().ACCOUNT_HASH_SECRET, "5001234"));
  EXPECT_EQ(paired.body["privacy"],
            "Only a hash of the account login is retained. No password, balance, equity, positions, orders or trade "
            "history is read.");

  // Neither secret nor the login is anywhere in the database files; their digests are the keys.
  std::string stored;
  // The match is on the start of the name because SQLite can keep recent writes in side files such
  // as store.sqlite3-wal. Looking at the main file alone could miss a secret that was just
  // written.
  for (const auto& entry : fs::directory_iterator(s.dir.path())) {
    if (entry.path().filename().string().starts_with("store.sqlite3")) stored += file_bytes(entry.path());
  }
  EXPECT_EQ(stored.find(code), std::string::npos);
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find("5001234"), std::string::npos);
  // Finding the rows by digest shows that the pairing was really stored, so the failed searches
  // above are not explained by missing data. Code and token go through the same token_hash.
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_links WHERE token_hash='" + token_hash(token) + "'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_pairings WHERE pair_hash='" + token_hash(code) +
                    "' AND consumed_at='2024-03-01T12:00:00Z'"),
            1);
}

TEST(TerminalPairing, TheCodeIsTrimmedButKeepsItsCase) {
  LinkService s;
  // Swaps the case of the first letter it meets and stops there, so the code sent differs from the
  // issued one in a single character. The cast to unsigned char is needed because std::isalpha is
  // undefined for negative char values.
  const auto flip = [](std::string code) {
    for (char& c : code) {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : static_cast<char>(std::toupper(c));
        break;
      }
    }
    return code;
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> sent;
    int status;
  };
  const Case cases[] = {
      {"as given", [](const std::string& c) { return c; }, 200},
      {"blanks around", [](const std::string& c) { return "  " + c + " \t"; }, 200},
      {"line ends around", [](const std::string& c) { return "\n" + c + "\r\n"; }, 200},
      {"one letter in the other case", flip, 400},
      {"a blank inside", [](const std::string& c) { return c.substr(0, 8) + " " + c.substr(8); }, 400},
  };
  for (const Case& c : cases) {
    // Each case gets a code of its own, since an accepted one is used up and would make the next
    // case fail for another reason. Blanks and line ends are dropped at both ends, while a blank
    // after the eighth character stays part of the code and spoils it.
    const LinkReply r = s.post("/api/mt5/pair", s.pair_body(c.sent(s.new_code())));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(r.detail(), "Pairing code is invalid, expired or already used") << c.name;
    }
  }
}

TEST(TerminalPairing, ACodeLinksOnceAlsoUnderTwoCallsAtOnce) {
  LinkService s;
  const std::string code = s.new_code();
  ASSERT_EQ(s.post("/api/mt5/pair", s.pair_body(code)).status, 200);
  const LinkReply again = s.post("/api/mt5/pair", s.pair_body(code));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), "Pairing code is invalid, expired or already used");

  // Repeated because a race between looking a code up and consuming it may not show in a single
  // round. Of four callers with one code, exactly one may link and the other three must get the
  // refusal.
  for (int round = 0; round < 5; ++round) {
    const std::string shared = s.new_code();
    std::atomic<int> linked{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      // The callers capture the round's code and counters by reference, so they must be joined
      // before the round ends. The counters are atomic because several threads may add to them at
      // once.
      callers.emplace_back([&] {
        const int status = s.post("/api/mt5/pair", s.pair_body(shared)).status;
        (status == 200 ? linked : refused)++;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(linked.load(), 1);
    EXPECT_EQ(refused.load(), 3);
  }
  // One link from the sequential part and one from each of the five rounds: 1 + 5 = 6. A refused
  // call must leave no row behind.
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_links"), 6);
}

TEST(TerminalPairing, ACodeHoldsThroughTheSecondItExpiresAt) {
  LinkService s;
  // Both codes are issued at the same fixed second, so they share one expiry and differ only in
  // when they are sent.
  const std::string on_time = s.new_code(), late = s.new_code();
  // The bound is inclusive: at +300, which is the expiry time itself, the code still links, and
  // one second later it is refused.
  s.clock->set_now(kFixedNow + 300);
  EXPECT_EQ(s.post("/api/mt5/pair", s.pair_body(on_time)).status, 200);
  s.clock->set_now(kFixedNow + 301);
  const LinkReply r = s.post("/api/mt5/pair", s.pair_body(late));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Pairing code is invalid, expired or already used");
  // The row left is the late code: a refusal for expiry does not mark it as consumed.
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_pairings WHERE consumed_at IS NULL"), 1);
}

TEST(TerminalPairing, TheBearerHeaderIsReadOnlyInOneForm) {
  LinkService s;
  const auto link = s.link();
  const Json beat = {{"account_login", "5001234"}, {"is_demo", true}};
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nothing: no header
    int status;
    const char* detail;
  };
  // The scheme word is read in any case and blanks around the token are dropped, but at least one
  // blank must part the two. The last case swaps the token's first character for another letter,
  // so the header is well formed and the refusal comes from the lookup, with its own text.
  const Case cases[] = {
      {"scheme word capitalised", "Bearer " + link.token, 200, ""},
      {"scheme word in lower case", "bearer " + link.token, 200, ""},
      {"upper case, blanks around the token", "BEARER   " + link.token + "  ", 200, ""},
      {"the scheme word and blanks only", std::string("Bearer    "), 401, "Link token required"},
      {"the scheme word alone", std::string("Bearer"), 401, "Link token required"},
      {"another scheme", "Basic " + link.token, 401, "Link token required"},
      {"no blank after the scheme word", "Bearer" + link.token, 401, "Link token required"},
      {"the token alone", link.token, 401, "Link token required"},
      {"no header", std::nullopt, 401, "Link token required"},
      {"a token of the other case", "Bearer " + std::string(1, link.token[0] == 'a' ? 'b' : 'a') + link.token.substr(1),
       401, "Link is revoked or unknown"},
  };
  // One link serves all the cases, because a heartbeat, unlike a pairing code, can be repeated
  // with the same token.
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (c.value) headers.emplace("authorization", *c.value);
    const LinkReply r = s.post_with("/api/mt5/heartbeat", beat, headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail) << c.name;
    }
  }
}

TEST(TerminalPairing, EachRouteFamilyHasItsOwnRefusalTexts) {
  LinkService s;
  const Json beat = {{"account_login", "5001234"}, {"is_demo", true}};
  // The body has to be a valid chunk although its ticket was not issued here: a malformed one
  // would be answered with 422 and hide the token refusal under test.
  const Json chunk = {{"ticket", "abcdefghijklmnop"}, {"chunk_index", 0}, {"bars", Json::array({bar_at(0)})}};
  struct Case {
    const char* name;
    std::function<LinkReply()> call;
    const char* detail;
  };
  const Case cases[] = {
      {"heartbeat, no token", [&] { return s.post("/api/mt5/heartbeat", beat); }, "Link token required"},
      {"heartbeat, unknown token", [&] { return s.post("/api/mt5/heartbeat", beat, "x" + std::string(53, 'y')); },
       "Link is revoked or unknown"},
      {"config, no token", [&] { return s.get("/api/mt5/import/config?ticket=abc"); }, "MT5 link token required"},
      {"config, unknown token", [&] { return s.get("/api/mt5/import/config?ticket=abc", "nope"); },
       "MT5 link is revoked or unknown"},
      {"chunk, no token", [&] { return s.post("/api/mt5/import/chunk", chunk); }, "MT5 link token required"},
      {"chunk, unknown token", [&] { return s.post("/api/mt5/import/chunk", chunk, "nope"); },
       "MT5 link is revoked or unknown"},
  };
  for (const Case& c : cases) {
    const LinkReply r = c.call();
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
  // The body's model is checked before the token.
  const LinkReply bad = s.post("/api/mt5/heartbeat", {{"account_login", ""}, {"is_demo", "yes"}});
  // This call is wrong in two ways, with an invalid body and no token. The 422 shows which check
  // runs first, and its detail is an array where the token refusals give a text.
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.body["detail"].is_array());
}

TEST(TerminalPairing, AHeartbeatMovesTheLinkToTheAccountItReports) {
  LinkService s;
  // Pairing the same login twice gives two separate links with one account hash. The heartbeat
  // below goes out with the first token, so just that link may change.
  const auto first = s.link("5001234");
  const auto second = s.link("5001234");
  EXPECT_EQ(first.account_hash, second.account_hash);
  s.clock->set_now(kFixedNow + 60);
  const LinkReply beat = s.post("/api/mt5/heartbeat",
                                {{"account_login", " 777 "}, {"broker", "Other"}, {"is_demo", false}, {"terminal_version", "5.1"}},
                                first.token);
  ASSERT_EQ(beat.status, 200);
  // The login is hashed as it was sent, blanks included, so " 777 " and "777" count as different
  // accounts. Trimming it on one side alone would break the match between stored hashes.
  const std::string moved = account_id_hash(s.config().ACCOUNT_HASH_SECRET, " 777 ");
  EXPECT_NE(moved, account_id_hash(s.config().ACCOUNT_HASH_SECRET, "777"));
  EXPECT_EQ(beat.body, Json({{"accepted", true}, {"account_id_hash", moved}, {"received_at_utc", "2024-03-01T12:01:00Z"}}));

  const LinkReply status = s.get("/api/mt5/status");
  ASSERT_EQ(status.status, 200);
  const Json& links = status.body["links"];
  ASSERT_EQ(links.size(), 2u);
  // Both links were created in the same second, so their order in the list is not relied on and
  // the moved one is found by its hash.
  Json moved_link = links[0]["account_hash"] == moved ? links[0] : links[1];
  // The whole entry is compared, so an added or missing member fails as well. Only last_seen moves
  // to 12:01, created_at stays at the pairing time, and is_demo comes back as the number 0 instead
  // of false.
  EXPECT_EQ(moved_link, Json({{"account_hash", moved}, {"broker", "Other"}, {"server_name", ""}, {"is_demo", 0},
                              {"terminal_version", "5.1"}, {"created_at", "2024-03-01T12:00:00Z"},
                              {"last_seen", "2024-03-01T12:01:00Z"}, {"revoked_at", nullptr}}));
}

TEST(TerminalPairing, RevokingEndsEveryLinkOfTheUserAndListsThemNewestFirst) {
  LinkService s;
  // The clock moves ten seconds between the two pairings so that their creation times differ and
  // newest first has one definite answer.
  const auto older = s.link("1");
  s.clock->set_now(kFixedNow + 10);
  const auto newer = s.link("2");
  s.clock->set_now(kFixedNow + 20);
  EXPECT_EQ(s.del("/api/mt5/link").body, Json({{"revoked", true}}));
  EXPECT_EQ(s.del("/api/mt5/link").body, Json({{"revoked", true}}));  // nothing active: the same answer

  for (const auto* l : {&older, &newer}) {
    const LinkReply beat = s.post("/api/mt5/heartbeat", {{"account_login", "1"}, {"is_demo", true}}, l->token);
    EXPECT_EQ(beat.status, 401);
    EXPECT_EQ(beat.detail(), "Link is revoked or unknown");
    // The ticket is made up, yet the answer is about the link: the token is checked before the
    // ticket is looked up.
    const LinkReply config = s.get("/api/mt5/import/config?ticket=whatever", l->token);
    EXPECT_EQ(config.status, 401);
    EXPECT_EQ(config.detail(), "MT5 link is revoked or unknown");
  }
  // Revoked links stay in the status list with their time of revocation; they are marked and not
  // deleted.
  const Json links = s.get("/api/mt5/status").body["links"];
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["account_hash"], newer.account_hash);
  EXPECT_EQ(links[1]["account_hash"], older.account_hash);
  for (const Json& l : links) {
    EXPECT_EQ(l["revoked_at"], "2024-03-01T12:00:20Z");  // the second revocation changed nothing
    EXPECT_EQ(l["is_demo"], 1);
  }
  // A new pairing makes a new, active link.
  s.link("1");
  // The two revoked rows do not count and are not revived, even though login "1" was linked
  // before.
  EXPECT_EQ(s.count("SELECT COUNT(*) AS n FROM mt5_links WHERE revoked_at IS NULL"), 1);
}

}  // namespace
}  // namespace torvik::service::datasets::testing
