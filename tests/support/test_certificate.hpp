// The TLS identity of the loopback test servers: a P-256 key and a self-signed certificate for
// 127.0.0.1 and localhost, made in memory, valid from an hour ago for a day, and the PEM file a
// client is pointed at to trust it.
//
//   TestCertificate tls = make_test_certificate();
//   httplib::SSLServer server(tls.cert.get(), tls.key.get());
//   write_certificate_pem(dir / "ca.pem", tls.cert.get());
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

namespace torvik::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};

struct TestCertificate {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;
};

// Throws std::runtime_error when OpenSSL refuses a step.
TestCertificate make_test_certificate();
void write_certificate_pem(const std::filesystem::path& file, X509* cert);

}  // namespace torvik::testing
