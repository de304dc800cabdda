/*
 * Runs a scripted SMTP server on loopback, using one thread that accepts connections and one more
 * for each connection. A session reads commands line by line through Link, answers them as the
 * options say, and appends accepted messages to a list shared under mutex_. The condition variable
 * changed_ serves two kinds of waiter: wait_for, which counts messages, and stalled sessions,
 * which sleep until the destructor sets stopping_. The destructor has to wake and join the threads
 * before it releases the listening socket and the TLS context they use.
 */
#include "tests/support/smtp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace torvik::testing {

struct SmtpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Collects 6 bits per character and emits a byte once 8 are there. "TQ==" gives 19 and 16, so
// buffer is 19 * 64 + 16 = 1232 with 12 bits; shifting out the spare 4 leaves 77, 'M'. Characters
// outside the alphabet, '=' included, are skipped, and leftover bits are dropped.
std::string base64_decode(const std::string& text) {
  std::string out;
  int buffer = 0, bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// A self-signed certificate (usable as its own trust anchor) for one name, written as PEM.
void make_certificate(SSL_CTX* ctx, const std::string& name, const std::filesystem::path& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets are seconds from now: valid from an hour ago until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  unsigned char ip[16];
  const bool is_ip = inet_pton(AF_INET, name.c_str(), ip) == 1;
  const std::string san = (is_ip ? "IP:" : "DNS:") + name;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(pem.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + pem.string());
  PEM_write_X509(f, cert);
  std::fclose(f);
  // The context takes its own references to the certificate and the key, so both are still freed
  // here.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// One connection, plain or upgraded to TLS.
struct Link {
  int fd;
  SSL* ssl = nullptr;
  std::string buffer = {};

  // Ends the TLS session but leaves fd open; serve closes it afterwards.
  ~Link() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  // Switches the link to TLS; from here on send and line go through ssl. Clearing the buffer drops
  // plain-text bytes that came in behind the STARTTLS command, so they are not read as commands of
  // the encrypted session. ssl is set before the handshake, so the destructor frees it even when
  // SSL_accept fails.
  bool start_tls(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    buffer.clear();
    return SSL_accept(ssl) == 1;
  }
  bool send(const std::string& text) {
    const std::string line = text + "\r\n";
    // SSL_write takes no MSG_NOSIGNAL flag, so this path depends on SIGPIPE being ignored by the
    // constructor.
    if (ssl) return SSL_write(ssl, line.data(), static_cast<int>(line.size())) > 0;
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  // Gives the next line without its CRLF. Bytes after it stay in buffer for the next call, so
  // several commands arriving in one read are handled in turn. False means the peer closed, the
  // read failed or the receive timeout ran out; an unfinished line is not handed out.
  bool line(std::string& out) {
    for (;;) {
      if (auto end = buffer.find("\r\n"); end != std::string::npos) {
        out = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      const long n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

SmtpServer::SmtpServer(SmtpOptions options, const std::filesystem::path& folder)
    : options_(std::move(options)), ca_file_(folder / "smtp-ca.pem"), tls_(new Tls) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  make_certificate(tls_->ctx, options_.certificate_name, ca_file_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("the test SMTP server cannot listen");
  }
  // The port in addr was left at 0, so the kernel chose a free one; getsockname reads it back.
  socklen_t size = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);
  // Started last, because the threads use the listening socket, the port's certificate and the
  // options set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

SmtpServer::~SmtpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown wakes a session blocked in a read without closing the descriptor, which serve still
    // has to do itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The acceptor goes first: it is the thread that adds to sessions_, so the loop below runs over
  // a list that no longer changes.
  acceptor_.join();
  for (auto& t : sessions_) t.join();
  ::close(listen_fd_);
  delete tls_;
}

std::vector<SmtpMessage> SmtpServer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool SmtpServer::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so messages that are already there count, and a
  // wake-up with too few goes back to waiting for the rest of the limit.
  return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
}

int SmtpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void SmtpServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // A 50 ms poll instead of a blocking accept lets the loop notice stopping_ when no client
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ++connections_;
    // Listed under the same lock that starts the thread, so serve finds its descriptor in the list
    // when it comes to remove it.
    open_fds_.push_back(fd);
    sessions_.emplace_back([this, fd] { serve(fd); });
  }
}

void SmtpServer::serve(int fd) {
  {
    // A client that stays silent for 30 seconds makes the read fail, which ends the session.
    timeval t{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  {
  // The inner block destroys link before the descriptor is closed below, so SSL_shutdown still has
  // an open socket to write to.
  Link link{fd};
  // Holds the connection open without an answer until the server is destroyed, then returns true
  // so that the session ends. The wait releases mutex_, so other sessions carry on.
  const auto stall_here = [&](const std::string& step) {
    if (options_.stall != step) return false;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
    return true;
  };
  const auto refused = [&](const std::string& step) { return options_.refuse == step; };
  // Lives as long as the connection: the login is kept for later messages, while sender and
  // recipients are cleared after each stored one.
  SmtpMessage message;
  bool tls = false;
  const auto run = [&] {
    // With implicit TLS the handshake comes before the greeting; otherwise the greeting goes out
    // in plain text.
    if (options_.implicit_tls) {
      if (!link.start_tls(tls_->ctx)) return;
      tls = true;
    }
    if (!link.send("220 127.0.0.1 test ESMTP")) return;
    std::string line;
    while (link.line(line)) {
      const std::string verb = upper(line.substr(0, line.find(' ')));
      const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      // HELO counts as EHLO, so one option value covers both greetings.
      const std::string step = verb == "HELO" ? "EHLO" : verb;
      if (stall_here(step)) return;
      // A refusal answers with an error but keeps the session going, so the client can try again
      // or send QUIT.
      if (refused(step)) {
        link.send(step == "AUTH" ? "535 5.7.8 Authentication credentials invalid" : "554 5.7.1 Refused");
        continue;
      }
      if (verb == "EHLO" || verb == "HELO") {
        // "250-" announces more lines and "250 " marks the last, so 8BITMIME has to stay at the
        // end.
        std::vector<std::string> lines = {"250-127.0.0.1 greets you"};
        if (!tls && options_.offer_starttls) lines.push_back("250-STARTTLS");
        // AUTH is advertised and accepted under TLS only; before that the command falls through to
        // the 502 reply.
        if (tls && !options_.mechanisms.empty()) {
          std::string auth = "250-AUTH";
          for (const auto& m : options_.mechanisms) auth += " " + m;
          lines.push_back(auth);
        }
        lines.push_back("250 8BITMIME");
        for (const auto& l : lines) link.send(l);
      } else if (verb == "STARTTLS" && !tls && options_.offer_starttls) {
        // This reply has to leave in plain text, before the handshake starts.
        link.send("220 2.0.0 Ready to start TLS");
        if (!link.start_tls(tls_->ctx)) return;
        tls = true;
      } else if (verb == "AUTH" && tls) {
        const std::string mechanism = upper(arg.substr(0, arg.find(' ')));
        std::string initial = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
        std::string user, password;
        if (mechanism == "PLAIN") {
          if (initial.empty()) {
            link.send("334 ");
            if (!link.line(initial)) return;
          }
          const std::string plain = base64_decode(initial);
          // The decoded form is identity, NUL, user, NUL, password. For "\0user\0secret" first is
          // 0 and second is 5, giving "user" and "secret". Text before the first NUL is ignored,
          // and with fewer than two NULs both values stay empty.
          const auto first = plain.find('\0'), second = plain.find('\0', first + 1);
          if (first != std::string::npos && second != std::string::npos) {
            user = plain.substr(first + 1, second - first - 1);
            password = plain.substr(second + 1);
          }
        } else if (mechanism == "LOGIN") {
          // The user name may come with the command itself; otherwise it is asked for first.
          std::string u = initial, p;
          if (u.empty()) {
            link.send("334 VXNlcm5hbWU6");
            if (!link.line(u)) return;
          }
          link.send("334 UGFzc3dvcmQ6");
          if (!link.line(p)) return;
          user = base64_decode(u);
          password = base64_decode(p);
        } else {
          link.send("504 5.5.4 Unrecognized authentication type");
          continue;
        }
        const bool offered = std::find(options_.mechanisms.begin(), options_.mechanisms.end(), mechanism) !=
                             options_.mechanisms.end();
        if (offered && user == options_.user && password == options_.password) {
          message.user = user;
          message.mechanism = mechanism;
          link.send("235 2.7.0 Authentication successful");
        } else {
          link.send("535 5.7.8 Authentication credentials invalid");
        }
      } else if (verb == "MAIL") {
        // Login is demanded only when the options name a user; an empty message.user means no AUTH
        // has succeeded yet.
        if (!options_.user.empty() && message.user.empty()) {
          link.send("530 5.7.0 Authentication required");
          continue;
        }
        // Keeps everything after the colon, brackets and parameters included: "FROM:<x> SIZE=10"
        // is stored as "<x> SIZE=10". Without a colon, npos + 1 wraps to 0 and the whole argument
        // is kept.
        message.from = arg.substr(arg.find(':') + 1);
        link.send("250 2.1.0 Ok");
      } else if (verb == "RCPT") {
        message.to.push_back(arg.substr(arg.find(':') + 1));
        link.send("250 2.1.5 Ok");
      } else if (verb == "DATA") {
        link.send("354 End data with <CR><LF>.<CR><LF>");
        // A lone dot ends the text. A line "..end" is stored as ".end", and the CRLF that line()
        // strips is put back.
        std::string data, l;
        while (link.line(l) && l != ".") data += (l.rfind("..", 0) == 0 ? l.substr(1) : l) + "\r\n";
        // "MESSAGE" acts after the whole text has been read, whereas "DATA" acts before the 354
        // reply.
        if (stall_here("MESSAGE")) return;
        if (refused("MESSAGE")) {
          link.send("554 5.7.1 Message refused");
          continue;
        }
        message.data = data;
        message.tls = tls;
        {
          std::lock_guard lock(mutex_);
          // Stored before the 250 goes out, so a client that has seen the reply can count on
          // messages() holding its message.
          messages_.push_back(message);
        }
        changed_.notify_all();
        message.from.clear();
        message.to.clear();
        link.send("250 2.0.0 Ok: queued");
      } else if (verb == "RSET" || verb == "NOOP") {
        link.send("250 2.0.0 Ok");
      } else if (verb == "QUIT") {
        link.send("221 2.0.0 Bye");
        return;
      } else {
        link.send("502 5.5.2 Command not recognized");
      }
    }
  };
  run();
  }
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // the kernel has already given to something else.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace torvik::testing
