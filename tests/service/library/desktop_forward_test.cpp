// The desktop forwarding against a fake session link: what each route sends, the ids refused
// before anything is sent, the archive's snapshot, the link's failures and relayed downloads.
#include "service/core/schema.hpp"
#include "service/library/desktop_forward.hpp"
#include "service/library/records.hpp"
#include "service/web/http_error.hpp"
#include "tests/service/library/fake_link.hpp"
#include "tests/service/library/served.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvik::library::testing {
namespace {

using service::web::HttpError;

// One call of a route as the web core hands it to its handler.
struct CallOf {
  // Members are initialised in the order they are declared, so the four objects that call is built
  // on have to stand before it.
  service::web::Request request;
  service::web::Response reply;
  std::vector<service::web::Task> tasks;
  service::web::Route route;
  // The call refers to the objects above and does not own them, which is why the constructor can
  // still set the route's name afterwards. A copied CallOf would have its call bound to the
  // source's members, so build one in place for each use.
  service::web::Call call{request, reply, tasks, route, Json::object(), nullptr, std::nullopt};
  CallOf(const char* handler, Json params, Json body) {
    // The handler's name selects what is forwarded; the tests set no path or method on the
    // request.
    route.name = handler;
    call.params = std::move(params);
    call.body = std::move(body);
  }
};

// 32 hex digits in both cases, so it passes the id check and also shows whether the case of an id
// survives forwarding.
constexpr const char* kId = "0123456789ABCDEF0123456789abcdef";

TEST(DesktopForwarding, EachRouteSendsItsPathMethodAndBodyInModelOrder) {
  const Json sid{{"strategy_id", kId}}, eid{{"export_id", kId}};
  const std::string id(kId);
  struct Case {
    const char* handler;
    Json params;
    Json body;  // as validated, members in any order, extra ones too
    const char* path;
    const char* method;
    const char* sent;  // the body sent, or "" for none
  };
  // The members sent follow the model's order, not the input's: source, filename, extra goes out
  // as filename, source, with the unknown member dropped. The archive's payload is free-form and
  // keeps its own order, b before a. The export bodies carry "abcdefghijk" as strategy_id, which
  // shows that the 32-digit rule is not applied to ids in a body.
  const Case cases[] = {
      {"get_strategies", Json::object(), nullptr, "/api/strategies", "GET", ""},
      {"archive_strategy", Json::object(), Json{{"payload", {{"b", 1}, {"a", 2}}}, {"name", " x "}}, "/api/strategies", "POST",
       R"({"name":" x ","payload":{"b":1,"a":2}})"},
      {"import_mql5_strategy", Json::object(), Json{{"source", "s"}, {"filename", "a.txt"}, {"extra", 1}},
       "/api/strategies/import-mql5", "POST", R"({"filename":"a.txt","source":"s"})"},
      {"import_pinescript_strategy", Json::object(), Json{{"source", "s"}, {"filename", "f"}},
       "/api/strategies/import-pinescript", "POST", R"({"filename":"f","source":"s"})"},
      {"update_pinescript_strategy", sid, Json{{"source", "s"}}, "/api/strategies/{}/pinescript", "PUT", R"({"source":"s"})"},
      {"download_imported_pinescript", sid, nullptr, "/api/strategies/{}/pinescript/download", "GET", ""},
      {"delete_strategy", sid, nullptr, "/api/strategies/{}", "DELETE", ""},
      {"export_strategy", Json::object(),
       Json{{"max_spread_points", 40}, {"reward_risk", 2.0}, {"stop_loss_points", 300}, {"risk_percent", 0.5},
            {"strategy_id", "abcdefghijk"}},
       "/api/exports", "POST",
       R"({"strategy_id":"abcdefghijk","risk_percent":0.5,"stop_loss_points":300,"reward_risk":2.0,"max_spread_points":40})"},
      {"export_pinescript_strategy", Json::object(), Json{{"strategy_id", "abcdefghijk"}}, "/api/exports/pinescript", "POST",
       R"({"strategy_id":"abcdefghijk"})"},
      {"download_pinescript_export", eid, nullptr, "/api/exports/{}/pinescript", "GET", ""},
      {"download_export", eid, nullptr, "/api/exports/{}/download", "GET", ""},
      {"download_export_manifest", eid, nullptr, "/api/exports/{}/manifest", "GET", ""},
  };
  for (const auto& c : cases) {
    // A fresh link for each case keeps the record of sent requests to one entry. The size is
    // asserted before that entry is read, since indexing an empty list would be undefined.
    FakeLink fake;
    CallOf call(c.handler, c.params, c.body);
    forward_to_account_service(fake.link(), call.call);
    ASSERT_EQ(fake.sent.size(), 1u) << c.handler;
    std::string path = c.path;
    // Only routes with an id in their path hold the placeholder. For delete_strategy,
    // "/api/strategies/{}" becomes "/api/strategies/" followed by kId.
    if (auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, id);  // upper case kept
    EXPECT_EQ(fake.sent[0].path, path) << c.handler;
    EXPECT_EQ(fake.sent[0].method, c.method) << c.handler;
    // The bodies are compared as text, because a comparison of JSON objects need not notice a
    // changed member order, and that order is what this test holds.
    EXPECT_EQ(fake.sent[0].body ? fake.sent[0].body->dump() : "", c.sent) << c.handler;
  }
}

TEST(DesktopForwarding, IdsThatAreNot32HexDigitsAreRefusedWithNothingSent) {
  struct Case {
    const char* handler;
    const char* param;
    const char* detail;
  };
  // The detail depends on the route as well as on the kind of id: a strategy_id is refused with
  // one text for deletion and another for the Pine Script routes.
  const Case cases[] = {
      {"delete_strategy", "strategy_id", "Archived strategy not found"},
      {"update_pinescript_strategy", "strategy_id", "Imported Pine Script was not found in this account's archive."},
      {"download_imported_pinescript", "strategy_id", "Imported Pine Script was not found in this account's archive."},
      {"download_export", "export_id", "Export not found"},
      {"download_export_manifest", "export_id", "Export not found"},
      {"download_pinescript_export", "export_id", "Export not found"},
  };
  for (const auto& c : cases) {
    // The bad ids are too short, one digit short, one digit long, and of the right length with one
    // wrong character. The last is 30 + 2 = 32 characters long, so a length check alone would let
    // its slash into the forwarded path.
    for (const std::string& bad : std::vector<std::string>{"abc", std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                                  std::string(30, 'a') + "/x"}) {
      FakeLink fake;
      CallOf call(c.handler, Json{{c.param, bad}}, Json{{"source", "s"}});
      try {
        forward_to_account_service(fake.link(), call.call);
        // Reached only when nothing was thrown; without it, a forwarded bad id would skip the
        // checks in the catch block.
        ADD_FAILURE() << c.handler << " forwarded " << bad;
      } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.detail(), c.detail);
      }
      // The right refusal is not enough: the id has to be judged before the link is used.
      EXPECT_TRUE(fake.sent.empty()) << c.handler << " " << bad;
    }
  }
}

