// The loaded service with the dataset routes and the terminal link on a free loopback port, its
// link clock at hand, and a client that plays the link expert advisor.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/crypto.hpp"
#include "service/core/database.hpp"
#include "service/core/folders.hpp"
#include "service/datasets/datasets.hpp"
#include "service/datasets/link_state.hpp"
#include "tests/service/web/served.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace torvik::service::datasets::testing {

namespace fs = std::filesystem;
using json::Json;

// Runs the service in process on a loopback port and drives it over HTTP the way a user and a
// linked terminal would. The constructor loads the app into a temporary folder, pins the link
// clock and then starts the server. From there a test works down a chain: a pairing code buys a
// link token, the link's account hash buys an import ticket, and token and ticket together carry
// the chunks. Answers are reduced to a status and a JSON body, where status 0 means that no HTTP
// answer came back.
struct LinkReply {
  int status = 0;
  Json body;
  std::string detail() const { return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>() : ""; }
};

// 2024-03-01 12:00:00 UTC.
inline constexpr std::int64_t kFixedNow = 1709294400;

// Members are destroyed in reverse order, so the server stops before the app it refers to goes,
// and the temporary folder goes last. The clock pointer is borrowed from the app's states and must
// not be used after the app is gone.
struct LinkService {
  torvik::testing::TempDir dir;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  LinkState* clock = nullptr;

  LinkService() {
    Environment env = {{"SESSION_SECRET", "a test secret"},
                            {"TORVIK_DB_PATH", (dir.path() / "store.sqlite3").string()},
                            {"TORVIK_DATA_DIR", (dir.path() / "data").string()}};
    std::ostringstream warnings;
    app = web::load_service(env, dir.path() / "bin", warnings,
                            {install_datasets, install_terminal_link, web::testing::unbuilt_as_501});
    clock = &app->states().get<LinkState>();
    // The time is pinned before the server starts, so even the first request sees the fixed clock.
    clock->set_now(kFixedNow);
    server = std::make_unique<web::HttpServer>(*app, web::ServerOptions{});
    server->start();
  }

  const Config& config() const { return app->config(); }
  fs::path imports() const { return user_upload_dir(config(), "local"); }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    c->set_read_timeout(30, 0);
    return c;
  }
  static LinkReply reply_of(const httplib::Result& r) {
    LinkReply out;
    if (!r) return out;
    out.status = r->status;
    // Exceptions are off in this parse: a body that is not JSON becomes a discarded value, for
    // which detail() gives an empty string.
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }
  LinkReply post(const std::string& path, const Json& body, const std::string& token = "") const {
    httplib::Headers headers;
    // An empty token leaves the header out altogether, which is how the user's own requests are
    // sent.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return reply_of(client()->Post(path, headers, body.dump(), "application/json"));
  }
  LinkReply post_with(const std::string& path, const Json& body, const httplib::Headers& headers) const {
    return reply_of(client()->Post(path, headers, body.dump(), "application/json"));
  }
  LinkReply get(const std::string& path, const std::string& token = "") const {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return reply_of(client()->Get(path, headers));
  }
  LinkReply del(const std::string& path) const { return reply_of(client()->Delete(path)); }

  std::string new_code() const {
    const LinkReply r = reply_of(client()->Post("/api/mt5/pairing"));
    EXPECT_EQ(r.status, 200);
    return r.body.value("pair_code", "");
  }
  static Json pair_body(const std::string& code, const std::string& login = "5001234") {
    return {{"pair_code", code}, {"account_login", login}, {"broker", "Broker Ltd"}, {"server_name", "Broker-Demo"},
            {"is_demo", true}, {"terminal_version", "5.0.4200"}};
  }
  struct Link {
    std::string token, account_hash;
  };
  // Each call asks for a fresh code, so one test can link several logins in turn.
  Link link(const std::string& login = "5001234") const {
    const LinkReply r = post("/api/mt5/pair", pair_body(new_code(), login));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return {r.body.value("link_token", ""), r.body.value("account_id_hash", "")};
  }
  // A ticket for EURUSD M1 over 2024-01-01 (both ends inside).
  std::string ticket(const Link& l, const std::string& start = "2024-01-01T00:00:00",
                     const std::string& end = "2024-01-01T23:59:59") const {
    const LinkReply r = post("/api/mt5/import/start", {{"account_hash", l.account_hash}, {"symbol", "EURUSD"},
                                                       {"timeframe", "M1"}, {"start_time", start}, {"end_time", end}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("ticket", "");
  }
  LinkReply chunk(const Link& l, const std::string& ticket, int index, const Json& bars, bool complete = false) const {
    return post("/api/mt5/import/chunk", {{"ticket", ticket}, {"chunk_index", index}, {"complete", complete}, {"bars", bars}},
                l.token);
  }
  std::int64_t count(const std::string& sql) const {
    // Reads the database file directly, beside the running server. The query must return a row and
    // name its result column n, as in SELECT COUNT(*) AS n.
    return db(config().DB_PATH, [&](DatabaseConnection& c) { return c.execute(sql)[0].integer("n"); });
  }
};

// A valid bar at `minute` minutes past 2024-01-01 00:00.
inline Json bar_at(int minute, double close = 1.1) {
  char text[32];
  // Minute 75 gives 01:15. The hour wraps but the day stays, so minute 1440 gives 00:00 of the
  // same day again; distinct times need minutes 0 to 1439.
  std::snprintf(text, sizeof text, "2024-01-01T%02d:%02d:00", minute / 60 % 24, minute % 60);
  return {{"datetime", text}, {"open", 1.1}, {"high", 1.2}, {"low", 1.0}, {"close", close}, {"tick_volume", 7},
          {"real_volume", 0}, {"spread", 3}};
}

inline Json bars_from(int first_minute, int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) out.push_back(bar_at(first_minute + i));
  return out;
}

}  // namespace torvik::service::datasets::testing
