// Debian's stunnel4 as a TLS front on 127.0.0.1 for a plain loopback server: the way a production
// instance is reached over HTTPS in tests. The certificate (for 127.0.0.1 and localhost, valid a
// day) is made with the openssl command when the front starts and doubles as the CA file to
// trust (point TORVIK_CA_FILE at ca_file()).
//
//   TlsFront front(service.port(), dir / "tls");
//   env["TORVIK_ACCOUNT_API_URL"] = front.url();   // https://127.0.0.1:<port>
//   front.stop();                                   // connections refused from now on
//   front.start();                                  // and served again
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace torvik::testing {

class TlsFront {
 public:
  // Throws std::runtime_error when the certificate cannot be made or stunnel does not listen.
  TlsFront(int backend_port, const std::filesystem::path& folder);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return cert_; }
  // Ends stunnel (SIGTERM, then waits).
  void stop();
  // Starts it again on the same port (after stop).
  void start();

 private:
  void spawn(int backend_port);

  std::filesystem::path folder_, cert_;
  int port_ = 0;
  int backend_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace torvik::testing
