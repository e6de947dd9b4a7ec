#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tls/CwApplicationProtocols.h"

namespace cw {
namespace {

using namespace std::string_literals;

// Names a length byte cannot carry are dropped, not truncated into another
// name.
TEST(CwApplicationProtocolsTest, WireFormLeavesOutNamesItCannotSay) {
  EXPECT_EQ(ApplicationProtocolWire({"h2", "http/1.1"}), "\x02h2\x08http/1.1"s);
  EXPECT_EQ(ApplicationProtocolWire({"", std::string(256, 'x'), "h2"}), "\x02h2"s);
  EXPECT_EQ(ApplicationProtocolWire({std::string(255, 'x')}).size(), 256u);
}

// The server's order decides, a name must match whole, and a client list
// whose lengths lie gets nothing (a read past its end would be the fault).
TEST(CwApplicationProtocolsTest, TheServersFirstNameTheClientOffersIsChosen) {
  const std::string ours = ApplicationProtocolWire({"h2", "http/1.1"});
  struct Case {
    const char* name;
    std::string offered;
    std::string_view expected;
  } cases[] = {
      {"both, client prefers 1.1", "\x08http/1.1\x02h2"s, "h2"},
      {"only 1.1", "\x08http/1.1"s, "http/1.1"},
      {"h2 among unknown names", "\x04spdy\x02h2"s, "h2"},
      {"none shared", "\x02h3\x06spdy/3"s, ""},
      {"prefix of ours", "\x01h"s, ""},
      {"longer than ours", "\x03h2c"s, ""},
      {"empty list", ""s, ""},
      {"length past the end", "\x02h2\x09http/1.1"s, ""},
      {"zero length", "\x00\x02h2"s, ""},
  };
  for (const Case& c : cases) {
    const std::string_view chosen = ChooseApplicationProtocol(ours, c.offered);
    EXPECT_EQ(chosen, c.expected) << c.name;
    if (!chosen.empty()) {
      // A view into the client's list, which is what OpenSSL asks for.
      EXPECT_GE(chosen.data(), c.offered.data()) << c.name;
      EXPECT_LE(chosen.data() + chosen.size(), c.offered.data() + c.offered.size()) << c.name;
    }
  }
  EXPECT_EQ(ChooseApplicationProtocol("", "\x02h2"s), "");
}

}  // namespace
}  // namespace cw
