// The served program with its link listener, a client of our own playing the link expert advisor
// with exactly the requests it sends (JSON bodies in its member order, the bearer header).
#include "service/core/crypto.hpp"
#include "service/core/database.hpp"
#include "tests/service/datasets/fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torvik::service::datasets::testing {
namespace {

using json::Json;

// A loopback port held open (a busy port) or given back (a free one for the child to take).
struct Port {
  int fd = -1;
  int number = 0;
  // The address is zeroed, so the bind asks for port 0 and the kernel picks an unused port;
  // getsockname then reads back which one it was. The number stays valid as a value after the
  // socket has been closed.
  explicit Port(bool hold) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (hold) ::listen(fd, 1);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    number = ntohs(addr.sin_port);
    if (!hold) release();
  }
  ~Port() { release(); }
  // Setting fd to -1 makes a second call harmless. A port given back in the constructor is
  // released again by the destructor, which must not close a descriptor number that something else
  // may have received since.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The link expert advisor's requests, as it writes them.
class EaClient {
 public:
  explicit EaClient(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(30, 0); }
  // Filled in by the test from the pairing reply; until then the bearer header goes out with
  // nothing after the scheme.
  std::string token;

  Reply pair(const std::string& code, const std::string& login = "5001234") {
    // Pairing goes without the bearer header, because the token is what its reply hands out.
    return post("/api/mt5/pair", "{\"pair_code\":\"" + code + "\"," + account(login) + "}", false);
  }
  Reply heartbeat(const std::string& login = "5001234") { return post("/api/mt5/heartbeat", "{" + account(login) + "}", true); }
  Reply config(const std::string& ticket) {
    return Served::to_reply(client_.Get("/api/mt5/import/config?ticket=" + ticket, headers(true)));
  }
  // Writes count consecutive minute bars beginning first_minute minutes after 2024-01-01 00:00.
  // The caller keeps index and first_minute in step, since neither is derived from the other.
  Reply chunk(const std::string& ticket, int index, bool complete, int first_minute, int count) {
    std::string body = "{\"ticket\":\"" + ticket + "\",\"chunk_index\":" + std::to_string(index) +
                       ",\"complete\":" + (complete ? "true" : "false") + ",\"bars\":[";
    for (int i = 0; i < count; ++i) {
      const int m = first_minute + i;
      char bar[256];
      // Unlike a plain minute counter this carries into the next day: m = 1500 gives day 1 + 1 =
      // 2, hour 25 % 24 = 1 and minute 0, so 2024-01-02T01:00:00, with tick volume 40 + 0. The
      // month is fixed, so m must stay below 31 * 1440 = 44640. A bar takes about 140 characters,
      // well inside the buffer.
      std::snprintf(bar, sizeof bar,
                    "%s{\"datetime\":\"2024-01-%02dT%02d:%02d:00\",\"open\":1.10000,\"high\":1.10012,\"low\":1.09991,"
                    "\"close\":1.10003,\"tick_volume\":%d,\"real_volume\":0,\"spread\":12}",
                    i ? "," : "", 1 + m / 1440, m / 60 % 24, m % 60, 40 + m % 3);
      body += bar;
    }
    return post("/api/mt5/import/chunk", body + "]}", true);
  }

