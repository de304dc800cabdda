// The link expert advisor compiled with the shim and run against a scripted service: what it
// sends for pairing, heartbeats and a history import, where it keeps its token, and its resends.
#include "tests/exporters/mql5_shim/mql5.hpp"
#include "tests/support/serve_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace link_ea {
extern mql5::string InpServiceUrl, InpPairCode, InpImportTicket;
extern int InpHeartbeatSeconds;
int OnInit();
void OnTimer();
void OnDeinit(const int reason);
}  // namespace link_ea

namespace {

using nlohmann::json;
using mql5::L;
using mql5::T;

constexpr const char* kToken = "tok_EN-54-characters-of-url-safe-base64-xxxxxxxxxxxxxxx";
constexpr const char* kTokenFile = "TORVIK_MT5_Link.token";

// A scripted service: each path answers a status and a body; `fail_chunk_once` makes the first
// post of that chunk index fail as if the connection dropped.
struct ScriptedService {
  // Keyed by path without the query. A test can replace an entry at any time to script another
  // answer.
  std::map<std::string, std::pair<int, std::string>> replies = {
      {"/api/mt5/pair", {200, std::string(R"({"linked":true,"link_token":")") + kToken + R"(","account_id_hash":"0123456789abcdef0123","privacy":"..."})"}},
      {"/api/mt5/heartbeat", {200, R"({"accepted":true,"account_id_hash":"0123456789abcdef0123","received_at_utc":"2024-03-01T12:00:00Z"})"}},
      {"/api/mt5/import/config",
       {200, R"({"symbol":"EURUSD","timeframe":"M1","start_time":"2024-01-01T00:00:00+00:00","end_time":"2024-01-02T17:39:00+00:00","expires_at":"2024-03-01T13:00:00Z"})"}},
      {"/api/mt5/import/chunk", {200, R"({"accepted":true})"}},
  };
  // -1 matches no chunk index, so nothing fails unless a test arms it.
  int fail_chunk_once = -1;

  mql5::WebHandler handler() {
    // The handler keeps a pointer to this object, not a copy, so replies and fail_chunk_once
    // changed after SetUp still take effect.
    return [this](const mql5::WebCall& call, std::string& reply) {
      std::string path = call.url.substr(std::string("http://127.0.0.1:8765").size());
      // Without a '?' find gives npos and the whole path stays; with one, the import config
      // request loses its ticket and matches its entry.
      path = path.substr(0, path.find('?'));
      // The path is tested first because only then is the body sure to be parsed as a chunk: the
      // config GET has an empty body, on which json::parse would throw.
      if (path == "/api/mt5/import/chunk" && json::parse(call.body)["chunk_index"] == fail_chunk_once) {
        // Disarmed before the failure is returned, so the resend of the same chunk gets the normal
        // reply.
        fail_chunk_once = -1;
        return -1;
      }
      const auto it = replies.find(path);
      if (it == replies.end()) return 404;
      reply = it->second.second;
      return it->second.first;
    };
  }
};

struct LinkEa : ::testing::Test {
  ScriptedService service;
  // The shim's state is global and outlives a test, so both resets come before any value is set.
  // The inputs are assigned again too, as the resets are given no access to them by name here.
  void SetUp() override {
    mql5::reset_state();
    mql5::reset_link();
    L.login = 5001234;
    // The quotes make the request bodies depend on correct JSON escaping.
    L.company = "Broker \"Ltd\"";
    L.server = "Broker-Demo";
    L.web = service.handler();
    T.gmt = 1'700'000'000;
    link_ea::InpServiceUrl = "http://127.0.0.1:8765";
    link_ea::InpPairCode = "";
    link_ea::InpImportTicket = "";
    link_ea::InpHeartbeatSeconds = 60;
  }
  void TearDown() override { link_ea::OnDeinit(0); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& c : L.web_calls) out.push_back(c.method + " " + c.url.substr(21));
    return out;
  }
};

TEST_F(LinkEa, PairsWithTheTrimmedCodeAndKeepsOnlyTheTokenInItsSandbox) {
  link_ea::InpPairCode = "  abcDEF123_-xyz90 ";
  ASSERT_EQ(link_ea::OnInit(), mql5::INIT_SUCCEEDED);
  ASSERT_EQ(L.web_calls.size(), 1u);
  const auto& pair = L.web_calls[0];
  EXPECT_EQ(pair.method, "POST");
  EXPECT_EQ(pair.url, "http://127.0.0.1:8765/api/mt5/pair");
  EXPECT_EQ(pair.headers, "Content-Type: application/json\r\n");
  // Compared as parsed JSON, so key order and spacing do not matter, but types do: the login and
  // the terminal version must be strings.
  EXPECT_EQ(json::parse(pair.body), json({{"pair_code", "abcDEF123_-xyz90"}, {"account_login", "5001234"},
                                          {"broker", "Broker \"Ltd\""}, {"server_name", "Broker-Demo"},
                                          {"is_demo", true}, {"terminal_version", "4200"}}));
  EXPECT_EQ(L.files.at(kTokenFile), kToken);
  // The timer ticks every second whatever the heartbeat interval is; the interval is measured
  // against the clock, as the steps below show.
  EXPECT_EQ(L.timer_seconds, 1);

  // The timer sends the heartbeat with the token as a bearer credential, then waits its interval.
  link_ea::OnTimer();
  ASSERT_EQ(L.web_calls.size(), 2u);
  EXPECT_EQ(L.web_calls[1].url, "http://127.0.0.1:8765/api/mt5/heartbeat");
  EXPECT_EQ(L.web_calls[1].headers, std::string("Content-Type: application/json\r\nAuthorization: Bearer ") + kToken + "\r\n");
  EXPECT_EQ(json::parse(L.web_calls[1].body)["account_login"], "5001234");
  // With an interval of 60, a tick 30 seconds after the heartbeat sends nothing, and the tick at
  // exactly 60 sends the third call.
  T.gmt += 30;
  link_ea::OnTimer();
  EXPECT_EQ(L.web_calls.size(), 2u);
  T.gmt += 30;
  link_ea::OnTimer();
  EXPECT_EQ(L.web_calls.size(), 3u);
  // The token may be in the file and the bearer header, but no log line may show it.
  for (const auto& line : T.prints) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(LinkEa, AKeptTokenIsUsedAndARevokedOneForgotten) {
  L.files[kTokenFile] = kToken;
  // A pairing code is set as well, to show that the stored token wins: the one call is a
  // heartbeat, with no pairing.
  link_ea::InpPairCode = "abcDEF123_-xyz90";
  link_ea::OnInit();
  EXPECT_EQ(paths(), std::vector<std::string>({"POST /api/mt5/heartbeat"}));

  service.replies["/api/mt5/heartbeat"] = {401, R"({"detail":"Link is revoked or unknown"})"};
  // OnDeinit followed by OnInit stands for a restart. The files stay in place between the two, so
  // the next start finds the old token.
  link_ea::OnDeinit(0);
  L.web_calls.clear();
  link_ea::OnInit();  // revoked: forgotten, and the code in the inputs pairs again
  EXPECT_EQ(paths(), std::vector<std::string>({"POST /api/mt5/heartbeat", "POST /api/mt5/pair"}));
  // The scripted pairing hands out the same token again, so this shows only that one is stored;
  // the two paths above show it came from a new pairing.
  EXPECT_EQ(L.files.at(kTokenFile), kToken);

  L.web = {};  // the address is not allowed: nothing is kept, the expert advisor still runs
  mql5::reset_link();
  link_ea::InpPairCode = "abcDEF123_-xyz90";
  EXPECT_EQ(link_ea::OnInit(), mql5::INIT_SUCCEEDED);
  EXPECT_FALSE(mql5::FileIsExist(kTokenFile));
}

TEST_F(LinkEa, SendsTheTicketsRangeInChunksOfAThousandAndResendsAFailedOne) {
  L.files[kTokenFile] = kToken;
  L.symbols = {"EURUSD"};
  auto& bars = L.history["EURUSD"];
  // 2024-01-01 00:00 server time onwards, one bar a minute; 2500 inside the range, 10 after it.
  for (int i = 0; i < 2510; ++i) {
    mql5::MqlRates r;
    // Bar 2499 falls 41 h 39 min after the start, at 2024-01-02 17:39, which is the end_time of
    // the scripted config. The end is therefore inclusive, and bars 2500 to 2509 must be left out.
    r.time = 1704067200 + 60LL * i;
    r.open = 1.1;
    r.high = 1.10012;
    r.low = 1.09991;
    r.close = 1.10003;
    r.tick_volume = 40 + i % 3;
    r.spread = 12;
    bars.push_back(r);
  }
  link_ea::InpImportTicket = " ticket-24-characters-xx ";
  service.fail_chunk_once = 1;
  // With a kept token OnInit already sends the heartbeat. The clock does not move before OnTimer,
  // so no second one is due and the timer's calls are all the import's.
  link_ea::OnInit();
  link_ea::OnTimer();
  const std::vector<std::string> expected = {
      "POST /api/mt5/heartbeat", "GET /api/mt5/import/config?ticket=ticket-24-characters-xx",
      "POST /api/mt5/import/chunk", "POST /api/mt5/import/chunk", "POST /api/mt5/import/chunk", "POST /api/mt5/import/chunk"};
  ASSERT_EQ(paths(), expected);
  EXPECT_EQ(L.web_calls[1].headers, std::string("Content-Type: application/json\r\nAuthorization: Bearer ") + kToken + "\r\n");
  EXPECT_EQ(L.web_calls[1].body, "");
  std::vector<json> chunks;
  // Calls 0 and 1 are the heartbeat and the config request; the chunk posts start at 2.
  for (std::size_t i = 2; i < L.web_calls.size(); ++i) chunks.push_back(json::parse(L.web_calls[i].body));
  EXPECT_EQ(L.web_calls[3].body, L.web_calls[4].body);  // the failed chunk resent unchanged
  EXPECT_GT(L.slept_ms, 0);
  // Chunk index and bar count of each post: 2500 bars make 1000, 1000 and 500, with index 1 listed
  // twice for its failed first post.
  const std::vector<std::pair<int, std::size_t>> shape = {{0, 1000}, {1, 1000}, {1, 1000}, {2, 500}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["ticket"], "ticket-24-characters-xx");
    EXPECT_EQ(chunks[i]["chunk_index"], shape[i].first);
    EXPECT_EQ(chunks[i]["bars"].size(), shape[i].second);
    // Only the last post may say complete, since more chunks follow each of the others.
    EXPECT_EQ(chunks[i]["complete"], i + 1 == chunks.size());
  }
  // Bar 1 has a tick volume of 40 + 1 % 3 = 41.
  EXPECT_EQ(chunks[0]["bars"][1], json({{"datetime", "2024-01-01T00:01:00"}, {"open", 1.1}, {"high", 1.10012},
                                        {"low", 1.09991}, {"close", 1.10003}, {"tick_volume", 41}, {"real_volume", 0},
                                        {"spread", 12}}));
  EXPECT_EQ(chunks.back()["bars"].back()["datetime"], "2024-01-02T17:39:00");
  // The import runs once per start.
  T.gmt += 1;
  link_ea::OnTimer();
  EXPECT_EQ(L.web_calls.size(), expected.size());
}

// A free loopback port, given back for the served program to take.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialized, so the port is 0 and the system picks a free one at bind; getsockname then
  // reads which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// WebRequest as the terminal makes it, over loopback to `port`.
mql5::WebHandler real_http(int port) {
  return [port](const mql5::WebCall& call, std::string& reply) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // A URL that does not start with the expected origin fails with -1, like a request the
    // terminal could not make.
    if (call.url.rfind(origin, 0) != 0) return -1;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    std::string content_type = "application/json";
    // Splits the raw header block at each CRLF. A last line without one runs to the end of the
    // string, and a line without ": " is skipped.
    for (std::size_t at = 0; at < call.headers.size();) {
      const auto end = call.headers.find("\r\n", at);
      const std::string line = call.headers.substr(at, end - at);
      at = end == std::string::npos ? call.headers.size() : end + 2;
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      if (line.substr(0, colon) == "Content-Type") {
        // Kept out of the header list because Post takes the content type as its own argument and
        // would otherwise send it twice.
        content_type = line.substr(colon + 2);
      } else {
        headers.emplace(line.substr(0, colon), line.substr(colon + 2));
      }
    }
    const std::string path = call.url.substr(origin.size());
    const auto r = call.method == "GET" ? client.Get(path, headers) : client.Post(path, headers, call.body, content_type);
    // No response at all gives -1; an HTTP error status is still a response and is returned with
    // its body.
    if (!r) return -1;
    reply = r->body;
    return r->status;
  };
}

