#include "engine/workers/frames.hpp"

#include <gtest/gtest.h>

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

TEST(Frames, WritingToAPeerThatIsGoneFailsWithoutASignal) {
  SocketPair s;
  ::close(s.b);
  s.b = -1;
  EXPECT_FALSE(write_frame(s.a, FrameType::Task, 1, "x"));  // no SIGPIPE ends the test
}

}  // namespace
}  // namespace torvik::workers