 private:
  // Returns the members without braces, so that pair can put the code in front of them and
  // heartbeat can wrap them alone.
  static std::string account(const std::string& login) {
    return "\"account_login\":\"" + login +
           "\",\"broker\":\"Broker Ltd\",\"server_name\":\"Broker-Demo\",\"is_demo\":true,\"terminal_version\":\"4200\"";
  }
  httplib::Headers headers(bool with_token) const {
    httplib::Headers h;
    if (with_token) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  Reply post(const std::string& path, const std::string& body, bool with_token) {
    return Served::to_reply(client_.Post(path, headers(with_token), body, "application/json"));
  }
  httplib::Client client_;
};

std::string new_code(const Served& s) { return s.post("/api/mt5/pairing").body.value("pair_code", ""); }

TEST(TerminalLinkServe, TheLinkListenerServesTheFourExpertAdvisorRoutesOnly) {
  // The port is reserved only long enough to learn a free number and is closed again before the
  // service is started with it.
  Port free_port(false);
  Served s({}, {"--link-port", std::to_string(free_port.number)});
  const Reply pairing = s.post("/api/mt5/pairing");
  ASSERT_EQ(pairing.status, 200);
  EXPECT_EQ(pairing.body["instructions"], "Enter this one-time code in TORVIK MT5 Link EA. Add http://127.0.0.1:" +
                                              std::to_string(free_port.number) + " to MT5 WebRequest allow-list.");
  EaClient ea(free_port.number);
  const Reply paired = ea.pair(pairing.body["pair_code"]);
  ASSERT_EQ(paired.status, 200) << paired.text;
  // Later calls on this client authenticate with this token, so it has to be stored before the
  // heartbeat.
  ea.token = paired.body["link_token"];
  EXPECT_EQ(ea.heartbeat().status, 200);

  // The user's routes answer on the service's own port only.
  httplib::Client link("127.0.0.1", free_port.number);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/mt5/pairing"}, {"GET", "/api/mt5/status"}, {"POST", "/api/mt5/import/start"},
           {"GET", "/api/datasets"}, {"GET", "/"}}) {
    const auto r = method == "GET" ? link.Get(path) : link.Post(path, "{}", "application/json");
    // An answer must arrive at all: a 404 from the listener is the point here, not a failed
    // connection.
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << method << " " << path;
  }
  // The web core's Host rule holds there too.
  const auto foreign = link.Post("/api/mt5/heartbeat", {{"Host", "attacker.example"}, {"Authorization", "Bearer " + ea.token}},
                                 "{\"account_login\":\"1\",\"is_demo\":true}", "application/json");
  ASSERT_TRUE(foreign);
  // Only the refusal is pinned, not its status code.
  EXPECT_NE(foreign->status, 200);

  // The whole transfer over the link port; the dataset is the user's.
  const Reply start = s.to_reply(s.serve.client().Post(
      "/api/mt5/import/start",
      Json({{"account_hash", paired.body["account_id_hash"]}, {"symbol", "EURUSD"}, {"timeframe", "M1"},
            {"start_time", "2024-01-01T00:00:00"}, {"end_time", "2024-01-02T00:00:00"}})
          .dump(),
      "application/json"));
  ASSERT_EQ(start.status, 200) << start.text;
  const std::string ticket = start.body["ticket"];
  EXPECT_EQ(ea.config(ticket).body["symbol"], "EURUSD");
  EXPECT_EQ(ea.chunk(ticket, 0, false, 0, 1000).body["resumed"], false);
  // The same chunk is sent twice, as after a lost reply. The second answer reports it as resumed,
  // and the row total below shows whether its bars were counted again.
  EXPECT_EQ(ea.chunk(ticket, 0, false, 0, 1000).body["resumed"], true);
  // Minutes 1000 to 1439 complete the day: 1000 + 440 = 1440 bars, the last at 23:59, inside the
  // requested end of midnight.
  const Reply done = ea.chunk(ticket, 1, true, 1000, 440);
  ASSERT_EQ(done.status, 200) << done.text;
  // Had the repeated chunk been added again, this would be 2440.
  EXPECT_EQ(done.body["rows"], 1440);
  const std::string name = done.body["dataset"];
  EXPECT_TRUE(fs::is_regular_file(s.imports() / name));
  const Reply list = s.get("/api/datasets");
  bool listed = false;
  for (const Json& item : list.body["items"]) listed = listed || item["name"] == name;
  EXPECT_TRUE(listed) << list.text;
  const Reply preview = s.get("/api/datasets/" + name + "/preview");
  EXPECT_EQ(preview.body["info"]["rows"], 1440);
  // Completing the import uses up the ticket, so even reading its settings now fails.
  EXPECT_EQ(ea.config(ticket).status, 404);
}

