// A small SMTP server for tests on 127.0.0.1 (a free port): STARTTLS or TLS from the first byte
// with a certificate made when it starts (written to ca_file() for the client to trust), AUTH
// PLAIN and LOGIN, and every accepted message kept. On request it refuses one step, stalls
// before answering one, offers no STARTTLS, or presents a certificate for another name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvik::testing {

struct SmtpOptions {
  bool implicit_tls = false;
  bool offer_starttls = true;
  std::vector<std::string> mechanisms = {"PLAIN", "LOGIN"};
  std::string user = {}, password = {};  // the one login accepted (empty: none needed)
  std::string refuse = {};  // "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA" or "MESSAGE"
  std::string stall = {};   // the same names: no answer to that step
  std::string certificate_name = "127.0.0.1";  // an IP address or a DNS name
};

struct SmtpMessage {
  std::string from;
  std::vector<std::string> to;
  std::string data;       // headers and body as received, dot-stuffing undone
  std::string user;       // who logged in ("" without login)
  std::string mechanism;  // "PLAIN", "LOGIN" or ""
  bool tls = false;
};

class SmtpServer {
 public:
  SmtpServer(SmtpOptions options, const std::filesystem::path& folder);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<SmtpMessage> messages() const;
  // True when at least `count` messages arrived within the time.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;
  int connections() const;

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);

  SmtpOptions options_;
  std::filesystem::path ca_file_;
  Tls* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SmtpMessage> messages_;
  std::vector<int> open_fds_;
  int connections_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace torvik::testing
