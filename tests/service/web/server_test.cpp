// The HTTP server over real loopback sockets: refused framing, half-closed requests, slow and
// silent clients beside the probe, the per-address cap, oversized heads, bodies nobody reads,
// unknown methods and a port in use.
#include "served.hpp"
#include "service/web/http_error.hpp"
#include "tests/support/loopback_socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace torvik::service::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Served;
using testing::test_route;

// A raw client connection from a chosen loopback address.
struct Wire {
  // -1 stands for "no socket": the destructor closes the descriptor unless it is negative.
  int fd = -1;

  // `from` is the address the connection comes from. The server counts open connections per peer
  // address, so a test that opens more than 16 at once has to spread them over several addresses.
  explicit Wire(int port, const std::string& from = "127.0.0.1") : fd(torvik::testing::loopback_connect(port, from)) {}
  ~Wire() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is off because two copies would close the same descriptor, and the second close could
  // hit an unrelated socket that had been given the number since. This also rules out moving, so
  // the tests keep groups of connections as `unique_ptr` in a vector.
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool send(std::string_view bytes) { return torvik::testing::send_all(fd, bytes); }
  // Shuts down the sending side only: the server reads an end of input after the bytes already
  // sent, while its reply can still be read here.
  void half_close() { ::shutdown(fd, SHUT_WR); }

