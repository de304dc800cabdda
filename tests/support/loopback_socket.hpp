// Raw TCP connections to a server on 127.0.0.1, for tests and benchmarks that write the bytes of a
// request themselves: optionally from a chosen local loopback address (127.0.0.<n>), as the
// server counts its connections per client address.
//
//   const int fd = loopback_connect(port, "127.0.0.7");  // -1 when the connection failed
//   send_all(fd, "GET / HTTP/1.1\r\n\r\n");
#pragma once

#include <string>
#include <string_view>

namespace torvik::testing {

// A connected socket to 127.0.0.1:port from `from` (any local address when empty), or -1.
int loopback_connect(int port, const std::string& from = "");

// Sends all of `bytes` (no SIGPIPE); false when the peer stopped taking them.
bool send_all(int fd, std::string_view bytes);

}  // namespace torvik::testing
