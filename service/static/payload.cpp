/*
 * Converts a Payload to and from its file form and handles the base64 used for text pieces.
 * encode_payload writes the members that are present behind a header and a count; decode_payload
 * walks the same layout with a Reader, whose position moves forward with each number or text it
 * takes. Every read is checked against the bytes that remain, so a short file ends in a
 * PayloadError. The base64 functions stand apart from the file format, which stores pieces still
 * encoded.
 */
#include "service/static/payload.hpp"

#include <cstdint>
#include <cstring>

namespace torvik::service::bundle {

namespace {

constexpr char MAGIC[] = "TQUIPL1\n";
constexpr std::size_t MAGIC_SIZE = 8;
constexpr std::uint8_t FORM_BYTES = 0;
constexpr std::uint8_t FORM_PIECES = 1;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the lowest byte first whatever the machine's own order: put(out, 258, 4) appends 02 01 00
// 00. At most 8 bytes make sense for the 64-bit value.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  std::uint64_t number(int bytes) {
    need(static_cast<std::uint64_t>(bytes));
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data_[at_ + static_cast<std::size_t>(i)]);
    at_ += static_cast<std::size_t>(bytes);
    return v;
  }
  std::string text(std::uint64_t n) {
    need(n);
    std::string s = data_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return s;
  }

 private:
  void need(std::uint64_t n) const {
    // Compares with the remainder instead of adding n to at_, because a huge 64-bit length could
    // wrap the sum and pass. The subtraction relies on at_ never exceeding the size, which the
    // header check before construction ensures.
    if (n > data_.size() - at_) throw PayloadError("the payload file ends early at byte " + std::to_string(at_));
  }
  const std::string& data_;
  std::size_t at_ = MAGIC_SIZE;
};

}  // namespace

std::string encode_payload(const Payload& p) {
  std::string out(MAGIC, MAGIC_SIZE);
  // Members are gathered apart because their count comes before them in the file and is known only
  // at the end.
  std::string members;
  std::uint32_t count = 0;
  auto bytes = [&](const char* name, const std::string& value) {
    put(members, std::strlen(name), 1);
    members += name;
    put(members, FORM_BYTES, 1);
    put(members, value.size(), 8);
    members += value;
    ++count;
  };
  auto pieces = [&](const char* name, const std::vector<std::string>& value) {
    put(members, std::strlen(name), 1);
    members += name;
    put(members, FORM_PIECES, 1);
    put(members, value.size(), 4);
    for (const auto& piece : value) {
      put(members, piece.size(), 8);
      members += piece;
    }
    ++count;
  };
  // A share is written whenever it is set, even if empty; the other members are written only when
  // not empty, and decoding gives an absent one the same empty default.
  if (p.K1) bytes("_K1", *p.K1);
  if (p.K2) bytes("_K2", *p.K2);
  if (!p.SEALED_STATIC.empty()) bytes("SEALED_STATIC", p.SEALED_STATIC);
  if (!p.STATIC_ZIP.empty()) bytes("STATIC_ZIP", p.STATIC_ZIP);
  if (!p.STATIC_ZIP_PARTS.empty()) pieces("STATIC_ZIP_PARTS", p.STATIC_ZIP_PARTS);
  if (!p.SEALED_EA.empty()) bytes("SEALED_EA", p.SEALED_EA);
  if (!p.MT5_EA.empty()) bytes("MT5_EA", p.MT5_EA);
  if (!p.MT5_EA_PARTS.empty()) pieces("MT5_EA_PARTS", p.MT5_EA_PARTS);
  put(out, count, 4);
  return out + members;
}

Payload decode_payload(const std::string& data) {
  if (data.size() < MAGIC_SIZE || data.compare(0, MAGIC_SIZE, MAGIC) != 0) {
    throw PayloadError("not a payload file (no \"TQUIPL1\" header)");
  }
  Reader in(data);
  Payload p;
  const auto count = in.number(4);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string name = in.text(in.number(1));
    const auto form = in.number(1);
    std::string value;
    std::vector<std::string> list;
    if (form == FORM_BYTES) {
      value = in.text(in.number(8));
    } else if (form == FORM_PIECES) {
      const auto n = in.number(4);
      // The list grows only as pieces are actually read, so an inflated count runs into the
      // end-of-data error instead of reserving memory up front.
      for (std::uint64_t j = 0; j < n; ++j) list.push_back(in.text(in.number(8)));
    } else {
      throw PayloadError("payload member " + name + " has an unknown form " + std::to_string(form));
    }
    // The member is already consumed here, so an unknown name leaves the Reader at the next one.
    // If a name occurs twice, the last occurrence wins.
    if (name == "_K1") p.K1 = value;
    else if (name == "_K2") p.K2 = value;
    else if (name == "SEALED_STATIC") p.SEALED_STATIC = value;
    else if (name == "STATIC_ZIP") p.STATIC_ZIP = value;
    else if (name == "STATIC_ZIP_PARTS") p.STATIC_ZIP_PARTS = list;
    else if (name == "SEALED_EA") p.SEALED_EA = value;
    else if (name == "MT5_EA") p.MT5_EA = value;
    else if (name == "MT5_EA_PARTS") p.MT5_EA_PARTS = list;
  }
  return p;
}

std::string decode_base64_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  // The bit buffer lives across pieces, so a piece may end in the middle of a group of four.
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t symbols = 0;  // alphabet characters and padding, for the padding check
  std::size_t padding = 0;
  for (const auto& piece : pieces) {
    for (const char c : piece) {
      if (c == '=') {
        ++padding;
        ++symbols;
        continue;
      }
      const char* pos = std::strchr(ALPHABET, c);
      // strchr also matches the terminating zero of ALPHABET, so a zero byte must be excluded
      // separately.
      if (c == '\0' || pos == nullptr) continue;  // outside the alphabet: skipped
      if (padding > 0) throw std::invalid_argument("base64 data after its padding");
      buffer = (buffer << 6) | static_cast<std::uint32_t>(pos - ALPHABET);
      bits += 6;
      ++symbols;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
      }
    }
  }
  const std::size_t data_symbols = symbols - padding;
  // "TQ==" passes with 4 symbols, 2 of them padding, as 2 + 2 makes 4; "TQ" fails because 2 is no
  // multiple of 4.
  if (symbols % 4 != 0 || padding > 2 || (padding > 0 && data_symbols % 4 + padding != 4) || data_symbols % 4 == 1) {
    throw std::invalid_argument("base64 text with wrong padding");
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    // Missing input bytes count as zero bits and become padding: the single byte 0x4D gives 19 and
    // 16, thus "TQ==".
    out.push_back(i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? ALPHABET[n & 63] : '=');
  }
  return out;
}

}  // namespace torvik::service::bundle
