/*
 * Sends a request for each program route to a running service and checks who answers and how. One
 * table of method, path and handler name feeds both tests: the first installs handlers that echo
 * what reached them, the second leaves the stubs in place and checks what local, desktop and
 * production mode refuse. Fixed counts tie the table to the router and to the published
 * description, so a new route has to be entered in the table and the counts raised with it.
 */
#include "served.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torvik::service::web {
namespace {

using testing::PRODUCTION_ENV;
using testing::Served;

// One row of the table. `path` fills the route's parameters with sample values such as r1, and may
// carry a query, as the row with `?ticket=t` does.
struct Target {
  const char* method;
  const char* path;  // a concrete path of the route
  const char* name;  // the handler it must reach
};

// Every program route, reached by its method and a path it matches.
const Target ROUTES[] = {
    {"GET", "/", "index"},
    {"GET", "/app", "application_shell"},
    {"GET", "/account", "account_page"},
    {"GET", "/learn/what-is-a-backtest", "public_learning_article"},
    {"GET", "/robots.txt", "robots_txt"},
    {"GET", "/sitemap.xml", "sitemap_xml"},
    {"GET", "/api/health", "health"},
    {"GET", "/api/indicators/catalog", "indicator_catalog"},
    {"POST", "/api/auth/register", "register"},
    {"POST", "/api/auth/verify", "verify_email"},
    {"POST", "/api/auth/login", "login"},
    {"POST", "/api/auth/logout", "logout"},
    {"GET", "/api/auth/me", "auth_me"},
    {"POST", "/api/auth/desktop-handoff", "create_desktop_auth_handoff"},
    {"POST", "/api/auth/desktop-exchange", "exchange_desktop_auth_handoff"},
    {"GET", "/api/auth/google/start", "google_start"},
    {"GET", "/api/auth/google/callback", "google_callback"},
    {"POST", "/api/runs", "create_run"},
    {"GET", "/api/runs", "runs"},
    {"GET", "/api/runs/r1", "get_run"},
    {"GET", "/api/runs/r1/candidates/2", "get_run_candidate"},
    {"DELETE", "/api/runs/r1/candidates/2", "delete_run_candidate"},
    {"DELETE", "/api/runs/r1", "delete_saved_run"},
    {"GET", "/api/prop-presets", "prop_presets"},
    {"GET", "/api/runs/r1/events", "run_events"},
    {"POST", "/api/runs/r1/cancel", "cancel_run"},
    {"POST", "/api/runs/r1/pause", "pause_run"},
    {"POST", "/api/runs/r1/resume", "resume_run"},
    {"GET", "/api/runs/r1/download", "download_run"},
    {"POST", "/api/correlation", "correlate"},
    {"POST", "/api/mt5/pairing", "mt5_new_pairing"},
    {"POST", "/api/mt5/pair", "mt5_pair"},
    {"POST", "/api/mt5/heartbeat", "mt5_heartbeat"},
    {"GET", "/api/mt5/status", "mt5_status"},
    {"DELETE", "/api/mt5/link", "mt5_revoke"},
    {"POST", "/api/mt5/import/start", "mt5_import_start"},
    {"GET", "/api/mt5/import/config?ticket=t", "mt5_import_config"},
    {"POST", "/api/mt5/import/chunk", "mt5_import_chunk"},
    {"GET", "/api/mt5/auto/status", "mt5_auto_status"},
    {"POST", "/api/mt5/auto/history/start", "mt5_auto_history_start"},
    {"GET", "/api/mt5/auto/history/start", "mt5_auto_history_status"},
    {"GET", "/api/mt5/ea", "download_mt5_ea"},
    {"GET", "/api/sample-dataset/status", "sample_dataset_status"},
    {"POST", "/api/sample-dataset/download", "sample_dataset_download"},
    {"GET", "/api/datasets", "datasets"},
    {"POST", "/api/datasets/import?filename=x.csv", "import_csv"},
    {"GET", "/api/datasets/x.csv/preview", "preview"},
    {"GET", "/api/datasets/x.csv/download", "download_dataset"},
    {"DELETE", "/api/datasets/import", "delete_dataset"},
    {"GET", "/api/strategies", "get_strategies"},
    {"POST", "/api/strategies", "archive_strategy"},
    {"POST", "/api/strategies/import-mql5", "import_mql5_strategy"},
    {"POST", "/api/strategies/import-pinescript", "import_pinescript_strategy"},
    {"PUT", "/api/strategies/s1/pinescript", "update_pinescript_strategy"},
    {"GET", "/api/strategies/s1/pinescript/download", "download_imported_pinescript"},
    {"DELETE", "/api/strategies/import-mql5", "delete_strategy"},
    {"POST", "/api/exports", "export_strategy"},
    {"POST", "/api/exports/pinescript", "export_pinescript_strategy"},
    {"GET", "/api/exports/e1/pinescript", "download_pinescript_export"},
    {"GET", "/api/exports/e1/download", "download_export"},
    {"GET", "/api/exports/e1/manifest", "download_export_manifest"},
    {"GET", "/api/ai/ollama/status", "local_ollama_status"},
    {"POST", "/api/ai/ollama/chat", "local_ollama_chat"},
    {"POST", "/api/ai/ollama/stop", "local_ollama_stop"},
    {"GET", "/api/ai/gguf/files", "local_gguf_files"},
    {"POST", "/api/ai/gguf/download", "start_gguf_download"},
    {"GET", "/api/ai/gguf/download/j1", "gguf_download_status"},
    {"POST", "/api/ai/ollama/import-gguf", "start_gguf_import"},
    {"GET", "/api/ai/ollama/import-gguf/j1", "gguf_import_status"},
};

// Sends a row with a body that suits its path. Whatever is not GET, POST or PUT goes out as
// DELETE, so a row with a further method needs its own branch here.
httplib::Result send(httplib::Client& c, const Target& t) {
  const std::string method = t.method;
  const std::string path = t.path;
  // Matching by prefix covers the POST with its query as well as the DELETE on the same path; both
  // are sent as CSV. The other bodies are JSON with the one field `extra`, which the first test
  // expects to vanish.
  const bool csv = path.rfind("/api/datasets/import", 0) == 0;
  const std::string body = csv ? "time,open\n" : "{\"extra\": [1, 2]}";
  const char* type = csv ? "text/csv" : "application/json";
  if (method == "GET") return c.Get(path.c_str());
  if (method == "POST") return c.Post(path.c_str(), body, type);
  if (method == "PUT") return c.Put(path.c_str(), body, type);
  return c.Delete(path.c_str(), body, type);
}

// Looks a route up by its handler name, which must be unique for the answer to be meaningful. An
// unknown name is recorded as a test failure, and `None` is returned merely because the function
// has to return something.
Caller caller_of(const App& app, const std::string& name) {
  for (const auto& r : app.router().routes()) {
    if (r->name == name) return r->caller;
  }
  ADD_FAILURE() << "no route " << name;
  return Caller::None;
}

TEST(RouteTable, EveryRouteIsReachedByMethodAndPath) {
  Served s({}, [](App& app) {
    std::set<std::string> names;
    for (const auto& r : app.router().routes()) {
      // Routes left out of the description are skipped: they keep the handlers they have and are
      // not part of the 69.
      if (!r->in_schema) continue;
      names.insert(r->name);
      // The name is taken from the route that was matched and not from the loop, so the reply
      // shows where the router really sent the request.
      app.router().set_handler(HandlerKey(r->name), [](Call& call) -> Reply {
        return json::Json{{"name", call.route.name},
                          {"params", call.params},
                          {"body", call.body},
                          {"identity", call.identity ? json::Json(call.identity->email) : json::Json()}};
      });
    }
    // The names are collected in a set, so two routes with the same handler name would count once
    // and miss the total.
    EXPECT_EQ(names.size(), 69u);
    // Only the link needs a hook here. The service runs in local mode, which names the caller of
    // `User` routes itself.
    app.set_identity_hook(Caller::LinkToken, [](Call&) { return Identity{"linked"}; });
  });
  EXPECT_EQ(std::size(ROUTES), 69u);
  auto c = s.client();
  for (const auto& t : ROUTES) {
    SCOPED_TRACE(std::string(t.method) + " " + t.path);
    auto res = send(*c, t);
    ASSERT_TRUE(res);
    // The prefix fits three rows. The history status is taken out because it answers in this mode,
    // which leaves the two that are refused; their reply comes from no echo handler, so the checks
    // below are skipped for them.
    if (std::string(t.name).rfind("mt5_auto_", 0) == 0 && std::string(t.name) != "mt5_auto_history_status") {
      EXPECT_EQ(res->status, 404);  // the desktop-only routes refuse outside desktop mode
      EXPECT_EQ(res->body, R"({"detail":"MT5 auto-detect is desktop-only"})");
      continue;
    }
    // Ends the test here if the reply is a refusal, since its body would lack the fields read
    // next.
    ASSERT_EQ(res->status, 200) << res->body;
    auto reply = json::parse(res->body);
    EXPECT_EQ(reply["name"], t.name);
    // The handler hears who calls: nobody on open routes, the local user, the link's identity.
    const Caller rule = caller_of(*s.app, t.name);
    EXPECT_EQ(reply["identity"], rule == Caller::None ? json::Json() : json::Json(rule == Caller::User ? "local" : "linked"));
    // Undeclared body fields are dropped before the handler sees the body.
    if (reply["body"].is_object()) {
      // `send` puts nothing but `extra` into its JSON bodies, so once that is dropped the object
      // has to be empty.
      EXPECT_TRUE(reply["body"].empty());
    }
  }
  // Parameters are bound by name; path segments are percent-decoded and the query defaults apply.
  auto reply = json::parse(c->Get("/api/runs/a%20b/candidates/%2B7")->body);
  // `a%20b` arrives as "a b", and `%2B7` is decoded to "+7" before it is read as the integer 7.
  // The text is compared whole, so the order of the parameters counts too.
  EXPECT_EQ(json::dumps(reply["params"]), R"({"run_id": "a b", "rank": 7})");
  reply = json::parse(c->Get("/api/runs/r1/events")->body);
  // `since` was not sent, so its default of 0 is filled in, as a number and not as text.
  EXPECT_EQ(json::dumps(reply["params"]), R"({"run_id": "r1", "since": 0})");
  reply = json::parse(c->Get("/api/runs/r1/events?since=12")->body);
  EXPECT_EQ(reply["params"]["since"], 12);
  reply = json::parse(c->Get("/api/mt5/auto/history/start")->body);
  // The same path means two things: POST starts a history job, while GET asks for the status of a
  // job, so here "start" is read as the job's id.
  EXPECT_EQ(reply["params"]["job_id"], "start");
}

// No handlers are installed, so a route answers with its 501 stub unless the mode refuses it first
// with a 404 of its own wording.
TEST(RouteTable, StubsAndTheRefusalsOfEachMode) {
  struct Mode {
    const char* name;
    Environment env;
  };
  const Mode modes[] = {{"local", {}}, {"desktop", {{"TORVIK_DESKTOP", "1"}}}, {"production", PRODUCTION_ENV}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    // Each mode gets a new service built from its own environment, so nothing carries over from
    // the mode before.
    Served s(mode.env);
    const std::string m = mode.name;
    auto c = s.client();
    for (const auto& t : ROUTES) {
      SCOPED_TRACE(std::string(t.method) + " " + t.path);
      const std::string name = t.name;
      auto res = send(*c, t);
      ASSERT_TRUE(res);
      // This is the reply of a route that no rule of the mode touches; the branches below replace
      // it for the refused ones.
      int status = 501;
      std::string detail = "Not implemented yet";
      // The history status is not named here, so its stub is expected to answer outside desktop
      // mode too.
      if (m != "desktop" && (name == "mt5_auto_status" || name == "mt5_auto_history_start")) {
        status = 404;
        detail = "MT5 auto-detect is desktop-only";
      } else if (m == "desktop" && name == "exchange_desktop_auth_handoff") {
        status = 404;
        detail = "Desktop handoff exchange is available on the account service";
      } else if (m == "production" && std::string(t.path).rfind("/api/ai/", 0) == 0) {
        // The prefix takes in all eight rows under /api/ai/, and a row added there later is
        // expected to be refused in production as well.
        status = 404;
        detail = "Local AI endpoints are available only in the desktop/local app";
      }
      EXPECT_EQ(res->status, status);
      // The expected body is written by `json_text` and compared as text, so spacing counts and a
      // further field in the reply would be noticed.
      EXPECT_EQ(res->body, json_text(json::Json{{"detail", detail}}));
    }
    // The documentation exists outside production only; the route description always.
    const int docs = m == "production" ? 404 : 200;
    EXPECT_EQ(c->Get("/api/docs")->status, docs);
    EXPECT_EQ(c->Get("/docs/oauth2-redirect")->status, docs);
    auto openapi = c->Get("/openapi.json");
    ASSERT_EQ(openapi->status, 200);
    auto doc = json::parse(openapi->body);
    std::size_t operations = 0;
    // A path counts once for each of its methods, so GET and POST on /api/runs make two. The total
    // is the same in each mode, which means that routes a mode refuses are still described.
    for (auto& [path, methods] : doc["paths"].items()) operations += methods.size();
    EXPECT_EQ(operations, 69u);
    EXPECT_EQ(doc["info"]["version"], "0.2.0");
    // Index 1 is `rank`, behind `run_id`, in the order in which the path names them.
    EXPECT_EQ(doc["paths"]["/api/runs/{run_id}/candidates/{rank}"]["get"]["parameters"][1]["schema"]["type"], "integer");
    // A fixed count: a model added to the description or dropped from it has to change this
    // number.
    EXPECT_EQ(doc["components"]["schemas"].size(), 22u);
  }
}

}  // namespace
}  // namespace torvik::service::web
