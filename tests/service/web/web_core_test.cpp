/*
 * Checks the service's request handling mostly through a running server: routing, validation, body
 * limits, security and cross-origin headers, local-access checks, sessions, streams, background
 * tasks and concurrency. Most tests load a fresh service with a setup callback that adds small
 * routes, send requests with the HTTP client and compare status, headers and exact body text. A
 * 501 often serves as proof that a request passed the earlier checks and reached a route without a
 * real handler. State that handlers share with a test is declared before the service, so it
 * outlives the server's threads. The last two tests use the state store and the semaphore
 * directly.
 */
#include "served.hpp"
#include "service/web/http_error.hpp"
#include "service/web/session.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace torvik::service::web {
namespace {

using namespace std::chrono_literals;
using testing::PRODUCTION_ENV;
using testing::Served;
using testing::test_route;

// Names checked in both directions: once each on ordinary answers, and absent from the 500 that
// follows an unexpected exception.
const char* const ALWAYS[] = {"X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy", "Permissions-Policy",
                              "Content-Security-Policy"};

// The header collection keeps repeated fields, so a count of exactly 1 also catches a header that
// was added twice. Strict-Transport-Security must be present in production and missing elsewhere,
// where the service is reached over plain HTTP.
void expect_security_headers(const httplib::Headers& h, bool production) {
  for (const char* name : ALWAYS) EXPECT_EQ(h.count(name), 1u) << name;
  EXPECT_EQ(h.find("X-Frame-Options")->second, "DENY");
  EXPECT_EQ(h.find("Content-Security-Policy")->second,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' "
            "data:; connect-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(h.count("Strict-Transport-Security"), production ? 1u : 0u);
}

std::string header(const httplib::Result& r, const char* name) {
  return r->has_header(name) ? r->get_header_value(name) : std::string("<none>");
}

// A raw exchange on a fresh connection, for requests the client library will not send.
std::string raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  // Reading goes on until the server closes, so a request on a connection that is kept open would
  // wait here. The timeout of five seconds makes `read` fail and ends the loop; requests sent with
  // "Connection: close" finish without it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Test routes: a handler that answers its own headers, one that fails, one that answers NaN.
void add_test_routes(App& app) {
  // Headers come from two places, the returned response and `call.reply`, and both have to reach
  // the client. The two X-Frame-Options values must not: the service's own DENY replaces them.
  app.router().add(test_route("GET", "/t/frame", [](Call& call) -> Reply {
    Response r = json_response(json::Json{{"ok", true}});
    r.headers.add("X-Frame-Options", "SAMEORIGIN");
    r.headers.add("X-Frame-Options", "ALLOW-FROM x");
    r.headers.add("Cache-Control", "no-store");
    call.reply.headers.add("X-Extra", "1");
    return r;
  }));
  app.router().add(test_route("GET", "/t/fail", [](Call&) -> Reply { throw std::runtime_error("boom"); }));
  // NaN has no JSON form, so this fails when the reply is turned into text, after the handler
  // itself has returned normally. It must end in the same 500 as a handler that throws.
  app.router().add(test_route("GET", "/t/nan", [](Call&) -> Reply { return json::Json{{"x", std::nan("")}}; }));
  app.router().add(test_route("GET", "/t/text", [](Call&) -> Reply { return json::Json{{"name", "Zürich €"}}; }));
}

TEST(WebCore, RouterAnswersNotFoundWrongMethodAndSlashRedirects) {
  Served s({}, add_test_routes);
  auto c = s.client();
  // A path under `/api/` that matches no route gets the JSON "detail" body, like the other errors.
  auto r = c->Get("/api/nothing-here");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"detail":"Not Found"})");
  r = c->Patch("/api/runs", "", "application/json");
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, R"({"detail":"Method Not Allowed"})");
  // HEAD is listed although the routes are for GET and POST, because it is answered wherever GET
  // is.
  EXPECT_EQ(header(r, "Allow"), "GET, POST, HEAD");
  // The location keeps the path and query as sent (the client library decodes it, so read the wire).
  const auto wire = raw_exchange(s.port(), "GET /api/runs/?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                               std::to_string(s.port()) + "\r\nConnection: close\r\n\r\n");
  // 307 makes the client repeat the same method and body at the new address. The escaped space in
  // the query must come back as "%20", not decoded.
  EXPECT_EQ(wire.rfind("HTTP/1.1 307", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nLocation: /api/runs?x=1&y=%20\r\n"), std::string::npos) << wire;
  r = c->Get("/api/health/");
  EXPECT_EQ(header(r, "Location"), "/api/health");
  // Only the path decides a redirect: the slash-toggled path takes no POST, and says so after it.
  EXPECT_EQ(c->Post("/api/health/", "", "application/json")->status, 307);
  // A parameter takes one non-empty segment.
  EXPECT_EQ(c->Post("/api/runs//cancel", "", "application/json")->status, 404);
  // HEAD is GET without a body.
  auto head = c->Head("/t/text");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(header(head, "Content-Type"), "application/json");
  expect_security_headers(head->headers, false);
  // JSON is compact UTF-8 with non-ASCII characters as themselves.
  EXPECT_EQ(c->Get("/t/text")->body, "{\"name\":\"Zürich €\"}");
}

TEST(WebCore, HttpErrorsBecomeDetailReplies) {
  struct Case {
    int status;
    const char* body;  // what the reply carries
  };
  // 204, 205 and 304 are statuses whose replies carry no content, so the message given to
  // `HttpError` is dropped there. The extra header must arrive in each case.
  const Case cases[] = {{401, R"({"detail":"Not signed in"})"}, {409, R"({"detail":"Not signed in"})"},
                        {204, ""}, {304, ""}, {205, ""}};
  Served s({}, [](App& app) {
    auto route = test_route("GET", "/t/error/{status}", [](Call& call) -> Reply {
      throw HttpError(static_cast<int>(call.params["status"].get<std::int64_t>()), "Not signed in",
                      {{"WWW-Authenticate", "Bearer"}});
    });
    // Declaring the parameter as an integer is what lets the handler read it as a number: the text
    // from the path has been converted before the handler runs.
    route.params = {{"status", ParamIn::Path, FieldType::Integer, true, nullptr}};
    app.router().add(std::move(route));
  });
  auto c = s.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    auto r = c->Get("/t/error/" + std::to_string(k.status));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(header(r, "WWW-Authenticate"), "Bearer");
    expect_security_headers(r->headers, false);
  }
}

TEST(WebCore, ParametersAndBodiesFailWith422BeforeTheHandler) {
  // Counts handler runs over the four routes below. It has to stay at 0 through the failing cases,
  // which shows that validation comes before the handler.
  std::atomic<int> calls{0};
  Served s({}, [&](App& app) {
    auto& model = app.model("RunRequest");
    // The model is filled in by the test so that its limits are known here: `dataset` is required
    // with 1 to 64 characters, `islands` is 1 to 16 and defaults to 4, and `mode` is one of two
    // words and defaults to "fast".
    Field dataset = required_field("dataset", FieldType::Text);
    dataset.min_length = 1;
    dataset.max_length = 64;
    Field islands = optional_field("islands", FieldType::Integer, 4);
    islands.ge = 1.0;
    islands.le = 16.0;
    Field mode = optional_field("mode", FieldType::Text, "fast");
    mode.choices = {"fast", "deep"};
    model.fields = {dataset, islands, mode};
    for (const char* name : {"create_run", "get_run_candidate", "run_events", "import_csv"}) {
      app.router().set_handler(HandlerKey(name), [&](Call& call) -> Reply {
        ++calls;
        // Echoes what the handler was given after validation, so the final check can see defaults
        // filled in and unknown fields removed.
        return json::Json{{"body", call.body}, {"params", call.params}};
      });
    }
  });
  auto c = s.client();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* type;
    std::string errors;  // the "detail" list, compact
  };
  // Field errors are collected, not cut off at the first, and come in the order the model declares
  // the fields: the body with `islands`, `mode`, `dataset` is answered with `dataset`, `islands`,
  // `mode`. A body that is no object gives one error for the whole. A number written 2.0 is not
  // taken as an integer.
  const Case cases[] = {
      {"GET", "/api/runs/r1/candidates/two", "", "",
       R"([{"type":"int_parsing","loc":["path","rank"],"msg":"Input should be a valid integer, unable to parse string as an integer"}])"},
      {"GET", "/api/runs/r1/events?since=1.5", "", "",
       R"([{"type":"int_parsing","loc":["query","since"],"msg":"Input should be a valid integer, unable to parse string as an integer"}])"},
      {"POST", "/api/datasets/import", "a,b\n", "text/csv",
       R"([{"type":"missing","loc":["query","filename"],"msg":"Field required"}])"},
      {"POST", "/api/runs", "{\"dataset\": ", "application/json",
       R"([{"type":"json_invalid","loc":["body"],"msg":"JSON decode error"}])"},
      {"POST", "/api/runs", "[1, 2]", "application/json",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object"}])"},
      {"POST", "/api/runs", "", "application/json", R"([{"type":"missing","loc":["body"],"msg":"Field required"}])"},
      {"POST", "/api/runs", "{\"dataset\": \"x\"}", "text/plain",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a JSON object sent as application/json"}])"},
      {"POST", "/api/runs", R"({"islands": 0, "mode": "slow", "dataset": ""})", "application/json",
       R"([{"type":"too_short","loc":["body","dataset"],"msg":"Input should have at least 1 characters"},)"
       R"({"type":"greater_than_equal","loc":["body","islands"],"msg":"Input should be greater than or equal to 1"},)"
       R"({"type":"enum","loc":["body","mode"],"msg":"Input should be 'fast', 'deep'"}])"},
      {"POST", "/api/runs", R"({"islands": 2.0})", "application/json",
       R"([{"type":"missing","loc":["body","dataset"],"msg":"Field required"},)"
       R"({"type":"int_type","loc":["body","islands"],"msg":"Input should be a valid integer"}])"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + std::string(" ") + k.body);
    auto r = std::string(k.method) == "GET" ? c->Get(k.path) : c->Post(k.path, k.body, k.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    // Compared as complete text, so the order of keys and errors and the compact form are part of
    // the check.
    EXPECT_EQ(r->body, "{\"detail\":" + k.errors + "}");
    expect_security_headers(r->headers, false);
  }
  EXPECT_EQ(calls, 0);
  // A valid body keeps the declared fields only, with defaults; the media type may carry a charset.
  auto r = c->Post("/api/runs", R"({"dataset": "X_M1.csv", "unknown": 1})", "application/json; charset=utf-8");
  // `unknown` is dropped, and `islands` and `mode` are filled from their defaults. The charset
  // behind the media type doesn't stop the body from being read as JSON.
  EXPECT_EQ(r->body, R"({"body":{"dataset":"X_M1.csv","islands":4,"mode":"fast"},"params":{}})");
  EXPECT_EQ(calls, 1);
}

TEST(WebCore, BodiesAreCappedAndAStreamedBodyIsRefusedBeforeItIsRead) {
  // Stays 0 unless the import handler reads something, so it shows whether a refused upload was
  // touched. It is atomic because the server's thread writes it and the test reads it.
  std::atomic<std::size_t> read_bytes{0};
  Served s({}, [&](App& app) {
    app.router().set_handler(HandlerKey("import_csv"), [&](Call& call) -> Reply {
      call.request.read_body([&](const char*, std::size_t n) {
        read_bytes += n;
        return true;
      });
      return json::Json{{"read", read_bytes.load()}};
    });
    auto small = test_route("POST", "/t/raw", [](Call& call) -> Reply {
      std::size_t n = 0;
      call.request.read_body([&](const char*, std::size_t size) {
        n += size;
        return true;
      });
      return json::Json{{"read", n}};
    });
    small.raw_body = true;
    // Ten bytes put the limit within easy reach: "0123456789" just fits, and one more character is
    // refused with 413.
    small.body_cap = 10;
    app.router().add(std::move(small));
  });
  auto c = s.client();
  // One byte over the limit. The body is all blanks and not valid JSON, so a 413 instead of a 422
  // also shows that size is checked before content.
  const std::string big(kJsonBodyCap + 1, ' ');
  auto r = c->Post("/api/runs", big, "application/json");
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"({"detail":"Request body too large"})");
  expect_security_headers(r->headers, false);
  // Without a declared length, the cap holds while reading.
  std::size_t sent = 0;
  r = c->Post(
      "/api/runs",
      [&](std::size_t, httplib::DataSink& sink) {
        // The provider gives no total length, so the server can't refuse from the head. It goes on
        // to more than 10000 bytes past the cap, which leaves room for the server to notice while
        // reading; the offset argument isn't needed.
        if (sent > kJsonBodyCap + 10000) {
          sink.done();
          return true;
        }
        std::string piece(4096, ' ');
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // A raw-body route has its own cap, checked from the length and while reading.
  EXPECT_EQ(c->Post("/t/raw", "0123456789", "text/csv")->body, R"({"read":10})");
  EXPECT_EQ(c->Post("/t/raw", "0123456789x", "text/csv")->status, 413);
  // The import without its file name is refused before any byte of the upload is read.
  r = c->Post("/api/datasets/import", std::string(100000, 'x'), "text/csv");
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(read_bytes, 0u);
  // A body too large to drop closes the connection after the reply.
  r = c->Post("/api/datasets/import", std::string(5 << 20, 'x'), "text/csv");
  // The server may close while the client is still writing 5 MiB, and the client library then
  // reports a failed exchange instead of the reply. Both outcomes are accepted; what must hold is
  // that the handler read nothing.
  if (r) {
    EXPECT_EQ(r->status, 422);
  }
  EXPECT_EQ(read_bytes, 0u);
  // The same upload with its file name reaches the handler. The total is exactly this body's
  // 100000 bytes because the refused uploads before it added nothing.
  r = c->Post("/api/datasets/import?filename=a.csv", std::string(100000, 'x'), "text/csv");
  EXPECT_EQ(r->body, R"({"read":100000})");
}

TEST(WebCore, SecurityHeadersOnEveryKindOfAnswerButTheGuards) {
  for (bool production : {false, true}) {
    SCOPED_TRACE(production);
    // Production needs its own settings, which `PRODUCTION_ENV` supplies. The allowed origin is
    // added in both modes so that the preflight request below has one to match.
    Environment env = production ? PRODUCTION_ENV : Environment{};
    env["CORS_ALLOWED_ORIGINS"] = "https://ui.example";
    Served s(env, [](App& app) {
      add_test_routes(app);
      app.router().add(test_route("GET", "/t/stream", [](Call&) -> Reply {
        auto left = std::make_shared<int>(3);
        return live_stream_response(
            [left](const StreamControl&) -> std::optional<std::string> {
              // The count is compared before it is lowered: starting from 3, the frames carry 2, 1
              // and 0, and the fourth call finds 0 and ends the stream.
              if ((*left)-- == 0) return std::nullopt;
              return "data: " + std::to_string(*left) + "\n\n";
            },
            "text/event-stream");
      }));
    });
    auto c = s.client();
    std::vector<httplib::Result> answers;
    answers.push_back(c->Get("/api/health"));                                  // a route (501 stub)
    answers.push_back(c->Get("/nowhere"));                                     // 404
    answers.push_back(c->Patch("/api/runs", "", "application/json"));          // 405
    answers.push_back(c->Get("/api/runs/"));                                   // 307
    answers.push_back(c->Post("/api/runs", std::string(2 << 20, ' '), "application/json"));  // 413
    answers.push_back(c->Get("/api/runs/r/candidates/x"));                     // 422
    answers.push_back(c->Get("/static/app.js"));                               // the mount
    answers.push_back(c->Options("/api/runs", {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "POST"}}));
    answers.push_back(c->Get("/api/ai/gguf/files"));                           // a refusal in production
    answers.push_back(c->Get("/t/frame"));
    answers.push_back(c->Get("/t/stream"));
    // The last two answers are looked at again below. References into the vector stay valid
    // because nothing is added to it from here on.
    const auto& frame = answers[answers.size() - 2];
    const auto& stream = answers.back();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(answers[i]);
      expect_security_headers(answers[i]->headers, production);
    }
    // The handler added two values of its own, and one header is left. Its Cache-Control and the
    // header set through `call.reply` have no counterpart among the service's headers and pass
    // unchanged.
    EXPECT_EQ(frame->get_header_value_count("X-Frame-Options"), 1u);
    EXPECT_EQ(header(frame, "Cache-Control"), "no-store");
    EXPECT_EQ(header(frame, "X-Extra"), "1");
    EXPECT_EQ(stream->body, "data: 2\n\ndata: 1\n\ndata: 0\n\n");
    EXPECT_EQ(header(stream, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(stream, "X-Accel-Buffering"), "no");
    EXPECT_EQ(header(stream, "Content-Type"), "text/event-stream");
    // The guard's 500 carries none of them, and the server keeps serving.
    for (const char* path : {"/t/fail", "/t/nan"}) {
      auto r = c->Get(path);
      EXPECT_EQ(r->status, 500);
      // The body is a fixed text, so the exception's message "boom" does not get out to the
      // client.
      EXPECT_EQ(r->body, "Internal Server Error");
      for (const char* name : ALWAYS) EXPECT_FALSE(r->has_header(name)) << name;
    }
    EXPECT_EQ(c->Get("/nowhere")->status, 404);
  }
}

TEST(WebCore, CrossOriginRulesWithAndWithoutOrigins) {
  {
    Served s;
    auto c = s.client();
    // With no origins configured there is no preflight handling, even for the service's own
    // origin: OPTIONS is treated as one more method the route doesn't have.
    auto r = c->Options("/api/runs", {{"Origin", s.origin()}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r->status, 405);
    for (const auto& [name, value] : r->headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
  }
  // The list is tidied when it is read: the slash after the first origin and the blank before the
  // second must not count, since browsers send an origin without either.
  Served s(Environment{{"CORS_ALLOWED_ORIGINS", "https://ui.example/, https://b.example"}});
  auto c = s.client();
  auto r = c->Options("/api/runs", {{"Origin", "https://ui.example"},
                                    {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "x-csrf-token, content-type"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "https://ui.example");
  EXPECT_EQ(header(r, "Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(header(r, "Access-Control-Max-Age"), "600");
  // The requested headers are returned as they were asked for. With credentials allowed, the
  // origin has to be named as well, because browsers reject "*" in that case.
  EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "x-csrf-token, content-type");
  struct Refused {
    httplib::Headers headers;
    const char* body;
  };
  // The reasons are gathered into one message, as the third case shows with origin and headers
  // together. The second comes from an allowed origin and still gets no
  // Access-Control-Allow-Origin.
  const Refused refused[] = {
      {{{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}, "Disallowed CORS origin"},
      {{{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "TRACE"}}, "Disallowed CORS method"},
      {{{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "X-Other"}},
       "Disallowed CORS origin, headers"},
  };
  for (const auto& k : refused) {
    r = c->Options("/api/runs", k.headers);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  // The request itself is served. Without the allow header it is the browser that withholds the
  // answer from the foreign page.
  r = c->Get("/api/runs", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r->status, 501);
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  r = c->Get("/api/runs", {{"Origin", "https://b.example"}});
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "https://b.example");
  // The answer differs by origin, so a cache must not hand the copy made for one origin to
  // another.
  EXPECT_EQ(header(r, "Vary"), "Origin");
}

TEST(WebCore, LocalModesAcceptOnlyLoopbackHostsAndTheirOwnOrigins) {
  // The desktop setting alone must not loosen or tighten these checks, so both local modes run
  // through the same cases.
  for (const Environment& env : {Environment{}, Environment{{"TORVIK_DESKTOP", "1"}}}) {
    Served s(env);
    // The handler and the identity hook are put in place on the running service, before its first
    // request is sent.
    s.app->router().set_handler(HandlerKey("cancel_run"), [](Call&) -> Reply { return json::Json{{"ok", true}}; });
    s.app->set_identity_hook(Caller::User, [](Call&) { return Identity{"signed in"}; });
    auto c = s.client();
    const std::string port = std::to_string(s.port());
    struct Case {
      httplib::Headers headers;
      int status;
      const char* body;
    };
    // The first case sends the Host the client library fills in, the address with its port. The
    // name may be any of the three loopback forms, but the port has to be the server's own: port 1
    // and no port at all are both refused. Host problems give 400, foreign origins 403.
    const Case cases[] = {
        {{}, 200, R"({"ok":true})"},
        {{{"Host", "localhost:" + port}}, 200, R"({"ok":true})"},
        {{{"Host", "[::1]:" + port}}, 200, R"({"ok":true})"},
        {{{"Host", "attacker.example:" + port}}, 400, R"({"detail":"Invalid host header"})"},
        {{{"Host", "127.0.0.1:1"}}, 400, R"({"detail":"Invalid host header"})"},
        {{{"Host", "127.0.0.1"}}, 400, R"({"detail":"Invalid host header"})"},
        {{{"Origin", "http://127.0.0.1:" + port}}, 200, R"({"ok":true})"},
        {{{"Origin", "https://attacker.example"}}, 403, R"({"detail":"Cross-origin request refused"})"},
        {{{"Origin", "null"}}, 403, R"({"detail":"Cross-origin request refused"})"},
    };
    for (const auto& k : cases) {
      auto r = c->Post("/api/runs/r1/cancel", k.headers, "", "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->body, k.body);
      expect_security_headers(r->headers, false);
    }
    // A foreign origin may still read: only state-changing methods are refused.
    EXPECT_EQ(c->Get("/api/runs", {{"Origin", "https://attacker.example"}})->status, 501);
    // A peer that is not on this machine is refused whatever it sends.
    Request outside;
    // A socket on loopback can't show a peer from elsewhere, so the request is built by hand and
    // passed directly to the app. Its Host is a valid one, which leaves the peer address as the
    // reason for the 403.
    outside.method = "GET";
    outside.path = "/api/health";
    outside.remote_addr = "192.0.2.7";
    outside.headers.add("Host", "127.0.0.1:" + port);
    auto refused = s.app->handle(outside);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"detail":"Only local connections are accepted"})");
    // Binding anything but loopback is refused outside production.
    HttpServer wide(*s.app, ServerOptions{"0.0.0.0"});
    EXPECT_THROW(wide.bind(), std::runtime_error);
  }
  // A configured origin passes; production leaves hosts and origins to its front server.
  Served listed(Environment{{"CORS_ALLOWED_ORIGINS", "https://ui.example"}});
  // 501 is the passing result here and below: the request got through the Host and Origin checks
  // and reached a route without a handler.
  EXPECT_EQ(listed.client()->Post("/api/runs/r1/cancel", {{"Origin", "https://ui.example"}}, "", "application/json")->status, 501);
  Served production(PRODUCTION_ENV);
  EXPECT_EQ(production.client()->Post("/api/runs/r1/cancel", {{"Host", "quarn.example"}, {"Origin", "https://x.example"}}, "",
                                      "application/json")
                ->status,
            501);
}

TEST(WebCore, DesktopWindowCookieGatesOnlyApiRoutesOfTheDesktopService) {
  const std::string launch = "window-cookie-value";
  // The cookie's name comes from the constant the service itself uses, so the test covers the
  // value's comparison and not the spelling of the name.
  const std::string with_cookie = std::string(kLaunchCookie) + "=" + launch;
  const std::string refused = std::string(R"({"detail":")") + kNotFromWindow + "\"}";
  Served desktop(Environment{{"TORVIK_DESKTOP", "1"}});
  // Giving the service a cookie value is what turns the check on. The environment setting doesn't
  // do it, as the loop at the end of this test shows.
  desktop.app->set_launch_cookie(launch);
  desktop.app->router().set_handler(HandlerKey("cancel_run"), [](Call&) -> Reply { return json::Json{{"ok", true}}; });
  desktop.app->set_identity_hook(Caller::User, [](Call&) { return Identity{"signed in"}; });
  auto c = desktop.client();
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string content_type;
    int status;
  };
  // The value must match completely: one character more and one less are both refused. So is the
  // right value under another cookie's name. The plain-text case is a post that a browser sends
  // without a preflight.
  const Case cases[] = {
      {"the window's cookie", {{"Cookie", with_cookie}}, "application/json", 200},
      {"among other cookies", {{"Cookie", "a=1; " + with_cookie + "; b=2"}}, "application/json", 200},
      {"no cookie", {}, "application/json", 403},
      {"a plain-text form post", {}, "text/plain", 403},
      {"a wrong value", {{"Cookie", with_cookie + "x"}}, "application/json", 403},
      {"a prefix of the value", {{"Cookie", with_cookie.substr(0, with_cookie.size() - 1)}}, "application/json", 403},
      {"another cookie's value", {{"Cookie", "tq_session=" + launch}}, "application/json", 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c->Post("/api/runs/r1/cancel", k.headers, "", k.content_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 403) {
      EXPECT_EQ(r->body, refused);
    }
  }
  // Reads need it too; a rebound name is refused by the Host check before anything else.
  EXPECT_EQ(c->Get("/api/health")->status, 403);
  // Only 403 is ruled out, because the route has no handler here and its own answer isn't the
  // point.
  EXPECT_NE(c->Get("/api/health", {{"Cookie", with_cookie}})->status, 403);
  // The cookie is right, so the 400 shows that the Host check refuses the request by itself.
  EXPECT_EQ(c->Get("/api/health", {{"Host", "rebound.example:" + std::to_string(desktop.port())}, {"Cookie", with_cookie}})->status,
            400);
  // Outside /api/ (the pages the window loads first) nothing is asked.
  EXPECT_NE(c->Get("/robots.txt")->status, 403);
  // Plain serve, also with the desktop flag by hand, keeps the Host and Origin checks only.
  for (const Environment& env : {Environment{}, Environment{{"TORVIK_DESKTOP", "1"}}}) {
    Served plain(env);
    EXPECT_NE(plain.client()->Get("/api/health")->status, 403);
  }
}

TEST(WebCore, SessionCookieIsSignedReadAndCleared) {
  const std::string secret = "cookie secret";
  auto setup = [](App& app) {
    // The POST, GET and DELETE routes write, return and clear the session, while `/t/plain` leaves
    // it alone. Together they show which use of the session produces which header.
    app.router().add(test_route("POST", "/t/session", [](Call& call) -> Reply {
      call.request.session.set("state", call.request.query_value("v").value_or(""));
      return json::Json::object();
    }));
    app.router().add(test_route("GET", "/t/session", [](Call& call) -> Reply { return call.request.session.data(); }));
    app.router().add(test_route("DELETE", "/t/session", [](Call& call) -> Reply {
      call.request.session.clear();
      return json::Json::object();
    }));
    app.router().add(test_route("GET", "/t/plain", [](Call&) -> Reply { return json::Json::object(); }));
  };
  for (const char* base : {"http://127.0.0.1:8765", "https://quarn.example"}) {
    SCOPED_TRACE(base);
    const bool secure = std::string(base).rfind("https", 0) == 0;
    // `Served` adds its own SESSION_SECRET only if none is given, so this one stays in force. That
    // lets `sign_session` below make cookies with the server's key. The scheme of the base address
    // decides whether the cookie is marked secure.
    Served s({{"SESSION_SECRET", secret}, {"PUBLIC_BASE_URL", base}}, setup);
    auto c = s.client();
    auto r = c->Post("/t/session?v=abc", "", "application/json");
    const std::string set = header(r, "Set-Cookie");
    ASSERT_EQ(set.rfind("session=", 0), 0u);
    // 8 is the length of "session=", and the value runs up to the first semicolon. The Max-Age
    // checked next, 1209600 seconds, is 14 days.
    const std::string value = set.substr(8, set.find(';') - 8);
    EXPECT_EQ(set.substr(set.find(';')),
              std::string("; path=/; Max-Age=1209600; httponly; samesite=strict") + (secure ? "; secure" : ""));
    EXPECT_EQ(header(r, "Vary"), "Cookie");

    auto read = [&](const std::string& cookie) { return c->Get("/t/session", {{"Cookie", "a=1; session=" + cookie}}); };
    r = read(value);
    EXPECT_EQ(r->body, R"({"state":"abc"})");
    EXPECT_EQ(header(r, "Vary"), "Cookie");
    EXPECT_FALSE(r->has_header("Set-Cookie"));  // unchanged
    std::string tampered = value;
    // Picks a letter that differs from the one in place, so the value has really changed whatever
    // the signature or content happens to be.
    tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A changed value, a foreign key, an age five seconds past the limit and a malformed text each
    // lead to an empty session. None of them is answered with an error, so a visitor with an old
    // cookie simply starts afresh.
    for (const std::string& bad : {tampered, sign_session({{"state", "abc"}}, "other key", now),
                                   sign_session({{"state", "old"}}, secret, now - kSessionMaxAge - 5), std::string("x.y.z")}) {
      EXPECT_EQ(read(bad)->body, "{}") << bad;
    }
    // Sixty seconds before the age limit the cookie still counts, which leaves enough room for a
    // slow test run.
    EXPECT_EQ(read(sign_session({{"state", "young"}}, secret, now - kSessionMaxAge + 60))->body, R"({"state":"young"})");

    r = c->Delete("/t/session", {{"Cookie", "session=" + value}});
    // Clearing sends a cookie of the same name and path with an expiry in the past, which is how a
    // browser is told to drop it.
    EXPECT_EQ(header(r, "Set-Cookie"), std::string("session=null; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                                   "httponly; samesite=strict") +
                                           (secure ? "; secure" : ""));
    r = c->Get("/t/plain", {{"Cookie", "session=" + value}});
    // The request carries a session cookie, but the handler neither reads nor changes it. The
    // answer then doesn't depend on the cookie, and Vary stays away.
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    EXPECT_FALSE(r->has_header("Vary"));
  }
}

TEST(WebCore, StreamsEndWhenTheClientLeavesAndTheServerStops) {
  std::atomic<int> produced{0};
  auto endless = [&](Call&) -> Reply {
    return live_stream_response(
        [&](const StreamControl& control) -> std::optional<std::string> {
          // Waits for its next frame the way an event stream does, checking the connection.
          for (int i = 0; i < 5; ++i) {
            // Checking before each short sleep lets the producer end within a frame of the
            // client's leaving. Five sleeps of 2 ms give about 10 ms per frame.
            if (!control.open()) return std::nullopt;
            std::this_thread::sleep_for(2ms);
          }
          return "{\"n\":" + std::to_string(produced++) + "}\n";
        },
        "application/x-ndjson");
  };
  Served s({}, [&](App& app) { app.router().add(test_route("GET", "/t/endless", endless)); });
  {
    auto c = s.client();
    std::string got;
    auto r = c->Get("/t/endless", [&](const char* data, std::size_t n) {
      got.append(data, n);
      // A frame with a one-digit number has 8 bytes, so the client breaks off after about five.
      // Returning false makes the client library drop the connection.
      return got.size() < 40;  // leave after a few frames
    });
    EXPECT_EQ(got.rfind("{\"n\":0}\n{\"n\":1}\n", 0), 0u);
  }
  // The producer stops soon after the client has gone: its count settles.
  int settled = -1;
  // A producer still running would add up to 20 frames in 200 ms, so two equal readings mean it
  // has stopped. The loop allows it ten seconds in all; -1 makes sure that at least one interval
  // is waited.
  for (int i = 0; i < 50 && settled != produced; ++i) {
    settled = produced;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(produced, settled);

  // A stream still open and an idle keep-alive connection do not hold the server up.
  auto idle = s.client();
  idle->set_keep_alive(true);
  EXPECT_EQ(idle->Get("/api/health")->status, 501);
  std::thread reader([&] {
    auto c = s.client();
    c->Get("/t/endless", [](const char*, std::size_t) { return true; });
  });
  // Gives the second stream time to start, so that `stop` meets an open stream and not a request
  // on its way.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  s.server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // The reader never breaks off by itself, so this join returns only because stopping the server
  // ended its stream.
  reader.join();
}

TEST(WebCore, BackgroundTasksRunAfterTheReplyInOrder) {
  std::mutex m;
  std::condition_variable cv;
  bool reply_seen = false;
  std::vector<std::string> log;
  Served s({}, [&](App& app) {
    app.router().add(test_route("POST", "/t/tasks", [&](Call& call) -> Reply {
      call.tasks.push_back([&] {
        std::unique_lock lock(m);
        // Runs only once the client holds the reply; a task before it would wait here in vain.
        const bool after = cv.wait_for(lock, 5s, [&] { return reply_seen; });
        log.push_back(after ? "first after the reply" : "first before the reply");
      });
      call.tasks.push_back([&] {
        // If tasks ran side by side, this one could get in while the first waits with the mutex
        // released, and the log would begin with "second".
        std::lock_guard lock(m);
        log.push_back("second");
        cv.notify_all();
      });
      return json::Json{{"queued", 2}};
    }));
  });
  auto r = s.client()->Post("/t/tasks", "", "application/json");
  EXPECT_EQ(r->body, R"({"queued":2})");
  std::unique_lock lock(m);
  // The reply is already in hand here, so setting the flag lets the first task go on. The wait
  // below gives up the mutex, which both tasks need for writing to the log.
  reply_seen = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return log.size() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"first after the reply", "second"}));
}

TEST(WebCore, AtMostFortyRequestsRunAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  Served s({}, [&](App& app) {
    app.router().add(test_route("GET", "/t/block", [&](Call&) -> Reply {
      std::unique_lock lock(m);
      // `most` keeps the highest count ever reached, so a brief excess is caught even if `running`
      // is back at 40 when the test looks. Both are changed under the mutex only.
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return release; });
      --running;
      return json::Json::object();
    }));
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 45; ++i) {
    // `i` is copied because the loop changes it while the thread runs. `client_from` spreads the
    // 45 clients over three addresses, so what holds five of them back is the limit on running
    // requests and not the one on connections per address.
    clients.emplace_back([&, i] {
      if (auto r = s.client_from(i)->Get("/t/block"); r && r->status == 200) ++answered;
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return running >= 40; });
    // This wait is meant to run out: for 300 ms a 41st handler has the chance to appear. The first
    // wait only made sure that 40 had arrived.
    cv.wait_for(lock, 300ms, [&] { return running > 40; });
    EXPECT_EQ(running, 40);
    release = true;
    cv.notify_all();
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(most, 40);
  // The five that had to wait are served once others finish, not turned away.
  EXPECT_EQ(answered, 45);
}

TEST(WebCore, MalformedRequestLinesLeaveTheServerServing) {
  Served s;
  for (const char* request : {"GARBAGE\r\n\r\n", "GET\r\n\r\n", "GET /api/health HTTP/9.9 extra\r\n\r\n",
                              "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}) {
    const auto reply = raw_exchange(s.port(), request);
    // Any status in the 400 range will do, as the requests are broken in different ways. What
    // counts is an answer on each connection and a server that still serves afterwards.
    EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << request << " -> " << reply.substr(0, 40);
  }
  EXPECT_EQ(s.client()->Get("/api/health")->status, 501);
}

TEST(WebCore, SubsystemStateRecordsAreHeldByTypeOnce) {
  struct RunsState {
    SharedMap<std::string, int> progress;
  };
  struct AccountsState {
    std::string name;
  };
  // The record is made during loading and read from the running service below, so the value 5
  // shows that it is the same one.
  Served s({}, [](App& app) { app.states().emplace<RunsState>().progress.set("r1", 5); });
  auto& states = s.app->states();
  EXPECT_EQ(states.get<RunsState>().progress.get("r1"), 5);
  EXPECT_FALSE(states.has<AccountsState>());
  // Asking for a record nobody made throws instead of creating an empty one, so code that may run
  // without a subsystem has to ask `has` first.
  EXPECT_THROW(states.get<AccountsState>(), std::logic_error);
  EXPECT_THROW(states.emplace<RunsState>(), std::logic_error);  // one record per subsystem
  EXPECT_EQ(states.get<RunsState>().progress.size(), 1u);        // the first record is kept
}

TEST(WebCore, FifoSemaphoreAdmitsWaitersInTheirOrder) {
  FifoSemaphore semaphore{1};
  // Takes the single place before any thread starts, so that the four threads have to queue.
  semaphore.acquire();
  std::vector<int> order;
  std::mutex m;
  std::vector<std::thread> waiters;
  // The next thread starts only when the semaphore reports this one as waiting. That fixes the
  // order of arrival, without which the expected 0, 1, 2, 3 would depend on the scheduler.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      semaphore.acquire();
      {
        std::lock_guard lock(m);
        // Noted while the semaphore is held, so the list follows the order of admission. If the
        // place were given up first, the next thread could write before this one.
        order.push_back(i);
      }
      semaphore.release();
    });
    while (semaphore.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Frees the one place. Each thread passes it on with its own `release`, so this single call lets
  // all four through, one after the other.
  semaphore.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace torvik::service::web
