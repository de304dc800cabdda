#include "engine/workers/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace torvik::workers {
namespace {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_a() {
    ::close(a);
    a = -1;
  }
};

TEST(Frames, FramesArriveWholeAndInOrderThenEndOfFile) {
  SocketPair s;
  // Larger than any socket buffer: the reader must collect it in many pieces.
  std::string big(8 << 20, '\0');
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 131);
  std::thread writer([&] {
    EXPECT_TRUE(write_frame(s.a, FrameType::Task, 7, "spec"));
    EXPECT_TRUE(write_frame(s.a, FrameType::InitOk, 0, ""));
    EXPECT_TRUE(write_frame(s.a, FrameType::Verdict, 1ULL << 40, std::string(1, '\1')));
    EXPECT_TRUE(write_frame(s.a, FrameType::Result, 1ULL << 40, big));
    s.close_a();
  });
  auto f1 = read_frame(s.b);
  auto f2 = read_frame(s.b);
  auto verdict = read_frame(s.b);
  auto f3 = read_frame(s.b);
  auto end = read_frame(s.b);
  writer.join();
  ASSERT_TRUE(f1 && f2 && verdict && f3);
  EXPECT_EQ(verdict->type, FrameType::Verdict);
  EXPECT_EQ(verdict->id, 1ULL << 40);
  EXPECT_EQ(verdict->payload, std::string(1, '\1'));
  EXPECT_EQ(f1->type, FrameType::Task);
  EXPECT_EQ(f1->id, 7u);
  EXPECT_EQ(f1->payload, "spec");
  EXPECT_EQ(f2->type, FrameType::InitOk);
  EXPECT_TRUE(f2->payload.empty());
  EXPECT_EQ(f3->id, 1ULL << 40);
  EXPECT_TRUE(f3->payload == big);
  EXPECT_FALSE(end.has_value());
}

TEST(Frames, EndOfFileInsideAFrameAndForeignBytesAreErrors) {
  {
    SocketPair s;
    ASSERT_TRUE(write_frame(s.a, FrameType::Result, 1, "0123456789"));
    // Keep the header and half the payload: read them away, then cut.
    char buf[24 + 5];
    SocketPair relay;
    ASSERT_EQ(::read(s.b, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    ASSERT_EQ(::write(relay.a, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    relay.close_a();
    EXPECT_THROW(read_frame(relay.b), WireError);
  }
  {
    // A frame type after the last one known.
    SocketPair s;
    ASSERT_TRUE(write_frame(s.a, static_cast<FrameType>(7), 1, "x"));
    EXPECT_THROW(read_frame(s.b), WireError);
  }
  {
    SocketPair s;
    const std::string junk(24, 'x');
    ASSERT_EQ(::write(s.a, junk.data(), junk.size()), 24);
    EXPECT_THROW(read_frame(s.b), WireError);
  }
  {
    SocketPair s;
    ASSERT_EQ(::write(s.a, "abc", 3), 3);
    s.close_a();
    EXPECT_THROW(read_frame(s.b), WireError);  // a header cut short
  }
}

// The bytes write_frame puts on a socket for these frames.
std::string wire_bytes(const std::vector<Frame>& frames) {
  SocketPair s;
  for (const Frame& f : frames) EXPECT_TRUE(write_frame(s.a, f.type, f.id, f.payload));
  s.close_a();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(s.b, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A reader that is given the bytes in pieces of every size, with nothing more to read between
// two pieces, still hands over each frame whole, once, in order, and only when it is complete.
TEST(Frames, AReaderCompletesFramesFromPiecesAsTheyArrive) {
  const std::vector<Frame> sent = {{FrameType::Task, 7, "spec"},
                                   {FrameType::InitOk, 0, ""},
                                   {FrameType::Verdict, 1ULL << 40, std::string(1, '\1')},
                                   {FrameType::Result, 9, std::string(1000, 'r')}};
  const std::string bytes = wire_bytes(sent);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{23}, std::size_t{24},
                                  std::size_t{25}, std::size_t{700}, bytes.size()}) {
    SCOPED_TRACE(piece);
    SocketPair s;
    FrameReader reader;
    std::vector<Frame> got;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(::write(s.a, bytes.data() + at, n), static_cast<ssize_t>(n));
      const std::size_t before = got.size();
      ASSERT_TRUE(reader.read_available(s.b, got));
      // A frame is handed over with the piece that ends it, never before.
      for (std::size_t k = before; k < got.size(); ++k) EXPECT_EQ(got[k].payload, sent[k].payload);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(got[k].type, sent[k].type);
      EXPECT_EQ(got[k].id, sent[k].id);
      EXPECT_EQ(got[k].payload, sent[k].payload);
    }
    ASSERT_TRUE(reader.read_available(s.b, got));  // nothing more yet: no frame, no end
    EXPECT_EQ(got.size(), sent.size());
    s.close_a();
    EXPECT_FALSE(reader.read_available(s.b, got));  // end of file between two frames
  }
}

TEST(Frames, AReaderRefusesWhatReadFrameRefuses) {
  const std::string frame = wire_bytes({{FrameType::Result, 1, "0123456789"}});
  struct Case {
    const char* what;
    std::string bytes;  // all the peer writes before it closes its end
  };
  const Case cases[] = {
      {"end of file inside the header", frame.substr(0, 10)},
      {"end of file inside the payload", frame.substr(0, 24 + 5)},
      {"a wrong magic number", std::string(24, 'x')},
      {"a frame type after the last one known", [&] {
         std::string b = frame;
         b[4] = 7;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair s;
    ASSERT_EQ(::write(s.a, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    s.close_a();
    FrameReader reader;
    std::vector<Frame> got;
    EXPECT_THROW(
        {
          while (reader.read_available(s.b, got)) {
          }
        },
        WireError);
    EXPECT_TRUE(got.empty());
  }
}

TEST(Frames, WritingToAPeerThatIsGoneFailsWithoutASignal) {
  SocketPair s;
  ::close(s.b);
  s.b = -1;
  EXPECT_FALSE(write_frame(s.a, FrameType::Task, 1, "x"));  // no SIGPIPE ends the test
}

}  // namespace
}  // namespace torvik::workers