TEST(DesktopForwarding, WithoutALinkAndWithTheLinksFailures) {
  // Turns both outcomes into one comparable pair: the status and detail of a refusal, or 200 with
  // an empty text when the call returns.
  const auto status_of = [](const DesktopLink& link, const char* handler, Json params) {
    CallOf call(handler, std::move(params), nullptr);
    try {
      forward_to_account_service(link, call.call);
    } catch (const HttpError& e) {
      return std::pair(e.status(), e.detail());
    }
    return std::pair(200, std::string());
  };
  // One route that answers with JSON and one that relays a download, since the link has a separate
  // function for each. The id is well formed, so the 503 comes from the missing link and not from
  // the id check.
  for (const char* handler : {"get_strategies", "download_export"}) {
    EXPECT_EQ(status_of({}, handler, Json{{"export_id", kId}}), std::pair(503, std::string(kAccountServiceUnreachable)));
  }
  // The link's refusals pass through unchanged.
  const DesktopLink refusing{[](service::web::Request&, const ForwardedRequest&) -> Json {
                               throw HttpError(404, "Archived strategy not found");
                             },
                             nullptr};
  // A malformed id would give this same status and text without reaching the link, so the test
  // depends on kId being valid.
  EXPECT_EQ(status_of(refusing, "delete_strategy", Json{{"strategy_id", kId}}),
            std::pair(404, std::string("Archived strategy not found")));
}

