/*
 * Checks the address-text helpers: CanonicalAddressText must bring any spelling of a plain IPv4 or
 * IPv6 literal to one lower-case, shortest form, or return empty text for anything else, and the
 * listed local network addresses must already be in that form and leave out loopback and
 * link-local ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "socket/CwLocalAddresses.h"

namespace cw {
namespace {

// Two spellings of one address must compare equal, and no text that is not
// an address may pass for one.
TEST(LocalAddressesTest, CanonicalAddressText) {
  struct Case {
    std::string literal;
    // Empty text here means the literal has to be rejected, not rewritten.
    std::string canonical;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0::5", "2001:db8::5"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"127.1", ""},
      {"127.000.0.1", ""},
      {"0x7f.0.0.1", ""},
      {"256.0.0.1", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
      {"", ""},
      {std::string(100, '1'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalAddressText(c.literal), c.canonical) << c.literal;
}

TEST(LocalAddressesTest, NetworkAddressesAreCanonicalAndReachOtherMachines) {
  for (const std::string& address : LocalNetworkAddresses()) {
    EXPECT_EQ(CanonicalAddressText(address), address);
    // rfind from position 0 tests only a prefix, so any address starting with 127. fails.
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
  }
  for (const std::string& address : LocalNetworkAddresses6()) {
    EXPECT_EQ(CanonicalAddressText(address), address);
    EXPECT_NE(address, "::1");
    EXPECT_NE(address.rfind("fe80:", 0), 0u) << address;
  }
}

}  // namespace
}  // namespace cw
