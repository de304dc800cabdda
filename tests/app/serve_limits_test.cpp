// The serve command's limits, on the real executable: a second serve on a port in use is
// refused and ends while the first serves on; heads of 10,000 and 200,000 fields are refused
// with 431 and leave the server's resident memory where it was.
#include "tests/support/loopback_socket.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A serve process with its standard output and error read through pipes.
struct Serve {
  // Stays -1 until the spawn succeeds, and wait sets it back once the child is reaped, so the
  // destructor does not signal an id the system may have given to another process.
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // Runs the executable as `serve` plus args. The name picks the database file, so two serves in
  // one folder have separate databases while sharing the data, results and exports folders.
  Serve(const std::vector<std::string>& args, const torvik::testing::TempDir& dir, const std::string& name) {
    int o[2], e[2];
    EXPECT_EQ(::pipe(o), 0);
    EXPECT_EQ(::pipe(e), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added: the write ends become its standard
    // streams, then the read ends, which only the test uses, are closed.
    posix_spawn_file_actions_adddup2(&actions, o[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, e[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, o[0]);
    posix_spawn_file_actions_addclose(&actions, e[0]);
    std::vector<std::string> all{TORVIK_QUARN_EXE, "serve"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so it is filled only after the insert above; a later
    // insert could move them and leave the pointers dangling.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto p = dir.path().string();
    // This is the child's whole environment: nothing is inherited from the test process, so
    // settings on the developer's machine cannot change the result.
    std::vector<std::string> env = {"SESSION_SECRET=serve test", "TORVIK_DB_PATH=" + p + "/" + name + ".sqlite3",
                                    "TORVIK_DATA_DIR=" + p + "/data", "TORVIK_RESULT_DIR=" + p + "/results",
                                    "TORVIK_EXPORT_DIR=" + p + "/exports"};
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, TORVIK_QUARN_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
    // The parent's copies of the write ends are closed next. While one stayed open, all_errors
    // would wait forever for the end of the stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(o[1]);
    ::close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~Serve() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
    ::close(err);
  }
  // Reads one byte at a time so nothing after the newline is taken from the pipe. It blocks until
  // a line or the end of the stream, and a child that ends silently gives "".
  std::string out_line() const {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  // Returns only when the child's error stream is closed, so call it after wait has seen the
  // process end.
  std::string all_errors() const {
    std::string text;
    char piece[4096];
    for (ssize_t n; (n = ::read(err, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
    return text;
  }
  // Polls every 10 ms without blocking. Answers the exit code, or 128 plus the signal number
  // (SIGKILL, 9, gives 137), or -1 at the limit, when pid is kept for the destructor to kill.
  int wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

TEST(ServeLimits, ASecondServeOnAPortInUseIsRefusedWithExit1) {
  torvik::testing::TempDir dir;
  Serve first({"--port", "0", "--print-port"}, dir, "first");
  const std::string port = first.out_line();
  // Stops here on an empty port, which would make std::stoi throw further down.
  ASSERT_FALSE(port.empty());
  Serve second({"--port", port}, dir, "second");
  // Waiting first bounds the test: if the second serve kept running, reading its errors would
  // block without a limit.
  EXPECT_EQ(second.wait(10s), 1);
  const std::string errors = second.all_errors();
  EXPECT_NE(errors.find("torvik-quarn serve: port " + port + " is already in use\n"), std::string::npos) << errors;
  httplib::Client c("127.0.0.1", std::stoi(port));
  auto r = c.Get("/openapi.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The second number in statm is the resident size in pages: 2,560 pages of 4,096 bytes give
// 10,485,760. An unreadable file gives 0.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sends `request` on a fresh connection (the sending may fail once the server has answered) and
// answers everything read until the server closes, or "" after 10 s.
std::string round_trip(int port, const std::string& request) {
  const int fd = torvik::testing::loopback_connect(port);
  if (fd < 0) return "";
  // Sent from a second thread, because the server may answer before it has read the whole request;
  // one thread stuck in sending would never get to the reply.
  std::thread sender([&] { torvik::testing::send_all(fd, request); });
  std::string reply;
  char piece[65536];
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short poll returns to the loop's clock check every 100 ms, so a silent server cannot
    // hold the test past the deadline.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) {
      closed = true;
    } else {
      reply.append(piece, static_cast<std::size_t>(n));
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes a sender still blocked on the socket, so the join can end. The
  // descriptor is closed only after it, as the thread uses it until then.
  sender.join();
  ::close(fd);
  return closed ? reply : "";
}

TEST(ServeLimits, HugeHeadsAre431AndTheServerGivesTheirMemoryBack) {
  torvik::testing::TempDir dir;
  Serve serve({"--port", "0", "--print-port"}, dir, "store");
  const int port = std::stoi(serve.out_line());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Asks for the connection to be closed, since round_trip returns a reply only after the server
  // closes. Being served before the first measurement, it also keeps first-request allocations out
  // of the difference.
  const std::string ok = round_trip(port, "GET /openapi.json HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  ASSERT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::size_t before = resident_bytes(serve.pid);
  for (int fields : {10'000, 200'000}) {
    SCOPED_TRACE(fields);
    std::string request = "GET /api/health HTTP/1.1\r\n" + host;
    // The longest line, for field 199999, is 8 + 6 + 2 + 10 + 2 = 28 bytes, so 32 per field avoids
    // regrowing the text.
    request.reserve(request.size() + static_cast<std::size_t>(fields) * 32);
    for (int i = 0; i < fields; ++i) request += "X-Field-" + std::to_string(i) + ": some value\r\n";
    request += "\r\n";
    const std::string reply = round_trip(port, request);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  const std::size_t after = resident_bytes(serve.pid);
  // Allows 20 << 20 = 20,971,520 bytes of growth for ordinary allocator noise.
  EXPECT_LT(after, before + (20u << 20)) << before << " bytes before, " << after << " after";
  EXPECT_EQ(round_trip(port, "GET /openapi.json HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