// Two sides talk to one running program: user acts through its ordinary client, while the expert
// advisor reaches it through the link port.
TEST_F(LinkEa, PairsAndImportsAgainstTheServedProgramsLinkListener) {
  const int link_port = free_port();
  torvik::testing::ServeProcess serve(TORVIK_QUARN_EXE, {}, {"--link-port", std::to_string(link_port)});
  auto user = serve.client();
  const auto pairing = json::parse(user.Post("/api/mt5/pairing")->body);
  // Replaces the scripted handler from SetUp, so from here on replies come from the served
  // program.
  L.web = real_http(link_port);
  L.symbols = {"XAUUSD"};
  L.digits = 2;
  // 1500 minutes reach one hour into the next day. The range asked for ends at 23:59, so 1440 bars
  // are sent and the last 60 are not.
  for (int i = 0; i < 1500; ++i) {  // 2024-01-01 00:00 onwards, a minute apart
    mql5::MqlRates r;
    r.time = 1704067200 + 60LL * i;
    r.open = 2034.0 + i % 5;
    r.high = r.open + 1.25;
    r.low = r.open - 0.5;
    r.close = r.open + 0.75;
    r.tick_volume = 100 + i % 9;
    r.spread = 20;
    L.history["XAUUSD"].push_back(r);
  }
  link_ea::InpServiceUrl = "http://127.0.0.1:" + std::to_string(link_port);
  link_ea::InpPairCode = " " + pairing["pair_code"].get<std::string>() + " ";
  ASSERT_EQ(link_ea::OnInit(), mql5::INIT_SUCCEEDED);
  // The last log line is added to a failure message, with a check for an empty log because back()
  // on an empty vector is undefined.
  ASSERT_TRUE(mql5::FileIsExist(kTokenFile)) << (T.prints.empty() ? "" : T.prints.back());

  const auto links = json::parse(user.Get("/api/mt5/status")->body)["links"];
  ASSERT_EQ(links.size(), 1u);
  // The quotes in the broker name must survive the trip through the service and back.
  EXPECT_EQ(links[0]["broker"], "Broker \"Ltd\"");
  const auto start = json::parse(user.Post("/api/mt5/import/start",
                                           json({{"account_hash", links[0]["account_hash"]}, {"symbol", "XAUUSD"},
                                                 {"timeframe", "M1"}, {"start_time", "2024-01-01T00:00:00Z"},
                                                 {"end_time", "2024-01-01T23:59:00Z"}})
                                               .dump(),
                                           "application/json")
                                   ->body);
  // The ticket exists only after pairing, so the advisor is restarted with it in its inputs. The
  // stored token carries the link over to the new start.
  link_ea::OnDeinit(0);
  link_ea::InpImportTicket = start["ticket"].get<std::string>();
  link_ea::OnInit();
  link_ea::OnTimer();
  ASSERT_FALSE(T.prints.empty());
  EXPECT_EQ(T.prints.back(), "TORVIK MT5 Link: sent 1440 bars of XAUUSD");

  const auto items = json::parse(user.Get("/api/datasets")->body)["items"];
  ASSERT_EQ(items.size(), 1u);
  const std::string name = items[0]["name"];
  // Only the start of the name is fixed here; the rest is left to the service.
  EXPECT_EQ(name.rfind("XAUUSD_M1_MT5_", 0), 0u);
  std::string header, first;
  // Takes the first entry under imports, which is enough because the test has made just one
  // dataset.
  const auto folder = *std::filesystem::directory_iterator(serve.data_dir() / "imports");
  std::ifstream in(folder.path() / name);
  std::getline(in, header);
  std::getline(in, first);
  EXPECT_EQ(header, "datetime,open,high,low,close,tick_volume,real_volume,spread");
  // Bar 0 opens at 2034.0, so the high is 2034.0 + 1.25 = 2035.25, the low 2033.5 and the close
  // 2034.75. The time is written without a zone.
  EXPECT_EQ(first, "2024-01-01T00:00:00,2034.0,2035.25,2033.5,2034.75,100,0,20");
}

}  // namespace
