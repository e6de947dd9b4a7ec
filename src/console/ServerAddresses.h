#pragma once

// Where a browser opens the running server: the local address (always
// "localhost" for a server on every address or on 127.0.0.1, never
// 0.0.0.0), and, for a server on every address, the machine's network
// addresses, so that a phone on the same network can open the page. With
// TLS, the caller passes only the addresses the server certificate is valid
// for: a phone sent to any other meets a certificate error.

#include <cstdint>
#include <string>
#include <vector>

namespace cw {

struct ServerAddresses {
  // "http://localhost:8080/"; empty while the server is inactive.
  std::string Local;
  // "http://192.168.1.20:8080/", one per network address.
  std::vector<std::string> Network;
  // With TLS and the install page on, the page of each network address
  // ("http://192.168.1.20:8443/.corvane/trust"), in the same order.
  std::vector<std::string> Install;
  bool operator==(const ServerAddresses&) const = default;
};

// The addresses of a server bound to boundIP ("" or "0.0.0.0" for every
// address) on port, with the scheme https when TLS is on; networkIPs are the
// machine's addresses. installPage: TLS offers the local authority on the
// plain-HTTP side of the port.
ServerAddresses AddressesOf(bool tls, const std::string& boundIP, std::int32_t port,
                            const std::vector<std::string>& networkIPs, bool installPage = false);

}  // namespace cw
