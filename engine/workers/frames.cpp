/*
 * Moves frames over a stream socket, where one call may transfer any part of a frame, so each path
 * counts bytes and goes on from there. write_frame sends header and payload together; read_frame
 * blocks until a frame is complete; FrameReader takes what has arrived and keeps the unfinished
 * header or payload in its members for the next call. Both readers check the header through
 * frame_of before making room for the payload.
 */
#include "engine/workers/frames.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace torvik::workers {

namespace {

constexpr std::uint32_t kMagic = 0x31575154;  // "TQW1"

// Sent as it lies in memory, in the host's byte order, so both ends need the same layout. The
// explicit pad puts id on an 8-byte boundary: 4 + 1 + 3 + 8 + 8 = 24 bytes with no hidden padding.
struct Header {
  std::uint32_t magic;
  std::uint8_t type;
  std::uint8_t pad[3];
  std::uint64_t id;
  std::uint64_t length;
};
static_assert(sizeof(Header) == kFrameHeaderBytes);

// Reads exactly n bytes; returns the count read before end of file.
std::size_t read_fully(int fd, char* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, p + done, n - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return done;
    } else if (errno != EINTR) {
      throw WireError(std::string("reading a frame failed: ") + std::strerror(errno));
    }
  }
  return done;
}

// The frame a checked header begins. Throws WireError on a wrong magic, type or length.
Frame frame_of(const Header& h) {
  if (h.magic != kMagic) throw WireError("frame header with a wrong magic number " + std::to_string(h.magic));
  // The bounds follow FrameType's values, so a new frame type has to widen them.
  if (h.type < 1 || h.type > 6) throw WireError("unknown frame type " + std::to_string(h.type));
  if (h.length > kMaxFramePayload) throw WireError("frame of " + std::to_string(h.length) + " bytes is too large");
  Frame f;
  f.type = static_cast<FrameType>(h.type);
  f.id = h.id;
  f.payload.resize(h.length);
  return f;
}

// What one read without waiting gave: a count of bytes, 0 at end of file, or -1 when the
// socket holds nothing now.
ssize_t read_now(int fd, char* p, std::size_t n) {
  while (true) {
    // MSG_DONTWAIT applies to this call alone. n must be above zero: a request for 0 bytes also
    // answers 0, which the caller would take for end of file.
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw WireError(std::string("reading a frame failed: ") + std::strerror(errno));
  }
}

}  // namespace

bool write_frame(int fd, FrameType type, std::uint64_t id, std::string_view payload) {
  Header h{kMagic, static_cast<std::uint8_t>(type), {0, 0, 0}, id, payload.size()};
  iovec parts[2] = {{&h, sizeof h}, {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t skip = 0;
  const std::size_t total = sizeof h + payload.size();
  // Rebuilds the parts from the count already sent. With a 100-byte payload and 30 bytes gone, the
  // 24-byte header is passed over, s becomes 6 and 94 payload bytes remain. An empty payload is
  // left out of the list.
  while (skip < total) {
    iovec io[2];
    int count = 0;
    std::size_t s = skip;
    for (const auto& part : parts) {
      if (s >= part.iov_len) {
        s -= part.iov_len;
        continue;
      }
      io[count++] = {static_cast<char*>(part.iov_base) + s, part.iov_len - s};
      s = 0;
    }
    msghdr msg{};
    msg.msg_iov = io;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Part of the frame may already have gone out, so the connection cannot carry another frame
      // after this.
      return false;
    }
    skip += static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<Frame> read_frame(int fd) {
  Header h{};
  const std::size_t got = read_fully(fd, reinterpret_cast<char*>(&h), sizeof h);
  if (got == 0) return std::nullopt;
  if (got < sizeof h) throw WireError("end of file inside a frame header");
  Frame f = frame_of(h);
  if (read_fully(fd, f.payload.data(), h.length) < h.length) throw WireError("end of file inside a frame");
  return f;
}

// Goes on past each completed frame until the socket is empty or ends, so out may have gained
// frames even when the answer is false or a WireError is thrown.
bool FrameReader::read_available(int fd, std::vector<Frame>& out) {
  while (true) {
    if (!in_payload_) {
      const ssize_t r = read_now(fd, header_.data() + header_have_, header_.size() - header_have_);
      if (r < 0) return true;
      if (r == 0) {
        if (header_have_ == 0) return false;
        throw WireError("end of file inside a frame header");
      }
      header_have_ += static_cast<std::size_t>(r);
      if (header_have_ < header_.size()) continue;
      Header h{};
      std::memcpy(&h, header_.data(), sizeof h);
      frame_ = frame_of(h);
      header_have_ = 0;
      payload_have_ = 0;
      in_payload_ = true;
    }
    const std::size_t size = frame_.payload.size();
    if (payload_have_ < size) {
      const ssize_t r = read_now(fd, frame_.payload.data() + payload_have_, size - payload_have_);
      if (r < 0) return true;
      if (r == 0) throw WireError("end of file inside a frame");
      payload_have_ += static_cast<std::size_t>(r);
      if (payload_have_ < size) continue;
    }
    out.push_back(std::move(frame_));
    frame_ = Frame{};
    in_payload_ = false;
  }
}

}  // namespace torvik::workers
