#pragma once

// The machine's own IPv4 addresses, as a server listening on every address
// can be reached at from the network.

#include <string>
#include <vector>

namespace cw {

// The addresses of the interfaces that are up, in the system's order,
// without loopback and link-local ones; empty when the system cannot say.
std::vector<std::string> LocalNetworkAddresses();

}  // namespace cw
