/*
 * Checks which Origin values the CORS rules admit, when an origin is the server's own, and what a
 * refusal sends and logs. OriginRulesOf builds each rule set from a list of configured origins and
 * one fixed machine identity, so every case relies on the same names and addresses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/LoopbackClient.h"
#include "common/RecordingByteSink.h"
#include "http/CwAllowedOrigins.h"
#include "http/CwHTTPResponseInfo.h"

namespace cw {
namespace {

using ::testing::HasSubstr;

TCwOriginRules OriginRulesOf(std::vector<std::string> corsOrigins) {
  TCwOriginRules rules;
  rules.CorsOrigins = std::move(corsOrigins);
  auto machine = std::make_shared<TCwMachineIdentity>();
  // The names do not admit an origin, since devbox.local is refused below. The addresses do, and
  // 2001:db8:0::5 matches 2001:db8::5, so addresses compare by value rather than by text.
  machine->Names = {"devbox", "devbox.local"};
  machine->Addresses = {"192.168.1.20", "2001:db8::5"};
  rules.Machine = std::move(machine);
  return rules;
}

// A foreign origin allowed here reads files with the user's credentials; a
// local one refused breaks a front-end on another port.
TEST(AllowedOriginsTest, OriginValues) {
  const TCwOriginRules rules = OriginRulesOf(
      {"https://app.example.test:443/", "http://Partner.test:8443", "null", "bad entry"});
  // Each copy is 122 characters, so the host built below is 3 * 122 + 9 = 375 characters; it ends
  // in localhost, whose subdomains are allowed (app.localhost), yet its length refuses it.
  const std::string longHost = std::string(60, 'a') + "." + std::string(60, 'b') + ".";
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://localhost", true},
      {"HTTP://LocalHost:3000", true},
      {"http://app.localhost:3000", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:3000", true},
      {"http://192.168.1.20:5173", true},
      {"http://[2001:db8:0::5]:3000", true},
      {"http://192.168.1.21:5173", false},
      {"http://devbox.local:3000", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"https://app.example.test", true},
      {"https://APP.example.test:443", true},
      {"http://app.example.test", false},
      {"https://app.example.test:8443", false},
      {"http://partner.test:8443", true},
      {"http://partner.test", false},
      {"null", false},
      {"", false},
      {"http://", false},
      {"localhost:3000", false},
      {"://localhost", false},
      {"1http://localhost", false},
      {"http://localhost/", false},
      {"http://localhost:3000/path", false},
      {"http://user@localhost", false},
      {"http://localhost:3000 http://evil.example", false},
      {"http://localhost\x01", false},
      {"http://" + longHost + longHost + longHost + "localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAllowedOrigin(c.origin, rules), c.allowed) << c.origin;
}

// "*" lets any page read, but never with credentials.
TEST(AllowedOriginsTest, AnyOriginAllowsNoCredentials) {
  // Beside "*", the named origin stays allowed and a foreign one does not.
  const TCwOriginRules any = OriginRulesOf({"https://app.example.test", "*"});
  EXPECT_TRUE(AllowsAnyOrigin(any));
  EXPECT_FALSE(IsAllowedOrigin("http://evil.example", any));
  EXPECT_TRUE(IsAllowedOrigin("https://app.example.test", any));
  EXPECT_FALSE(AllowsAnyOrigin(OriginRulesOf({"https://app.example.test"})));
  EXPECT_FALSE(AllowsAnyOrigin(OriginRulesOf({"http://*"})));
}

// Default ports equal an absent one (443 for https, 80 for http), and host case and a trailing dot
// are ignored; an empty Host is never own.
TEST(AllowedOriginsTest, OwnOrigin) {
  struct Case {
    std::string origin;
    std::string host;
    bool own;
  } cases[] = {
      {"http://devbox.local:8080", "devbox.local:8080", true},
      {"https://tunnel.test", "tunnel.test:443", true},
      {"http://tunnel.test", "tunnel.test", true},
      {"http://Tunnel.Test.:80", "tunnel.test", true},
      {"http://tunnel.test:8080", "tunnel.test:8081", false},
      {"http://tunnel.test:8080", "tunnel.test", false},
      {"http://tunnel.test", "other.test", false},
      {"null", "tunnel.test", false},
      {"http://tunnel.test", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsOwnOrigin(c.origin, c.host), c.own) << c.origin << " " << c.host;
}

TEST(AllowedOriginsTest, RefusalIsLogged) {
  test::RecordingByteSink sink;
  TCwHTTPResponseInfo response(sink);
  // The origin's escape byte comes back in the log line written as \x1B, so control bytes do not
  // reach the log raw; the peer is shown as address:port.
  const std::string line = RefuseOrigin("http://evil.example\x1b", "10.0.0.5", 4242, response);
  response.SendHeader();
  const test::Exchanged answer{sink.Bytes()};
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer.Header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "");
  EXPECT_THAT(line,
              HasSubstr("origin \"http://evil.example\\x1B\" of a request from 10.0.0.5:4242"));
}

}  // namespace
}  // namespace cw