TEST(TerminalLinkServe, ABusyLinkPortLeavesTheServiceRunningWithoutIt) {
  // Must outlive the service below: the destructor would give the port back.
  Port busy(true);
  Served s({}, {"--link-port", std::to_string(busy.number)});
  const Reply pairing = s.post("/api/mt5/pairing");
  ASSERT_EQ(pairing.status, 200);
  // The instructions name the address that does answer: the service's own port.
  EXPECT_EQ(pairing.body["instructions"], "Enter this one-time code in TORVIK MT5 Link EA. Add http://127.0.0.1:" +
                                              std::to_string(s.serve.port()) + " to MT5 WebRequest allow-list.");
  // The advisor's routes are also served on the main port, so pairing works there without the link
  // listener.
  EaClient ea(s.serve.port());
  EXPECT_EQ(ea.pair(pairing.body["pair_code"]).status, 200);
}

// Moves the stored expiry times instead of a clock, by writing to the database file while the
// service is running. It then follows one link through pairing, an interrupted import and
// revocation.
TEST(TerminalLinkServe, ExpiryAndRevocationHoldAgainstTheDatabaseFile) {
  Served s;
  EaClient ea(s.serve.port());
  const fs::path db_path = s.serve.root() / "store.sqlite3";
  const auto set_expiry = [&](const std::string& code, const std::string& when) {
    db(db_path, [&](DatabaseConnection& c) {
      // The row is found by the hash of the code, so the plain code has to go through token_hash
      // first.
      c.execute("UPDATE mt5_pairings SET expires_at=? WHERE pair_hash=?", {when, token_hash(code)});
    });
  };
  const std::string late = new_code(s), on_time = new_code(s);
  set_expiry(late, "2020-01-01T00:00:00Z");
  const Reply refused = ea.pair(late);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "Pairing code is invalid, expired or already used");
  // Two seconds ahead of the real time: close to expiry but not past it, with room for the request
  // to arrive.
  set_expiry(on_time, iso_time(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() + 2));
  // The blanks must be dropped before the code is hashed, or the hash would not match the stored
  // row.
  const Reply paired = ea.pair("  " + on_time + " ");
  ASSERT_EQ(paired.status, 200);
  ea.token = paired.body["link_token"];

  // A ticket whose hour has passed is refused mid-transfer.
  const Reply start = s.to_reply(s.serve.client().Post(
      "/api/mt5/import/start",
      Json({{"account_hash", paired.body["account_id_hash"]}, {"symbol", "EURUSD"}, {"timeframe", "M1"},
            {"start_time", "2024-01-01T00:00:00"}, {"end_time", "2024-01-02T00:00:00"}})
          .dump(),
      "application/json"));
  const std::string ticket = start.body["ticket"];
  // This accepted chunk shows that link and ticket work, so the refusal further down comes from
  // the changed expiry alone.
  ASSERT_EQ(ea.chunk(ticket, 0, false, 0, 10).status, 200);
  db(db_path, [&](DatabaseConnection& c) {
    c.execute("UPDATE mt5_import_jobs SET expires_at='2020-01-01T00:00:00Z' WHERE ticket_hash=?", {token_hash(ticket)});
  });
  // Index and minutes follow on from chunk 0, leaving nothing else to object to.
  const Reply expired = ea.chunk(ticket, 1, true, 10, 10);
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.body["detail"], "Import ticket is invalid, expired or already complete");

  EXPECT_EQ(s.del("/api/mt5/link").body, Json({{"revoked", true}}));
  EXPECT_EQ(ea.heartbeat().body["detail"], "Link is revoked or unknown");
  // The ticket is still expired, yet the answer speaks of the link: the token is checked before
  // the ticket.
  EXPECT_EQ(ea.chunk(ticket, 1, true, 10, 10).body["detail"], "MT5 link is revoked or unknown");
  const Json links = s.get("/api/mt5/status").body["links"];
  // Revoking keeps the link in the list and stamps it, rather than deleting it.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0]["revoked_at"].is_string());
}

}  // namespace
}  // namespace torvik::service::datasets::testing
