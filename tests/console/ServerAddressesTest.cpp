#include <gtest/gtest.h>

#include "console/ServerAddresses.h"
#include "socket/CwLocalAddresses.h"

namespace cw {
namespace {

TEST(ServerAddressesTest, LocalhostAndTheNetwork) {
  const std::vector<std::string> network = {"192.168.1.20", "10.0.0.5"};
  struct Case {
    const char* name;
    bool tls;
    const char* bound;
    ServerAddresses expected;
  } cases[] = {
      {"every address",
       false,
       "0.0.0.0",
       {"http://localhost:8080/", {"http://192.168.1.20:8080/", "http://10.0.0.5:8080/"}, {}}},
      {"no address given",
       false,
       "",
       {"http://localhost:8080/", {"http://192.168.1.20:8080/", "http://10.0.0.5:8080/"}, {}}},
      {"TLS",
       true,
       "0.0.0.0",
       {"https://localhost:8080/", {"https://192.168.1.20:8080/", "https://10.0.0.5:8080/"}, {}}},
      {"loopback", false, "127.0.0.1", {"http://localhost:8080/", {}, {}}},
      {"one address", true, "192.168.1.20", {"https://192.168.1.20:8080/", {}, {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddressesOf(c.tls, c.bound, 8080, network), c.expected) << c.name;
}

// The install page is plain HTTP on the TLS port, one per network address;
// only TLS with an authority to offer has it.
TEST(ServerAddressesTest, TheInstallPageOfEachNetworkAddress) {
  const std::vector<std::string> network = {"192.168.1.20", "10.0.0.5"};
  EXPECT_EQ(AddressesOf(true, "0.0.0.0", 8443, network, true).Install,
            (std::vector<std::string>{"http://192.168.1.20:8443/.corvane/trust",
                                      "http://10.0.0.5:8443/.corvane/trust"}));
  EXPECT_TRUE(AddressesOf(false, "0.0.0.0", 8080, network, true).Install.empty());
  EXPECT_TRUE(AddressesOf(true, "0.0.0.0", 8443, network, false).Install.empty());
  EXPECT_TRUE(AddressesOf(true, "127.0.0.1", 8443, network, true).Install.empty());
}

// What the machine reports: never loopback or link-local, each once.
TEST(ServerAddressesTest, NetworkAddressesLeaveOutLoopback) {
  const std::vector<std::string> addresses = LocalNetworkAddresses();
  for (const std::string& address : addresses) {
    EXPECT_FALSE(address.starts_with("127.")) << address;
    EXPECT_FALSE(address.starts_with("169.254.")) << address;
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), address), 1) << address;
  }
}

}  // namespace
}  // namespace cw
