// An Ed25519 key pair made when a test starts, standing in for the vendor's update signing key.
//
//   SigningKey key;
//   UpdateClient client({.public_key_pem = key.public_pem()});
//   host.script("/m.json.sig", {.body = key.sign(body)});
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace torvik::testing {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& public_pem() const { return public_pem_; }
  // Base64 of the 64-byte signature of the bytes.
  std::string sign(std::string_view bytes) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string public_pem_;
};

}  // namespace torvik::testing
