// The outbound HTTPS client against the scripted loopback HTTPS server.
#include "service/core/https_client.hpp"
#include "tests/support/fake_https_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace torvik::service {
namespace {

using testing::FakeHttpsServer;
using testing::FakeReply;
using Kind = HttpsError::Kind;
using namespace std::chrono_literals;

// Trusts the fake host's certificate for the life of the object.
struct TrustedHost {
  FakeHttpsServer host;
  // The variable belongs to the whole process and is read anew for each fetch, as the end of the
  // first test relies on. Two of these objects alive at once would disturb each other, since the
  // first to go unsets it for both.
  TrustedHost() { ::setenv(kCaFileSetting, host.ca_file().c_str(), 1); }
  ~TrustedHost() { ::unsetenv(kCaFileSetting); }
};

// The content depends on the position, so a lost or swapped piece shows up. Dropping 16384 bytes,
// for example, shifts the alphabet by 4 letters, because 16384 % 26 is 4.
std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The kind of the failure, or nothing when the fetch succeeded.
std::optional<Kind> failure_of(const HttpsRequest& request, std::string* message = nullptr) {
  // Other exception types, such as the `std::invalid_argument` for a plain HTTP address, pass
  // through. `message` is left as it was when the fetch succeeds.
  try {
    https_fetch(request);
    return std::nullopt;
  } catch (const HttpsError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
}

TEST(HttpsClient, FetchesWithVerificationAgainstTheConfiguredCa) {
  TrustedHost t;
  // A TLS record carries at most 16384 bytes, so a body of this size has to be put together from
  // many reads.
  t.host.script("/file", {.headers = {{"X-Answer", "42"}}, .body = bytes(300'000)});
  HttpsRequest request{.url = t.host.url("/file?x=1"), .headers = {{"User-Agent", "TORVIK-Quarn-Desktop"}}};
  const HttpsResponse reply = https_fetch(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, bytes(300'000));
  EXPECT_EQ(reply.received, 300'000u);
  EXPECT_EQ(reply.header("x-answer"), "42");
  EXPECT_EQ(reply.header("Content-Length"), "300000");
  ASSERT_EQ(t.host.requests().size(), 1u);
  EXPECT_EQ(t.host.requests()[0].header("User-Agent"), "TORVIK-Quarn-Desktop");

  // A body goes with the method given.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    https_fetch({.method = method, .url = t.host.url("/file"), .headers = {{"Content-Type", "application/json"}},
                 .body = "{\"a\":1}"});
    EXPECT_EQ(t.host.requests().back().method, method);
    EXPECT_EQ(t.host.requests().back().body, "{\"a\":1}");
  }

  // The system's trust store does not know the fake host: verification is never off.
  ::unsetenv(kCaFileSetting);
  std::string message;
  EXPECT_EQ(failure_of(request, &message), Kind::Transfer);
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  // An address that is not HTTPS is a caller's mistake, reported with another type than the
  // failures of a transfer.
  EXPECT_THROW(https_fetch({.url = "http://127.0.0.1:1/file"}), std::invalid_argument);
}

TEST(HttpsClient, RepliesAndTheirFailureKinds) {
  TrustedHost t;
  auto& host = t.host;
  const std::string body = bytes(200'000);
  host.script("/ok", {.body = body});
  // With no length given, the closing of the connection is the only sign that the body has ended.
  host.script("/none", {.body = body, .length = FakeReply::Length::None});
  host.script("/chunked", {.body = body, .length = FakeReply::Length::Chunked, .piece_bytes = 7'000});
  host.script("/missing", {.status = 404, .body = "{\"detail\":\"gone\"}"});
  // The declared length stays at 200,000, so closing after 100,000 is an error and not a short
  // success. In the chunked case below, the missing final chunk gives it away.
  host.script("/cut", {.body = body, .close_after = 100'000});
  host.script("/cut-chunked", {.body = body, .length = FakeReply::Length::Chunked, .close_after = 100'000});
  host.script("/short", {.body = body, .declared_length = body.size() + 10});
  host.script("/to-http", FakeReply::redirect("http://127.0.0.1:" + std::to_string(host.port()) + "/ok"));
  host.script("/relative", FakeReply::redirect("/ok", 307));
  // /hop1 leads to /hop2 and so on up to /hop7, which has the body. Starting at /hop2 takes five
  // redirects and starting at /hop1 takes six, one on each side of the limit.
  for (int i = 1; i <= 6; ++i) host.script("/hop" + std::to_string(i), FakeReply::redirect("/hop" + std::to_string(i + 1)));
  host.script("/hop7", {.body = body});
  // A redirect status without a target cannot be followed, so it is returned as an ordinary reply.
  host.script("/no-location", {.status = 302});
  struct Case {
    const char* path;
    std::optional<Kind> kind;
    std::optional<std::uint64_t> cap = std::nullopt;
  };
  // An empty kind means success and an empty cap means no limit. The capped /none and /chunked
  // cases declare no length, so the limit can be enforced only by counting bytes as they arrive.
  const Case cases[] = {
      {"/ok", std::nullopt},
      {"/ok", std::nullopt, 200'000},  // exactly the cap
      {"/ok", Kind::TooLarge, 199'999},
      {"/none", std::nullopt},
      {"/none", Kind::TooLarge, 1},
      {"/chunked", std::nullopt},
      {"/chunked", Kind::TooLarge, 150'000},
      {"/missing", Kind::Status},
      {"/cut", Kind::Transfer},
      {"/cut-chunked", Kind::Transfer},
      {"/short", Kind::Transfer},
      {"/to-http", Kind::Redirect},
      {"/relative", std::nullopt},
      {"/hop2", std::nullopt},  // five redirects
      {"/hop1", Kind::Redirect},  // six
      {"/no-location", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string message;
    EXPECT_EQ(failure_of({.url = host.url(c.path), .max_bytes = c.cap}, &message), c.kind) << message;
  }
  try {
    https_fetch({.url = host.url("/missing")});
    FAIL();
  } catch (const HttpsError& e) {
    // A failure by status still carries the reply's body, so a caller can read the server's
    // explanation.
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "{\"detail\":\"gone\"}");
    EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
  }
  std::string message;
  failure_of({.url = host.url("/to-http")}, &message);
  EXPECT_EQ(message, "Redirected away from HTTPS to http://127.0.0.1:" + std::to_string(host.port()) + "/ok");
  EXPECT_EQ(host.hits("/hop7"), 1u);  // reached once, by the five-redirect case only
  // `url` is the address that finally answered, with the relative target resolved against the one
  // requested.
  EXPECT_EQ(https_fetch({.url = host.url("/relative")}).url, host.url("/ok"));
}

TEST(HttpsClient, StreamsToTheSinkAsTheBodyArrivesAndChecksTheCapBeforeEachPiece) {
  TrustedHost t;
  const std::string body = bytes(400'000);
  t.host.script("/slow", {.body = body, .piece_bytes = 16'384, .pause_at = 200'000});
  std::string got;
  // Atomic because the sink adds to it while the releasing thread reads it. `got` needs no such
  // care, as that thread does not touch it.
  std::atomic<std::size_t> arrived{0};
  std::optional<std::string> declared;
  // The wait is bounded at 1000 times 5 ms, about 5 s, after which the host is released anyway. A
  // client that buffered the whole body would fail the check here instead of hanging.
  std::thread releaser([&] {
    // The first half has reached the sink while the host still holds back the second.
    for (int i = 0; i < 1000 && arrived < 200'000; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(arrived, 200'000u);
    t.host.release();
  });
  https_fetch({.url = t.host.url("/slow")},
              [&](std::string_view piece) {
                got.append(piece);
                arrived += piece.size();
              },
              [&](const HttpsResponse& r) {
                // The header callback has to run before the first piece, so that a caller knows
                // the declared size in advance.
                EXPECT_TRUE(got.empty());
                declared = r.header("Content-Length");
              });
  releaser.join();
  EXPECT_EQ(got, body);
  EXPECT_EQ(declared, "400000");

  // The piece that would pass the cap never reaches the sink.
  t.host.script("/big", {.body = body, .length = FakeReply::Length::Chunked, .piece_bytes = 10'000});
  got.clear();
  // Two pieces of 10,000 fit and a third would make 30,000. The check below allows anything up to
  // the cap, because the client may cut the pieces differently.
  EXPECT_THROW(https_fetch({.url = t.host.url("/big"), .max_bytes = 25'000}, [&](std::string_view p) { got.append(p); }),
               HttpsError);
  EXPECT_LE(got.size(), 25'000u);
  // A sink that throws ends the transfer with its message.
  try {
    https_fetch({.url = t.host.url("/big")}, [](std::string_view) { throw std::runtime_error("disk full"); });
    FAIL();
  } catch (const HttpsError& e) {
    EXPECT_EQ(e.kind(), Kind::Sink);
    EXPECT_STREQ(e.what(), "disk full");
  }
}

TEST(HttpsClient, TheStopFlagAndTheReadTimeOutEndAStalledTransfer) {
  TrustedHost t;
  t.host.script("/stalls", {.body = bytes(100'000), .pause_at = 50'000});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // No data arrives when the flag is set, so the client has to look at it while it waits, not just
  // when bytes come in. The flag is passed by pointer and must outlive the fetch.
  EXPECT_EQ(failure_of({.url = t.host.url("/stalls"), .stop = &stop}), Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  stopper.join();

  // The host stays silent for 4 s, well beyond the 1 s allowed, so the time-out ends the wait and
  // not the reply.
  t.host.script("/late", {.body = "late", .delay_before = 4s});
  std::string message;
  EXPECT_EQ(failure_of({.url = t.host.url("/late"), .read_timeout = 1s}, &message), Kind::Transfer);
  EXPECT_EQ(message, "The read timed out after 1 s");
  t.host.release();
}

}  // namespace
}  // namespace torvik::service
