// Small helpers the update client's units share: text checks, the key loader, digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace torvik::desktop {

// True when the text begins with "https://" in any letter case.
bool starts_with_https(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// The first `n` code points of UTF-8 text.
std::string first_code_points(std::string_view utf8, std::size_t n);
std::string ascii_lower(std::string_view text);

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
// An Ed25519 public key from PEM text; std::invalid_argument otherwise.
PublicKey load_public_key(std::string_view pem);

}  // namespace torvik::desktop
