// Account addresses and client addresses. An account address is normalised once, the same way
// the administrator list is: surrounding white space trimmed, then full Unicode case folding,
// so accounts and administrator entries agree ("Straße" and "strasse"). The client address an
// attempt counts under is the connection's peer, an IPv6 peer reduced to its /64, or, behind a
// trusted proxy, the right-most X-Forwarded-For entry that is not itself a trusted proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::service::accounts {

std::string normalise_email(std::string_view email);

// The shape an address must have before it is stored or mailed: an "@" with a "." after the
// last one, and none of the characters that could split an SMTP command or a header (controls,
// white space, <>,;:"()[]\).
bool valid_address_shape(std::string_view email);

// One trusted proxy: an exact address or a CIDR range ("10.0.0.0/8", "fd00::/8").
struct AddressRange {
  unsigned char bytes[16] = {};
  int family = 0;  // AF_INET or AF_INET6
  int prefix = 0;
};
// The ranges of a comma-separated list; throws std::invalid_argument naming a bad entry.
std::vector<AddressRange> parse_trusted_proxies(std::string_view list);

// The text an attempt key names the client by: "unknown" without a peer.
std::string client_address(std::string_view peer, const std::vector<std::string>& forwarded_for,
                           const std::vector<AddressRange>& trusted);

}  // namespace torvik::service::accounts