  // Whether bytes or the end arrive within `limit`.
  bool readable(std::chrono::milliseconds limit) {
    // `poll` reports a hang-up or an error even though only POLLIN is asked for, so a closed
    // connection counts as readable and the `recv` that follows tells the two apart.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Everything until the server closes or `limit` passes; `closed` says which.
  std::string read_all(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    // The limit covers the whole call, not each read: a server that trickles bytes can't stretch
    // it, since each turn polls for just the time that is left.
    const auto end = Clock::now() + limit;
    if (closed) *closed = false;
    char piece[65536];
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (!readable(left)) break;
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      // Zero is an orderly close and a negative result is taken as one too, because a server that
      // closes with unread input may cause a reset instead. Bytes received before either are still
      // returned.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(piece, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One reply with its Content-Length body (none for HEAD), or what came before the end or the
  // limit.
  std::string read_reply(std::chrono::milliseconds limit = 10s, bool to_head = false) {
    const auto end = Clock::now() + limit;
    char c;
    // The head is taken one byte at a time so that nothing behind its blank line leaves the
    // socket. A following `read_reply` or `read_all` on the same connection then starts exactly at
    // the next reply.
    while (pending.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
      if (!readable(10ms)) continue;
      if (::recv(fd, &c, 1, 0) != 1) break;
      pending.push_back(c);
    }
    const auto head_end = pending.find("\r\n\r\n");
    // Without a complete head the bytes so far are handed over and `pending` is emptied. An empty
    // result therefore means that not one byte came, which the per-address test uses to recognise
    // a refused connection.
    if (head_end == std::string::npos) return std::exchange(pending, {});
    std::size_t length = 0;
    // The position must lie before the blank line, so the same words in a body don't count. A HEAD
    // reply announces a length but sends no body, so waiting for it would run into the limit. 16
    // is the length of "Content-Length: ", and `stoul` stops at the line end.
    if (auto at = pending.find("Content-Length: "); !to_head && at != std::string::npos && at < head_end) {
      length = std::stoul(pending.substr(at + 16));
    }
    // Four bytes for the blank line's "\r\n\r\n", then the body. A reply without a length, such as
    // "100 Continue", ends right at its blank line and leaves the final reply for the next call.
    const std::size_t total = head_end + 4 + length;
    char piece[4096];
    while (pending.size() < total && Clock::now() < end) {
      if (!readable(10ms)) continue;
      // Asking for no more than is missing from this reply keeps the next reply's bytes in the
      // socket.
      const ssize_t n = ::recv(fd, piece, std::min(sizeof piece, total - pending.size()), 0);
      if (n <= 0) break;
      pending.append(piece, static_cast<std::size_t>(n));
    }
    std::string reply = pending.substr(0, total);
    pending.erase(0, total);
    return reply;
  }
  // Bytes taken from the socket for the reply being read. As reading never goes past that reply,
  // this is empty again whenever `read_reply` returns, and `read_all`, which doesn't look here,
  // misses nothing.
  std::string pending;
};

// `extra` goes directly before the blank line, so it has to consist of complete header lines, each
// with its own "\r\n". The Host field names the port because local modes refuse a Host without the
// right one.
std::string get(int port, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// `/t/ok` is the plain request that shows a connection still serves. `/t/count` reads its body to
// the end and reports the size, which shows where the server believes that body ended.
void add_routes(App& app) {
  app.router().add(test_route("GET", "/t/ok", [](Call&) -> Reply { return json::Json{{"ok", true}}; }));
  auto count = test_route("POST", "/t/count", [](Call& call) -> Reply {
    std::size_t n = 0;
    // The callback keeps only the size of each piece. A false result from `read_body` means the
    // body did not arrive whole, and is turned into a 400 rather than a count of the part that
    // did.
    if (call.request.read_body && !call.request.read_body([&](const char*, std::size_t size) {
          n += size;
          return true;
        })) {
      throw HttpError(400, "The request body could not be read");
    }
    return json::Json{{"read", n}};
  });
  // With `raw_body` the handler reads the body itself. The cap of 1 GiB is far above what these
  // tests send, so a refusal on this route comes from the framing and not from the size.
  count.raw_body = true;
  count.body_cap = std::size_t{1} << 30;
  app.router().add(std::move(count));
}

// If the end of a request's body is in doubt, so is the start of the next request, and the
// connection can't be used again. Each case therefore expects an error status together with a
// close, and gets a connection of its own.
TEST(Server, RefusedFramingIsAnsweredAndTheConnectionClosed) {
  Served s({}, add_routes);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  const std::string post = "POST /t/count HTTP/1.1\r\n" + host;
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  // The overflowing length is ten times 2^64, so a 64-bit count that wrapped would read it as 0
  // and accept an empty body. In the case of the long chunk, the three bytes "abc" are followed by
  // "de" where the line end belongs. A lone gzip coding gives no end for the body and expects 400,
  // whereas a coding nobody knows expects 501.
  const Case cases[] = {
      {"length and coding", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
      {"differing lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
      {"length list", post + "Content-Length: 3, 3\r\n\r\nabc", "400"},
      {"overflowing length", post + "Content-Length: 184467440737095516160\r\n\r\n", "400"},
      {"negative length", post + "Content-Length: -3\r\n\r\n", "400"},
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n", "400"},
      {"unknown coding", post + "Transfer-Encoding: brew\r\n\r\n", "501"},
      {"chunk data longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", "400"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "400"},
      {"101 fields", get(s.port(), "/t/ok", [] {
         // X-0 to X-100 make about 900 bytes, far below the 65536 a head may have, so the 431 must
         // come from the number of fields.
         std::string f;
         for (int i = 0; i < 101; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
         return f;
       }()),
       "431"},
      {"version 2", "GET /t/ok HTTP/2.0\r\n" + host + "\r\n", "505"},
      {"bare LF", "GET /t/ok HTTP/1.1\n" + host + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(s.port());
    ASSERT_TRUE(w.send(c.bytes));
    bool closed = false;
    const std::string reply = w.read_all(5s, &closed);
    // The first 12 characters are "HTTP/1.1 " and the three digits of the status. The "HTTP/2.0"
    // request is answered in HTTP/1.1 as well.
    EXPECT_EQ(status_line(reply).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  // Well-framed bodies of both kinds still read, one after the other on one connection.
  Wire w(s.port());
  // Both requests go out in one write, so the second is understood only if the server stops
  // reading the first body right after "abc".
  ASSERT_TRUE(w.send(post + "Content-Length: 3\r\n\r\nabc" + post + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"));
  EXPECT_NE(w.read_reply().find(R"({"read":3})"), std::string::npos);
  EXPECT_NE(w.read_reply().find(R"({"read":2})"), std::string::npos);
}

TEST(Server, ConnectionsAreKeptAliveByVersionAndConnectionField) {
  Served s({}, [](App& app) {
    add_routes(app);
    app.router().add(test_route("GET", "/t/frames", [](Call&) -> Reply {
      // The counter lives in a shared pointer because the producer is called again for each frame,
      // after the handler has returned. It is made inside the handler, so each request starts at
      // frame 0.
      auto n = std::make_shared<int>(0);
      return stream_response(
          [n](const StreamControl&) -> std::optional<std::string> {
            if (*n == 3) return std::nullopt;
            return "frame " + std::to_string((*n)++) + "\n";
          },
          "text/plain");
    }));
  });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  };
  const Case cases[] = {
      {"1.1", "GET /t/ok HTTP/1.1\r\n" + host + "\r\n", true},
      {"1.1 close", "GET /t/ok HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", false},
      {"1.0", "GET /t/ok HTTP/1.0\r\n" + host + "\r\n", false},
      {"1.0 keep-alive", "GET /t/ok HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n", true},
      {"HEAD", "HEAD /t/ok HTTP/1.1\r\n" + host + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(s.port());
    // Two requests in one write: the second is answered only on a kept connection.
    ASSERT_TRUE(w.send(c.request + c.request));
    const bool head = c.request.rfind("HEAD", 0) == 0;
    const std::string first = w.read_reply(10s, head);
    EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
    // `{"ok":true}` has 11 bytes. HEAD announces the same length as GET although no body follows.
    EXPECT_NE(first.find("Content-Length: 11\r\n"), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), head ? "" : R"({"ok":true})");
    EXPECT_EQ(first.find("Keep-Alive: timeout=5\r\n") != std::string::npos, c.kept) << first;
    bool closed = false;
    // A kept connection stays open, so the read lasts its full limit and that is kept short. Where
    // a close is expected the read returns at the close, and five seconds is just the upper bound.
    const std::string rest = w.read_all(c.kept ? 300ms : 5s, &closed);
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK", 0) == 0, c.kept) << rest;
    if (!c.kept) {
      EXPECT_TRUE(closed);
    }
  }
  // A stream goes in chunks to HTTP/1.1 and, ended by the close, as it is to HTTP/1.0.
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    Wire w(s.port());
    ASSERT_TRUE(w.send(std::string("GET /t/frames ") + version + "\r\n" + host + "Connection: close\r\n\r\n"));
    bool closed = false;
    const std::string reply = w.read_all(5s, &closed);
    EXPECT_TRUE(closed);
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    if (std::string(version) == "HTTP/1.1") {
      EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
      // "frame 0\n" has 8 bytes, hence the size line "8" before each frame. The zero-sized chunk
      // at the end tells a complete stream from one that was cut off.
      EXPECT_EQ(body, "8\r\nframe 0\n\r\n8\r\nframe 1\n\r\n8\r\nframe 2\n\r\n0\r\n\r\n");
    } else {
      EXPECT_EQ(reply.find("Transfer-Encoding"), std::string::npos);
      EXPECT_EQ(body, "frame 0\nframe 1\nframe 2\n");
    }
  }
}

TEST(Server, ACompleteRequestFollowedByAHalfCloseGetsItsReply) {
  Served s({}, add_routes);
  std::vector<std::unique_ptr<Wire>> wires;
  for (int i = 0; i < 100; ++i) {
    wires.push_back(std::make_unique<Wire>(s.port(), Served::peer_address(i)));
    ASSERT_TRUE(wires.back()->send(get(s.port(), i % 2 ? "/t/ok" : "/api/health")));
    wires.back()->half_close();
  }
  int answered = 0;
  for (auto& w : wires) {
    bool closed = false;
    const std::string reply = w->read_all(10s, &closed);
    // Any status counts as an answer, since `/api/health` has no handler here and gives 501. The
    // close must be seen too, so a reply that leaves the connection hanging isn't counted.
    answered += reply.rfind("HTTP/1.1 ", 0) == 0 && closed;
  }
  EXPECT_EQ(answered, 100);
}

TEST(Server, SlowAndSilentClientsAndBusyRequestThreadsLeaveTheProbeAnswering) {
  // These are declared before the service because the handler of `/t/block` refers to them: locals
  // are destroyed in reverse order, so they outlive the server and its threads.
  std::mutex m;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  ServerOptions options;
  options.head_timeout_seconds = 2;
  Served s(
      {},
      [&](App& app) {
        add_routes(app);
        app.router().add(test_route("GET", "/t/block", [&](Call&) -> Reply {
          std::unique_lock lock(m);
          ++blocked;
          cv.notify_all();
          // The wait releases the mutex, which lets the other handlers come in and count
          // themselves. Its limit keeps a failed test from holding the request threads for good.
          cv.wait_for(lock, 20s, [&] { return release; });
          return json::Json::object();
        }));
      },
      options);
  // Every request thread held by a handler that waits.
  std::vector<std::unique_ptr<Wire>> busy;
  for (int i = 0; i < 40; ++i) {
    busy.push_back(std::make_unique<Wire>(s.port(), Served::peer_address(i)));
    busy.back()->send(get(s.port(), "/t/block"));
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked == 40; }));
  }
  // 60 connections sending their heads a byte at a time and 200 sending nothing.
  std::vector<std::unique_ptr<Wire>> slow, silent;
  for (int i = 0; i < 60; ++i) slow.push_back(std::make_unique<Wire>(s.port(), Served::peer_address(64 + i)));
  for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<Wire>(s.port(), Served::peer_address(128 + i)));
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string head = get(s.port(), "/t/ok");
    // Stopping one byte short leaves the head without its end. With a five-digit port the head has
    // 45 bytes, about 4.5 seconds at this pace, so the two-second deadline passes while bytes are
    // still arriving.
    for (std::size_t k = 0; dripping && k < head.size() - 1; ++k) {
      for (auto& w : slow) w->send(head.substr(k, 1));
      std::this_thread::sleep_for(100ms);
    }
  });
  // The probe, each time from a new connection, answers every time within a second.
  Clock::duration slowest{};
  int probes = 0;
  for (const auto end = Clock::now() + 3s; Clock::now() < end; ++probes) {
    const auto start = Clock::now();
    Wire probe(s.port(), "127.0.0.200");
    ASSERT_TRUE(probe.send(get(s.port(), "/api/health")));
    const std::string reply = probe.read_reply(5s);
    slowest = std::max(slowest, Clock::now() - start);
    // 501 is the right answer here: the health route has no handler in this test, and the reply
    // still has to pass through the server.
    ASSERT_EQ(reply.rfind("HTTP/1.1 501", 0), 0u) << reply;
    std::this_thread::sleep_for(50ms);
  }
  dripping = false;
  drip.join();
  EXPECT_GT(probes, 10);
  EXPECT_LT(slowest, 1s);
  // Past their head deadline the slow and silent connections are closed by the server.
  int closed_count = 0;
  for (auto* group : {&slow, &silent}) {
    for (auto& w : *group) {
      bool closed = false;
      w->read_all(3s, &closed);
      closed_count += closed;
    }
  }
  EXPECT_EQ(closed_count, 260);
  {
    std::lock_guard lock(m);
    // Set under the mutex so that no handler can check the flag and then miss the notification.
    // The 40 blocked requests must still be answered after the flood.
    release = true;
  }
  cv.notify_all();
  for (auto& w : busy) EXPECT_EQ(status_line(w->read_reply()), "HTTP/1.1 200 OK");
}

TEST(Server, AKeptAliveConnectionHasTheSameDeadlineForItsNextHead) {
  ServerOptions options;
  options.head_timeout_seconds = 1;
  options.keep_alive_seconds = 5;
  Served s({}, add_routes, options);
  Wire w(s.port());
  ASSERT_TRUE(w.send(get(s.port(), "/t/ok")));
  ASSERT_EQ(status_line(w.read_reply()), "HTTP/1.1 200 OK");
  // The next head starts at once but never ends: the connection closes a second after the reply,
  // well before the keep-alive wait would have ended.
  const auto replied = Clock::now();
  ASSERT_TRUE(w.send("GET /t/ok HTTP/1.1\r\n"));
  bool closed = false;
  // One byte about every 100 ms keeps the connection active, so a deadline that restarted with
  // each byte would not close it. The 40 rounds take about four seconds at most, less than the
  // keep-alive wait of five.
  for (int i = 0; i < 40 && !closed; ++i) {
    w.send("X");
    w.read_all(100ms, &closed);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - replied, 4s);
}

// A client reuses a connection for as long as the reply said it waits; the close comes from
// this side only after that.
TEST(Server, AnIdleKeptConnectionWaitsAsLongAsItsRepliesSay) {
  ServerOptions options;
  options.keep_alive_seconds = 2;
  Served s({}, add_routes, options);
  Wire w(s.port());
  ASSERT_TRUE(w.send(get(s.port(), "/t/ok")));
  const std::string first = w.read_reply();
  ASSERT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("Keep-Alive: timeout=2\r\n"), std::string::npos) << first;
  // 1.2 seconds is inside the promised two, so the connection must still serve. The second reply
  // starts a new wait, and the time to the close is measured from there.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(w.send(get(s.port(), "/t/ok")));
  ASSERT_EQ(status_line(w.read_reply()), "HTTP/1.1 200 OK");
  const auto replied = Clock::now();
  bool closed = false;
  w.read_all(6s, &closed);
  EXPECT_TRUE(closed);
  // 100 ms less than the promised two seconds, as the clock here starts when the reply has been
  // read, which is later than when the server sent it.
  EXPECT_GE(Clock::now() - replied, 1900ms);
}

TEST(Server, AtMostSixteenConnectionsPerPeerAddress) {
  Served s({}, add_routes);
  std::vector<std::unique_ptr<Wire>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<Wire>(s.port(), "127.0.0.9"));
    ASSERT_TRUE(held.back()->send(get(s.port(), "/t/ok")));
    // Reading each reply makes sure the server has taken the connection in before the next one is
    // opened, so the 17th really finds 16 in place.
    ASSERT_EQ(status_line(held.back()->read_reply()), "HTTP/1.1 200 OK");  // kept alive
  }
  {
    Wire over(s.port(), "127.0.0.9");
    over.send(get(s.port(), "/t/ok"));
    bool closed = false;
    EXPECT_EQ(over.read_all(5s, &closed), "");
    EXPECT_TRUE(closed);
  }
  Wire other(s.port(), "127.0.0.10");
  other.send(get(s.port(), "/t/ok"));
  EXPECT_EQ(status_line(other.read_reply()), "HTTP/1.1 200 OK");
  // A connection that ends makes room for another.
  held.pop_back();
  std::string reply;
  // The server learns of the close on its own time, so an early attempt may still be turned away.
  // An empty reply means just that and is tried again.
  for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
    Wire again(s.port(), "127.0.0.9");
    again.send(get(s.port(), "/t/ok"));
    reply = again.read_reply(2s);
    if (reply.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
}

// (The memory the server keeps after such heads is measured on the real executable, in
// tests/app/serve_limits_test.cpp.)
TEST(Server, OversizedHeadsAre431AndTheConnectionClosed) {
  Served s({}, add_routes);
  for (int fields : {10'000, 200'000}) {
    SCOPED_TRACE(fields);
    Wire w(s.port());
    // The head is sent from a second thread so that the reply can be read meanwhile. The two sizes
    // are roughly 260 kB and over 5 MB, both beyond the limit of 65536 bytes.
    std::thread sender([&] {
      std::string head = get(s.port(), "/t/ok");
      // Takes off the final blank line so that the added fields still belong to the head; the send
      // below puts it back.
      head.resize(head.size() - 2);
      for (int i = 0; i < fields; ++i) head += "X-Field-" + std::to_string(i) + ": some value\r\n";
      w.send(head + "\r\n");  // may fail once the server has answered
    });
    bool closed = false;
    const std::string reply = w.read_all(10s, &closed);
    sender.join();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_NE(reply.find("Request head longer than 65536 bytes"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  Wire w(s.port());
  w.send(get(s.port(), "/t/ok"));
  EXPECT_EQ(status_line(w.read_reply()), "HTTP/1.1 200 OK");
}

TEST(Server, BodiesNobodyReadsAreNotWaitedForAndRawBodiesStream) {
  std::atomic<std::size_t> streamed{0};
  Served s({}, [&](App& app) {
    add_routes(app);
    auto stream = test_route("POST", "/t/stream", [&](Call& call) -> Reply {
      call.request.read_body([&](const char*, std::size_t n) {
        streamed += n;
        return true;
      });
      return json::Json{{"read", streamed.load()}};
    });
    stream.raw_body = true;
    stream.body_cap = std::size_t{1} << 30;
    app.router().add(std::move(stream));
    app.router().add(test_route("POST", "/t/no-body", [](Call&) -> Reply { return json::Json{{"ok", true}}; }));
  });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  {
    // The import without its file name is refused as soon as the head is read: the gigabyte it
    // announces is never sent, and the connection closes after the reply.
    Wire w(s.port());
    // 1073741824 is 1 GiB. Not one byte of it follows, so a server that waited for the body before
    // checking the query would run into the read limit instead of answering.
    w.send("POST /api/datasets/import HTTP/1.1\r\n" + host + "Content-Type: text/csv\r\nContent-Length: 1073741824\r\n\r\n");
    bool closed = false;
    const std::string reply = w.read_all(5s, &closed);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 422 Unprocessable Entity");
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  {
    // So is a route that takes no body: its answer does not wait for the body.
    Wire w(s.port());
    w.send("POST /t/no-body HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n");
    EXPECT_EQ(status_line(w.read_reply(5s)), "HTTP/1.1 200 OK");
  }
  {
    // A small body nobody reads is dropped and the connection serves the next request.
    Wire w(s.port());
    // The next request follows directly behind the 1000 bytes, so it is understood only if exactly
    // that many are dropped.
    w.send("POST /api/datasets/import HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'x') +
           get(s.port(), "/t/ok"));
    EXPECT_EQ(status_line(w.read_reply()), "HTTP/1.1 422 Unprocessable Entity");
    EXPECT_EQ(status_line(w.read_reply()), "HTTP/1.1 200 OK");
  }
  {
    // A raw-body route gets its body while the client is still sending it.
    Wire w(s.port());
    w.send("POST /t/stream HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n");
    // Waits up to five seconds for the first chunk to reach the handler. The body has no end yet,
    // so a count of 4 is possible only if pieces are passed on as they come; the rest then brings
    // it to 7.
    for (int i = 0; i < 500 && streamed == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(streamed, 4u);
    w.send("3\r\nefg\r\n0\r\n\r\n");
    const std::string reply = w.read_reply();
    EXPECT_NE(reply.find(R"({"read":7})"), std::string::npos) << reply;
  }
  {
    // A client that waits for "100 Continue" gets it once the handler reads.
    Wire w(s.port());
    w.send("POST /t/count HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The interim reply carries no length, so `read_reply` ends at its blank line. The body is
    // sent only after it, and the final reply is read by the next call.
    EXPECT_EQ(w.read_reply(), "HTTP/1.1 100 Continue\r\n\r\n");
    w.send("hello");
    EXPECT_NE(w.read_reply().find(R"({"read":5})"), std::string::npos);
  }
}

TEST(Server, MethodsTheRouterDoesNotKnowGet405OrTheNotFound) {
  Served s;
  struct Case {
    const char* method;
    const char* path;
    const char* status;
    const char* body;
  };
  // The path is looked at before the method: an unknown method gives 405 on a path that exists and
  // 404 on one that doesn't.
  const Case cases[] = {
      {"TRACE", "/api/health", "HTTP/1.1 405 Method Not Allowed", R"({"detail":"Method Not Allowed"})"},
      {"BREW", "/api/health", "HTTP/1.1 405 Method Not Allowed", R"({"detail":"Method Not Allowed"})"},
      {"BREW", "/no/such/path", "HTTP/1.1 404 Not Found", R"({"detail":"Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Wire w(s.port());
    w.send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n");
    const std::string reply = w.read_reply();
    EXPECT_EQ(status_line(reply), c.status);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
    EXPECT_NE(reply.find("X-Frame-Options: DENY\r\n"), std::string::npos);
  }
}

TEST(Server, APortInUseIsRefusedNotShared) {
  Served s;
  ServerOptions options;
  options.port = s.port();
  HttpServer second(*s.app, options);
  try {
    second.bind();
    // Reached only if `bind` returns, which would mean that two servers share the port and
    // connections could go to either.
    ADD_FAILURE() << "a second server listens on port " << s.port();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(s.port()) + " is already in use");
  }
  // The failed attempt must leave the first server serving; 501 is its normal answer for the
  // health route here.
  EXPECT_EQ(s.client()->Get("/api/health")->status, 501);
}

}  // namespace
}  // namespace torvik::service::web
