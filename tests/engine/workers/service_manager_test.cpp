#include "engine/workers/service_manager.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace torvik::workers {
namespace {

// The daemon makes its socket file before it listens on it: wait until a connection is taken.
bool accepts_connections(const std::string& socket_path) {
  for (int k = 0; k < 500; ++k) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ServiceManager, BusAddressFromTheEnvironment) {
  struct Case {
    const char* address;
    const char* runtime_dir;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", nullptr, "/run/user/1000/bus"},
      {"unix:path=/tmp/b,guid=0123", nullptr, "/tmp/b"},
      {"unix:abstract=/tmp/dbus-x", "/run/user/5", std::nullopt},  // not a path we connect to
      {nullptr, "/run/user/5", "/run/user/5/bus"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address ? c.address : "(no address)");
    c.address ? ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1) : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    c.runtime_dir ? ::setenv("XDG_RUNTIME_DIR", c.runtime_dir, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(session_bus_path(), c.want);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A private session bus without a service manager on it: the request is understood (a message
// the bus could not parse would end the connection instead) and answered with an error, which
// sends the governor on to its own group.
TEST(ServiceManager, ABusWithoutAServiceManagerIsReportedNotFatal) {
  const char* daemon = "/usr/bin/dbus-daemon";
  if (::access(daemon, X_OK) != 0) GTEST_SKIP() << "no dbus-daemon on this machine";
  torvik::testing::TempDir dir;
  const std::string socket = (dir.path() / "bus").string();
  std::string address = "--address=unix:path=" + socket;
  char* argv[] = {const_cast<char*>(daemon), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                  address.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, daemon, &quiet, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_TRUE(accepts_connections(socket)) << "the private bus never listened at " << socket;

  std::string why;
  const auto dir_made = start_engine_scope(socket, "torvik-quarn-engine-test.scope", ::getpid(),
                                           plan_limits(50, 2, 8), why);
  EXPECT_FALSE(dir_made.has_value());
  EXPECT_NE(why.find("org.freedesktop.DBus.Error."), std::string::npos) << why;
  EXPECT_NE(why.find("systemd1"), std::string::npos) << why;

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  // Nobody listening: the reason names the socket.
  std::string gone;
  EXPECT_FALSE(start_engine_scope(socket, "x.scope", ::getpid(), {}, gone).has_value());
  EXPECT_NE(gone.find(socket), std::string::npos) << gone;
}

}  // namespace
}  // namespace torvik::workers
