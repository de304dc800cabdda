/*
 * Puts a stunnel4 process in front of a plain loopback port. The constructor has the openssl
 * command make a key and certificate, then tries ports until spawn gets a listening stunnel. pid_
 * carries the state: above zero while a child is running, -1 otherwise, and stop and start move
 * between the two while port_ stays the same.
 */
#include "tests/support/tls_front.hpp"

#include "tests/support/loopback_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace torvik::testing {

namespace {

// Runs a program to its end with stdout and stderr in `log`; answers its exit status.
int run(std::vector<std::string> args, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The order matters: stdout is pointed at the log first, then stderr is made a copy of it. The
  // other way round stderr would go to the inherited stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // args is this function's own copy, so the pointers stay valid and writable through the call;
  // the null entry marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit statuses run from 0 to 255, so -1 is free to mean that the program did not start or was
  // ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port nothing listens on right now (the kernel's choice for port 0, then closed).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TlsFront::TlsFront(int backend_port, const std::filesystem::path& folder)
    : folder_(folder), cert_(folder / "front-cert.pem") {
  // The folder has to exist before openssl writes the key, the certificate and its log there.
  std::filesystem::create_directories(folder_);
  const auto key = folder_ / "front-key.pem";
  const auto log = folder_ / "stunnel.log";
  // "-nodes" leaves the key without a passphrase, so stunnel can load it unattended.
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
           "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
           key.string(), "-out", cert_.string()},
          log) != 0) {
    throw std::runtime_error("openssl could not make the front's certificate (see " + log.string() + ")");
  }
  // Another process may take the chosen port before stunnel binds it: try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    // A fresh port for each attempt; spawn leaves pid_ at -1 when stunnel did not come up, which
    // keeps the loop going.
    port_ = free_port();
    spawn(backend_port);
  }
  if (pid_ < 0) throw std::runtime_error("stunnel4 did not listen (see " + (folder_ / "stunnel.log").string() + ")");
}

// Writes the configuration for port_, starts stunnel and probes the port up to 500 times, 10 ms
// apart, so for about 5 seconds. pid_ is set only once a connection succeeds. If the child ends
// early or the time runs out, it is reaped and pid_ stays -1, which the callers have to check; a
// failed launch throws.
void TlsFront::spawn(int backend_port) {
  backend_port_ = backend_port;
  const auto log = folder_ / "stunnel.log";
  const auto config = folder_ / "stunnel.conf";
  // "foreground = yes" keeps stunnel in the spawned process, so pid is the one to signal and wait
  // for. The temporary stream closes at the end of the statement, so the file is complete before
  // stunnel reads it.
  std::ofstream(config) << "foreground = yes\npid =\ndebug = 4\noutput = " << log.string() << "\n"
                        << "[front]\naccept = 127.0.0.1:" << port_ << "\nconnect = 127.0.0.1:" << backend_port
                        << "\ncert = " << cert_.string() << "\nkey = " << (folder_ / "front-key.pem").string() << "\n";
  std::vector<std::string> args{"stunnel4", config.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("stunnel4 could not be started; is it installed?");
  for (int i = 0; i < 500; ++i) {
    if (const int fd = loopback_connect(port_); fd >= 0) {
      ::close(fd);
      pid_ = pid;
      return;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // it ended: the port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Does nothing while stunnel runs. It makes one attempt on the old port and does not pick another,
// so an address handed out by url() stays valid.
void TlsFront::start() {
  if (pid_ > 0) return;
  spawn(backend_port_);
  if (pid_ < 0) throw std::runtime_error("stunnel4 did not listen again on port " + std::to_string(port_));
}

TlsFront::~TlsFront() { stop(); }

// Waiting for the child to exit means its listening socket is closed on return and no zombie
// remains. Resetting pid_ makes a second call harmless, such as the destructor's after an explicit
// stop.
void TlsFront::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace torvik::testing
