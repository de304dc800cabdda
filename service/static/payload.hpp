// A payload: the key shares and the two resources (interface archive, link expert-advisor source),
// each sealed, plain or as base64 pieces. The built-in payload is compiled into the program; an
// outside payload is a file in the format below, read only from the file the setting
// TORVIK_UI_PAYLOAD names.
//
// Outside payload file, all integers little-endian:
//   "TQUIPL1\n"                         8 bytes
//   u32 member count, then per member:
//     u8 name length, name              one of the member names below
//     u8 form                           0 bytes, 1 text pieces
//     form 0: u64 length, bytes
//     form 1: u32 piece count, per piece u64 length, text
// Unknown member names are skipped; a file that ends early or has an unknown form does not load.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvik::service::bundle {

struct Payload {
  std::optional<std::string> K1;  // the two 32-byte key shares
  std::optional<std::string> K2;
  std::string SEALED_STATIC;
  std::string STATIC_ZIP;
  std::vector<std::string> STATIC_ZIP_PARTS;
  std::string SEALED_EA;
  std::string MT5_EA;
  std::vector<std::string> MT5_EA_PARTS;
};

// An outside payload file that exists but does not load.
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string encode_payload(const Payload& payload);
Payload decode_payload(const std::string& bytes);  // PayloadError

// Base64 (standard alphabet) of the pieces joined: characters outside the alphabet are skipped,
// wrong padding is a std::invalid_argument.
std::string decode_base64_pieces(const std::vector<std::string>& pieces);
std::string encode_base64(std::string_view bytes);

}  // namespace torvik::service::bundle
