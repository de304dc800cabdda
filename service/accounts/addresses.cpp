/*
 * Brings account addresses and client addresses into the forms that look-ups and attempt counts
 * compare. Peers, forwarded hops and trusted ranges all go through parse_address(), which gives
 * raw bytes and a family, so both sides of a range test are alike. client_address() picks the peer
 * or a forwarded hop, and key_text() turns that choice into the key. Nothing here keeps state
 * between calls.
 */
#include "service/accounts/addresses.hpp"

#include "service/core/text.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <stdexcept>

namespace torvik::service::accounts {

namespace {

constexpr std::string_view kUnsafeAddressCharacters = "<>,;:\"()[]\\";

struct Parsed {
  unsigned char bytes[16] = {};
  int family = 0;
};

std::optional<Parsed> parse_address(std::string_view text) {
  std::string s(trim(text));
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Parsed p;
  if (inet_pton(AF_INET, s.c_str(), p.bytes) == 1) {
    p.family = AF_INET;
    return p;
  }
  if (inet_pton(AF_INET6, s.c_str(), p.bytes) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.bytes, mapped, 12) == 0) {
      std::memmove(p.bytes, p.bytes + 12, 4);
      std::memset(p.bytes + 4, 0, 12);
      p.family = AF_INET;
    } else {
      p.family = AF_INET6;
    }
    return p;
  }
  return std::nullopt;
}

bool in_range(const Parsed& a, const AddressRange& r) {
  if (a.family != r.family) return false;
  int bits = r.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (r.bytes[i] & mask)) return false;
  }
  return true;
}

bool trusted(const Parsed& a, const std::vector<AddressRange>& ranges) {
  for (const auto& r : ranges) {
    if (in_range(a, r)) return true;
  }
  return false;
}

std::string key_text(const Parsed& a) {
  char out[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    inet_ntop(AF_INET, a.bytes, out, sizeof out);
    return out;
  }
  unsigned char net[16] = {};
  // The last 8 bytes stay zero, so 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
  std::memcpy(net, a.bytes, 8);
  inet_ntop(AF_INET6, net, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace

std::string normalise_email(std::string_view email) { return casefold(trim(email)); }

bool valid_address_shape(std::string_view email) {
  const auto at = email.rfind('@');
  if (at == std::string_view::npos || email.find('.', at + 1) == std::string_view::npos) return false;
  if (has_control_character(email)) return false;
  for (unsigned char c : email) {
    if (c == ' ' || c == '\t' || kUnsafeAddressCharacters.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // White space beyond ASCII (no-break space, the U+2000 block, ...) splits addresses as well.
  const auto* bytes = reinterpret_cast<const uint8_t*>(email.data());
  const auto length = static_cast<int32_t>(email.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i itself and gives a negative value for malformed UTF-8, which is refused as
    // well.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::vector<AddressRange> parse_trusted_proxies(std::string_view list) {
  std::vector<AddressRange> out;
  for (const auto& entry : split_list(list)) {
    const auto slash = entry.find('/');
    const auto address = parse_address(entry.substr(0, slash));
    if (!address) throw std::invalid_argument("TORVIK_TRUSTED_PROXIES: not an address: \"" + entry + "\"");
    AddressRange r;
    std::memcpy(r.bytes, address->bytes, 16);
    r.family = address->family;
    const int full = r.family == AF_INET ? 32 : 128;
    r.prefix = full;
    if (slash != std::string::npos) {
      const std::string bits = entry.substr(slash + 1);
      std::size_t used = 0;
      int prefix = -1;
      try {
        prefix = std::stoi(bits, &used);
      } catch (const std::exception&) {
      }
      // For "8x" stoi reads 1 of 2 characters, so `used` differs from the size and the entry is
      // refused. When stoi throws, prefix is still -1.
      if (bits.empty() || used != bits.size() || prefix < 0 || prefix > full) {
        throw std::invalid_argument("TORVIK_TRUSTED_PROXIES: not a prefix length: \"" + entry + "\"");
      }
      r.prefix = prefix;
    }
    out.push_back(r);
  }
  return out;
}

std::string client_address(std::string_view peer, const std::vector<std::string>& forwarded_for,
                           const std::vector<AddressRange>& ranges) {
  const auto p = parse_address(peer);
  if (!p) return peer.empty() ? "unknown" : std::string(peer);
  // Forwarded entries count only behind a trusted peer, since any client can send the header.
  if (ranges.empty() || !trusted(*p, ranges)) return key_text(*p);
  std::vector<std::string> hops;
  for (const auto& header : forwarded_for) {
    for (auto& hop : split_list(header)) hops.push_back(hop);
  }
  Parsed client = *p;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const auto hop = parse_address(*it);
    if (!hop) break;  // an entry that is no address ends what the proxies vouch for
    client = *hop;
    if (!trusted(*hop, ranges)) break;
  }
  return key_text(client);
}

}  // namespace torvik::service::accounts
