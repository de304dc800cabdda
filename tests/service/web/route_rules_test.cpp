// The route table enforced: caller rules before handlers, handler keys checked while loading,
// pending routes, and the one mapping of errors to replies.
#include "served.hpp"
#include "engine/errors/errors.hpp"
#include "service/core/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>

namespace torvik::service::web {
namespace {

using testing::PRODUCTION_ENV;
using testing::Served;
using testing::test_route;

// GET /api/auth/me is a `User` route, POST /api/mt5/heartbeat a `LinkToken` one, GET
// /api/prop-presets an open one; each handler answers who called.
void answer_identity(App& app, std::atomic<int>& calls) {
  // The handlers keep a reference to `calls`, so the counter has to outlive the app. It is atomic
  // so that a handler may count on another thread than the one that reads it.
  for (const char* name : {"auth_me", "mt5_heartbeat", "prop_presets"}) {
    app.router().set_handler(HandlerKey(name), [&calls](Call& call) -> Reply {
      ++calls;
      // A missing identity is written as null and not left out, which lets a test tell an open
      // route from one that named its caller.
      return json::Json{{"identity", call.identity ? json::Json(call.identity->email) : json::Json()}};
    });
  }
}

TEST(RouteRules, CallerRulesRunBeforeTheHandler) {
  struct Case {
    const char* mode;
    Environment env;
    const char* me;         // the reply of the `User` route
    const char* heartbeat;  // of the `LinkToken` route
  };
  // No identity hook is set in this test, so a rule that depends on one answers like a route that
  // is not built. Only local mode names a caller by itself, and only on the `User` route.
  const char* const unbuilt = R"({"detail":"Not implemented yet"})";
  const Case cases[] = {
      {"local", {}, R"({"identity":"local"})", unbuilt},
      {"desktop", {{"TORVIK_DESKTOP", "1"}}, unbuilt, unbuilt},
      {"production", PRODUCTION_ENV, unbuilt, unbuilt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    // Declared before the service, so it is destroyed after it and handlers cannot outlive their
    // counter.
    std::atomic<int> calls{0};
    Served s(k.env, [&](App& app) { answer_identity(app, calls); });
    auto c = s.client();
    const auto me = c->Get("/api/auth/me");
    EXPECT_EQ(me->body, k.me);
    EXPECT_EQ(me->status, std::string(k.me) == unbuilt ? 501 : 200);
    EXPECT_EQ(me->get_header_value("X-Frame-Options"), "DENY");
    const auto beat = c->Post("/api/mt5/heartbeat", "{}", "application/json");
    EXPECT_EQ(beat->status, 501);
    EXPECT_EQ(beat->body, k.heartbeat);
    // An open route runs as it is, with nobody as its caller.
    EXPECT_EQ(c->Get("/api/prop-presets")->body, R"({"identity":null})");
    // The open route accounts for one call in each mode and the `User` route adds the second in
    // local mode; the heartbeat adds none.
    EXPECT_EQ(calls, std::string(k.me) == unbuilt ? 1 : 2);  // a refused caller never reaches its handler
  }
}

TEST(RouteRules, IdentityHooksRefuseOrNameTheCaller) {
  std::atomic<int> calls{0};
  Served s(PRODUCTION_ENV, [&](App& app) {
    answer_identity(app, calls);
    app.set_identity_hook(Caller::User, [](Call& call) -> Identity {
      const auto cookie = call.request.cookie("tq_session");
      if (!cookie) throw HttpError(401, "Sign in is required");
      return Identity{*cookie + "@example.com"};
    });
    app.set_identity_hook(Caller::LinkToken, [](Call& call) -> Identity {
      if (call.request.headers.get("X-MT5-Link-Token") != "t1") throw HttpError(401, "Invalid link token");
      return Identity{"owner@example.com"};
    });
  });
  auto c = s.client();
  auto r = c->Get("/api/auth/me");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"detail":"Sign in is required"})");
  // Headers of production mode have to be on a refusal too, not only on replies that come from a
  // handler.
  EXPECT_EQ(r->get_header_value("Strict-Transport-Security").empty(), false);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(c->Get("/api/auth/me", {{"Cookie", "tq_session=ann"}})->body, R"({"identity":"ann@example.com"})");
  EXPECT_EQ(c->Post("/api/mt5/heartbeat", "{}", "application/json")->status, 401);
  EXPECT_EQ(c->Post("/api/mt5/heartbeat", {{"X-MT5-Link-Token", "t1"}}, "{}", "application/json")->body,
            R"({"identity":"owner@example.com"})");
  // The request model is checked before the caller: a bad body is 422 whoever calls.
  EXPECT_EQ(c->Post("/api/mt5/heartbeat", "[", "application/json")->status, 422);
  // The two calls are the request with the cookie and the heartbeat with its token. The three
  // refused requests, among them the one with the broken body, left the counter alone.
  EXPECT_EQ(calls, 2);
  // A route without a caller rule takes no hook.
  EXPECT_THROW(s.app->set_identity_hook(Caller::None, [](Call&) { return Identity{}; }), std::invalid_argument);
}

// Turns the outcome of loading into one string, either the message of the exception or "loaded",
// so that callers need a single comparison. The store is placed in a temporary directory that
// lives until loading has ended.
std::string load_failure(const std::vector<Installer>& subsystems) {
  torvik::testing::TempDir dir;
  std::ostringstream warnings;
  try {
    load_service({{"TORVIK_DB_PATH", (dir.path() / "store.sqlite3").string()}}, dir.path() / "bin", warnings,
                 subsystems);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

TEST(RouteRules, HandlerKeysAreCheckedWhileTheServiceLoads) {
  // A misspelt key stops loading with its name, and so does a built route left without a handler.
  const Installer misspelt = [](App& app) {
    // The other handlers are set first, which leaves the misspelt key as the one thing that can
    // stop loading.
    testing::unbuilt_as_501(app);
    app.router().set_handler(HandlerKey("helth"), not_implemented);
  };
  EXPECT_EQ(load_failure({misspelt}), "no route has the handler name \"helth\"");
  // Without any installer, loading stops at GET / and the message gives both the route and the key
  // it waits for.
  EXPECT_EQ(load_failure({}), "the route GET / has no handler \"index\"");
  EXPECT_EQ(load_failure({testing::unbuilt_as_501}), "loaded");
}

TEST(RouteRules, PendingRoutesAnswer501AndTheDescriptionSaysSo) {
  // A single handler is installed, so one pending route counts as built for this service and the
  // rest stay as they are.
  Served s({}, [](App& app) {
    app.router().set_handler(HandlerKey("prop_presets"), [](Call&) -> Reply { return json::Json::array(); });
  });
  auto c = s.client();
  const auto pending = c->Get("/api/runs/r1/download");
  EXPECT_EQ(pending->status, 501);
  EXPECT_EQ(pending->body, R"({"detail":"Not implemented yet"})");
  EXPECT_EQ(pending->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c->Get("/api/prop-presets")->body, "[]");

  const auto doc = json::parse(c->Get("/openapi.json")->body);
  const auto& paths = doc["paths"];
  const auto& unbuilt = paths["/api/runs/{run_id}/download"]["get"]["responses"];
  ASSERT_TRUE(unbuilt.contains("501"));
  EXPECT_EQ(unbuilt["501"]["description"], "Not implemented yet");
  // The schema fixes `detail` to one constant text, the same that the reply above carried, so
  // description and behaviour cannot drift apart unnoticed.
  EXPECT_EQ(unbuilt["501"]["content"]["application/json"]["schema"]["properties"]["detail"]["const"],
            "Not implemented yet");
  EXPECT_FALSE(paths["/api/prop-presets"]["get"]["responses"].contains("501"));  // built here
  std::size_t marked = 0;
  for (auto& [path, methods] : paths.items()) {
    for (auto& [method, op] : methods.items()) marked += op["responses"].contains("501") ? 1 : 0;
  }
  // One less than the table of pending routes, because the handler set above takes `prop_presets`
  // out of them.
  EXPECT_EQ(marked, std::size(kPendingRoutes) - 1);
}

TEST(RouteRules, ErrorsFromHandlersMapToTheirReplies) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    int status;
    const char* body;  // nullptr: the guard's plain 500
  };
  // The two filesystem errors differ only in their code: a file that does not exist gives 404 with
  // a general text, and a denied one the plain 500. Neither expected body repeats the path held by
  // the exception. A missing key counts as an internal failure and not as bad input, so it gives
  // 500 as well.
  const Case cases[] = {
      {"invalid-value", [] { throw InvalidValueError("Unknown preset \"fast-ish\""); }, 422,
       R"({"detail":"Unknown preset \"fast-ish\""})"},
      {"data", [] { throw DataValidationError("Need at least 300 valid bars; found 12"); }, 422,
       R"({"detail":"Need at least 300 valid bars; found 12"})"},
      {"cancelled", [] { throw RunCancelled(); }, 409, R"({"detail":"Run cancelled by user"})"},
      {"core-input", [] { throw InvalidInputError("Invalid dataset name"); }, 400,
       R"({"detail":"Invalid dataset name"})"},
      {"core-missing", [] { throw MissingFileError("Dataset not found"); }, 404, R"({"detail":"Dataset not found"})"},
      {"no-such-file",
       [] {
         throw std::filesystem::filesystem_error("cannot open", "/secret/path.csv",
                                                 std::make_error_code(std::errc::no_such_file_or_directory));
       },
       404, R"({"detail":"Not Found"})"},
      {"denied",
       [] {
         throw std::filesystem::filesystem_error("cannot open", "/secret/path.csv",
                                                 std::make_error_code(std::errc::permission_denied));
       },
       500, nullptr},
      {"missing-key", [] { throw MissingKeyError("net_profit"); }, 500, nullptr},
      {"other", [] { throw std::runtime_error("boom"); }, 500, nullptr},
  };
  Served s({}, [&](App& app) {
    for (const auto& k : cases) {
      // `k` refers to an element of `cases` and not to a copy made by the loop, so the captured
      // reference stays valid after the loop. `cases` is declared before the service and therefore
      // outlives its handlers.
      app.router().add(test_route("GET", (std::string("/t/raise/") + k.name).c_str(), [&k](Call&) -> Reply {
        k.raise();
        // Not reached, since each case throws; the lambda needs it for its return type.
        return json::Json();
      }));
    }
  });
  auto c = s.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = c->Get((std::string("/t/raise/") + k.name).c_str());
    // Stops the test when no reply came, because the lines below dereference the result.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.body) {
      EXPECT_EQ(r->body, k.body);
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    } else {
      // The plain text holds nothing of the exception, so neither "boom" nor "net_profit" appears
      // in the reply.
      EXPECT_EQ(r->body, "Internal Server Error");
    }
  }
}

}  // namespace
}  // namespace torvik::service::web
