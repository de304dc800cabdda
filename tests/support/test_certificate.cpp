/*
 * Builds a P-256 key and a self-signed certificate with OpenSSL, and writes a certificate out as
 * PEM. The fields and extensions are filled in first and signed last, since the signature covers
 * them all.
 */
#include "tests/support/test_certificate.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace torvik::testing {

namespace {

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" value is computed from the
  // subject's public key, so the key has to be set before that extension is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error(std::string("certificate extension ") + value);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate make_test_certificate() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("cannot make a P-256 key");
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  X509_set_version(cert.get(), 2);
  // The current time in seconds serves as the serial, so certificates made in different seconds
  // differ even though their names are equal.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // CA:TRUE and keyCertSign let a client accept the certificate as its own trust anchor;
  // digitalSignature covers its use as the server's certificate in the handshake.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, so success is any value above zero.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the certificate");
  return {std::move(key), std::move(cert)};
}

void write_certificate_pem(const std::filesystem::path& file, X509* cert) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f || PEM_write_X509(f, cert) != 1) {
    if (f) std::fclose(f);
    throw std::runtime_error("cannot write " + file.string());
  }
  std::fclose(f);
}

}  // namespace torvik::testing