TEST(DesktopForwarding, RelayedDownloadsKeepStatusTypeANameAndAFewMegabytes) {
  struct Case {
    RawReply reply;
    int status;
    const char* detail_or_type;
    const char* disposition;
  };
  // The media type is lower-cased and loses its charset. Of a file name only the last path part is
  // kept, so ..\..\evil "x".json becomes evil "x".json, quoted again for the header. A line break
  // would start a new header, so it turns into __ in the plain name and %0D%0A in the encoded one.
  // A type outside the accepted ones, or one byte over the limit, gives 503. Failures keep their
  // status, and their detail too if it is a non-empty JSON text.
  const Case cases[] = {
      {{200, "text/plain; charset=utf-8", "attachment; filename=\"torvik-quarn-abc.mq5\"", "//+"}, 200, "text/plain",
       "attachment; filename=\"torvik-quarn-abc.mq5\""},
      {{200, "Application/JSON", "attachment; filename=\"..\\\\..\\\\evil \\\"x\\\".json\"", "{}"}, 200, "application/json",
       "attachment; filename=\"evil \\\"x\\\".json\""},
      {{200, "text/plain", "", "x"}, 200, "text/plain", "attachment; filename=\"torvik-quarn-export\""},
      {{200, "text/plain", "attachment; filename=\"a\r\nSet-Cookie: x\"", "x"}, 200, "text/plain",
       "attachment; filename=\"a__Set-Cookie: x\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x"},
      {{200, "text/html", "", "<script>"}, 503, kAccountServiceUnreachable, ""},
      {{200, "text/plain", "", std::string(kRelayedDownloadBytes + 1, 'x')}, 503, kAccountServiceUnreachable, ""},
      {{404, "application/json", "", R"({"detail": "Export not found"})"}, 404, "Export not found", ""},
      {{500, "text/plain", "", "boom"}, 500, kAccountVerificationFailed, ""},
      {{403, "application/json", "", R"({"detail": ""})"}, 403, kAccountVerificationFailed, ""},
  };
  for (const auto& c : cases) {
    try {
      const auto r = relayed_download(c.reply);
      EXPECT_EQ(r.status, c.status);
      // For a relayed file this column holds the content type; in the catch block the same column
      // holds the refusal's detail.
      EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.detail_or_type);
      EXPECT_EQ(r.headers.get("Content-Disposition").value_or(""), c.disposition);
      EXPECT_EQ(r.body, c.reply.body);
    } catch (const HttpError& e) {
      // The body is cut to 40 characters because one case is larger than the relay limit and would
      // flood the test output.
      EXPECT_EQ(e.status(), c.status) << c.reply.body.substr(0, 40);
      EXPECT_EQ(e.detail(), c.detail_or_type);
    }
  }
}

TEST(DesktopForwarding, TheArchiveAddsTheSnapshotOfACompletedLocalRunLast) {
  torvik::testing::TempDir dir;
  service::Config config;
  config.DB_PATH = dir.path() / "store.sqlite3";
  service::prepare_database(config.DB_PATH);
  // Writes the run straight into the table, so that its status and owner can be set to
  // combinations the lookup has to turn down.
  const auto seed = [&](const char* id, const Json& result, const char* owner, const char* status) {
    service::db(config.DB_PATH, [&](service::DatabaseConnection& c) {
      c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES (?,?,?,?,?,?)",
                {std::string(id), std::string("t"), std::string("d"), std::string(status), json::dumps(result),
                 std::string(owner)});
    });
  };
  seed("done", run_result(), "me@example.com", "completed");
  // Completed, but almost empty: the dataset is an empty object, run is a number and the selection
  // members are missing. It drives the defaults checked further down.
  seed("sparse", Json{{"dataset", Json::object()}, {"run", 0}}, "me@example.com", "completed");
  seed("failed", run_result(), "me@example.com", "failed");
  seed("theirs", run_result(), "them@example.com", "completed");

  const auto payload_of = [&](const Json& payload) {
    return desktop_archive_body(config, "me@example.com", " name ", payload);
  };
  // The member z stands last in the input so that the order check can tell that the snapshot is
  // appended after the caller's own members.
  const Json body = payload_of(Json{{"run_id", "done"}, {"strategy", selected_strategy()}, {"z", 1}});
  EXPECT_EQ(keys(body), (std::vector<std::string>{"name", "payload"}));
  EXPECT_EQ(body["name"], " name ");
  EXPECT_EQ(keys(body["payload"]), (std::vector<std::string>{"run_id", "strategy", "z", "source_run_snapshot"}));
  // Comparing the dumps holds the snapshot's member order too.
  EXPECT_EQ(body["payload"]["source_run_snapshot"].dump(), source_run_snapshot(run_result()).dump());
  EXPECT_EQ(keys(body["payload"]["source_run_snapshot"]),
            (std::vector<std::string>{"selected_strategy", "selection_config", "dataset", "run"}));
  // A missing selected_strategy becomes null and a missing selection_config an empty object, and
  // the number under run is replaced by an empty object. The snapshot thus has the same four
  // members however little the run stored.
  EXPECT_EQ(payload_of(Json{{"run_id", "sparse"}})["payload"]["source_run_snapshot"].dump(),
            R"({"selected_strategy":null,"selection_config":{},"dataset":{},"run":{}})");
  // Unchanged: a failed, foreign or unknown run, a record with its own snapshot, no run id.
  for (const Json& payload : {Json{{"run_id", "failed"}}, Json{{"run_id", "theirs"}}, Json{{"run_id", "nope"}},
                              Json{{"run_id", "done"}, {"source_run_snapshot", nullptr}}, Json{{"run_id", ""}},
                              Json{{"a", 1}}}) {
    // The run's status and its owner both have to match before anything is added, and a mismatch
    // is passed over without an error. A source_run_snapshot of null counts as present, so the
    // caller's value stands even though the run "done" would qualify.
    EXPECT_EQ(payload_of(payload)["payload"].dump(), payload.dump());
  }
  // An empty payload has to stay an object; "{}" would differ from "null" in the body that is
  // sent.
  EXPECT_EQ(payload_of(Json::object())["payload"].dump(), "{}");
}

}  // namespace
}  // namespace torvik::library::testing
