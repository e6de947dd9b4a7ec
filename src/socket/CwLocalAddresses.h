#pragma once

// The machine's own addresses, as a server listening on every address can
// be reached at from the network, and the canonical text of an address.

#include <string>
#include <string_view>
#include <vector>

namespace cw {

// The addresses of the interfaces that are up, in the system's order,
// without loopback and link-local ones; empty when the system cannot say.
std::vector<std::string> LocalNetworkAddresses();

// The same for IPv6, without brackets. Link-local addresses are left out:
// a browser cannot name one without its zone.
std::vector<std::string> LocalNetworkAddresses6();

// The system's text of the address an IPv4 literal (dotted quad) or an IPv6
// literal (without brackets) names, so that two spellings of one address
// compare equal ("0:0::1" is "::1"); empty when the text is neither.
std::string CanonicalAddressText(std::string_view literal);

}  // namespace cw
