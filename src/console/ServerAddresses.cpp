#include "console/ServerAddresses.h"

#include "tls/CwTrustPage.h"

namespace cw {

ServerAddresses AddressesOf(bool tls, const std::string& boundIP, std::int32_t port,
                            const std::vector<std::string>& networkIPs, bool installPage) {
  const std::string scheme = tls ? "https://" : "http://";
  const std::string suffix = ":" + std::to_string(port) + "/";
  const auto url = [&](const std::string& host) { return scheme + host + suffix; };
  ServerAddresses addresses;
  const bool everyAddress = boundIP.empty() || boundIP == "0.0.0.0";
  // A development certificate names localhost, and a browser treats
  // localhost as a secure context even over plain HTTP.
  addresses.Local = everyAddress || boundIP == "127.0.0.1" ? url("localhost") : url(boundIP);
  if (!everyAddress) return addresses;
  for (const std::string& ip : networkIPs) {
    addresses.Network.push_back(url(ip));
    if (tls && installPage)
      addresses.Install.push_back("http://" + ip + ":" + std::to_string(port) +
                                  std::string(TrustPagePath));
  }
  return addresses;
}

}  // namespace cw
