/*
 * Tests the Host check that keeps a name re-pointed at this machine from reading it. HostRulesOf
 * builds rules with fixed certificate names and a machine identity, so only the operator list
 * varies between tables of IsAllowedHost cases. Other tests cover ReadHostPort's normalised form,
 * the names gathered for the running machine, how RequestedHost reads a request, the 403 answer
 * and log line RefuseHost writes, and LoggableText's escaping and cut.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/LoopbackClient.h"
#include "common/RecordingByteSink.h"
#include "http/CwAllowedHosts.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"

namespace cw {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The wildcard certificate name and the machine's IPv4 and IPv6 addresses are what the tables
// below check against.
TCwHostRules HostRulesOf(std::vector<std::string> allowedHosts) {
  TCwHostRules rules;
  rules.AllowedHosts = std::move(allowedHosts);
  rules.CertificateNames = {"dev.corvane.test", "*.wild.test"};
  auto machine = std::make_shared<TCwMachineIdentity>();
  machine->Names = {"devbox", "devbox.local"};
  machine->Addresses = {"192.168.1.20", "2001:db8::5"};
  rules.Machine = std::move(machine);
  return rules;
}

// Each row would catch a rebinding name let through, or a name the
// developer's browser uses refused.
TEST(AllowedHostsTest, HostValuesByDefault) {
  const TCwHostRules rules = HostRulesOf({});
  // One character over the 63 a DNS label may hold.
  const std::string longLabel(64, 'a');
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"localhost:", true},
      {"app.localhost:3000", true},
      {"a.b.LOCALHOST.", true},
      {"localhost.evil.test", false},
      {"evillocalhost", false},
      {"127.0.0.1", true},
      {"127.1.2.3:80", true},
      {"127.0.0.1.", true},
      {"127.evil.test", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"[fe80::1%25eth0]", false},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"192.168.1.20:8080", true},
      {"192.168.1.21", false},
      {"[2001:DB8:0::5]:8080", true},
      {"devbox", true},
      {"DEVBOX.local.", true},
      {"other.local", false},
      {"dev.corvane.test", true},
      {"x.wild.test", true},
      {"a.x.wild.test", false},
      {"wild.test", false},
      {"localhost:abc", false},
      {"localhost:65536", false},
      {"localhost:0080", true},
      {"localhost:80:80", false},
      {"local host", false},
      {"a..localhost", false},
      {"user@localhost", false},
      {"localhost/path", false},
      {"localhost\x01", false},
      {longLabel + ".localhost", false},
      {std::string(MaxHostValueLength + 1, 'a'), false},
  };
  // Rows: localhost and its subdomains in any case, with a trailing dot or an empty port; 127
  // addresses only in four decimal parts; [::1] in any spelling but only in brackets; the
  // machine's addresses, names and .local; *.wild.test matching exactly one label; ports decimal
  // up to 65535, leading zeros allowed; spaces, user parts, paths, control bytes, empty labels and
  // over-long values refused; an empty Host allowed.
  for (const Case& c : cases) EXPECT_EQ(IsAllowedHost(c.host, rules), c.allowed) << c.host;
}

TEST(AllowedHostsTest, OperatorsEntries) {
  const TCwHostRules rules = HostRulesOf(
      {"Tunnel.Example.Test.", ".team.test", "10.0.0.7", "fd00::7", "bad entry", ".192.168.1.1"});
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"tunnel.example.test:443", true}, {"example.test", false},      {"team.test", true},
      {"api.team.test", true},           {"deep.api.team.test", true}, {"evilteam.test", false},
      {"10.0.0.7:8080", true},           {"[fd00:0::7]", true},        {"bad entry", false},
      {"x.192.168.1.1", false},          {"localhost", true},          {"evil.example", false},
  };
  // Entries match without case or trailing dot; a leading dot allows the name and subdomains at
  // any depth but not evilteam.test; IP entries match any spelling of the address; an entry that
  // is no host name, or a leading dot before an IP, matches nothing; localhost stays allowed
  // beside the list.
  for (const Case& c : cases) EXPECT_EQ(IsAllowedHost(c.host, rules), c.allowed) << c.host;

  // any, in any case, turns the check off, even for a malformed host.
  for (const char* off : {"any", "ANY"}) {
    const TCwHostRules open = HostRulesOf({off});
    for (const char* host : {"evil.example", "bad host"})
      EXPECT_TRUE(IsAllowedHost(host, open)) << off << " " << host;
  }
}

// Without the machine's part, its names and addresses are foreign.
TEST(AllowedHostsTest, MachineAddsItsNamesOnly) {
  TCwHostRules rules = HostRulesOf({});
  // Certificate names remain; localhost needs no machine identity.
  rules.Machine = nullptr;
  EXPECT_FALSE(IsAllowedHost("devbox", rules));
  EXPECT_FALSE(IsAllowedHost("192.168.1.20", rules));
  EXPECT_TRUE(IsAllowedHost("localhost", rules));
}

TEST(AllowedHostsTest, ReadsHostAndPort) {
  struct Case {
    std::string text;
    std::string host;
    std::string port;
  } cases[] = {
      {"Example.TEST.:08080", "example.test", "8080"},
      {"[0:0::1]:443", "[::1]", "443"},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"under_score-x", "under_score-x", ""},
  };
  // ReadHostPort lowercases, drops a trailing dot, strips the port's leading zeros, writes IPv6
  // short in brackets, keeps an empty port empty and accepts underscores.
  for (const Case& c : cases) {
    const std::optional<TCwHostPort> read = ReadHostPort(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->Host, c.host) << c.text;
    EXPECT_EQ(read->Port, c.port) << c.text;
  }
}

// The machine's own names end up allowed: a phone on the network opens
// http://NAME.local:PORT/.
TEST(AllowedHostsTest, GathersTheMachinesNames) {
  // Depends on the machine running the test: each gathered name must parse and be allowed by the
  // current identity.
  const std::vector<std::string> names = MachineNames();
  for (const std::string& name : names) {
    EXPECT_TRUE(ReadHostPort(name)) << name;
    TCwHostRules rules;
    rules.Machine = TCwMachineIdentity::Current();
    EXPECT_TRUE(IsAllowedHost(name, rules)) << name;
  }
  // A first name without a dot yields exactly that name and name.local, such as devbox then
  // devbox.local.
  if (!names.empty() && names.front().find('.') == std::string::npos) {
    EXPECT_EQ(names, (std::vector<std::string>{names.front(), names.front() + ".local"}));
  }
}

TEST(AllowedHostsTest, RequestedHostOfARequest) {
  TCwHTTPRequestInfo one;
  one.HeaderLines().Add("Host: localhost:8080");
  // Header and RequestHost agree, so either source gives localhost:8080.
  one.SetRequestHost("localhost:8080");
  EXPECT_EQ(RequestedHost(one), "localhost:8080");

  // The request cycle fills RequestHost from an absolute target.
  TCwHTTPRequestInfo absolute;
  absolute.SetRequestHost("evil.example");
  EXPECT_EQ(RequestedHost(absolute), "evil.example");

  // A request that names two hosts names none that could be allowed.
  TCwHTTPRequestInfo two;
  two.HeaderLines().Add("Host: localhost");
  two.HeaderLines().Add("Host: evil.example");
  two.SetRequestHost("localhost");
  // Two Host headers give a value IsAllowedHost refuses, even though RequestHost alone would be
  // allowed.
  EXPECT_FALSE(IsAllowedHost(RequestedHost(two), HostRulesOf({})));
}

TEST(AllowedHostsTest, RefusalNamesTheHostAndTheOption) {
  struct Case {
    std::string host;
    std::string shown;
    std::string advice;
    std::string logged;
  } cases[] = {
      {"Evil.Example:8080", "<b>Evil.Example:8080</b>",
       "<code>--allowed-host evil.example</code>, or add <code>evil.example</code> to "
       "\"Allowed host names\" in the window's Options dialog",
       "Refused request for host \"Evil.Example:8080\" from 10.0.0.5:4242"},
      {"<script>x</script>", "<b>&lt;script&gt;x&lt;/script&gt;</b>", "not a host name",
       "\"<script>x</script>\""},
      {"a\x1b[31mb", "<b>a\\x1B[31mb</b>", "not a host name", "\"a\\x1B[31mb\""},
  };
  for (const Case& c : cases) {
    test::RecordingByteSink sink;
    TCwHTTPResponseInfo response(sink);
    // RefuseHost fills response and returns the log line; the page HTML-escapes the host and shows
    // control bytes as \xNN. A readable host gets advice naming it lowercased and without its
    // port; any other is called not a host name.
    const std::string line = RefuseHost(c.host, "10.0.0.5", 4242, response);
    // SendHeader then SendBody writes the answer into the sink to be read back.
    response.SendHeader();
    response.SendBody();
    const test::Exchanged answer{sink.Bytes()};
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 403 Forbidden") << c.host;
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << c.host;
    EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8") << c.host;
    EXPECT_THAT(answer.Body(), AllOf(HasSubstr(c.shown), HasSubstr(c.advice),
                                     Not(HasSubstr("<script>")), Not(HasSubstr("\x1b"))))
        << c.host;
    EXPECT_THAT(line, HasSubstr(c.logged)) << c.host;
  }
}

TEST(AllowedHostsTest, LoggableText) {
  // The backslash itself is escaped so escapes stay unambiguous; DEL and each byte above 127
  // become \xNN.
  EXPECT_EQ(LoggableText("a\\b\x7f\xC3\xA9"), "a\\x5Cb\\x7F\\xC3\\xA9");
  // Text over 100 characters is cut to 100 and ends in three dots.
  EXPECT_EQ(LoggableText(std::string(150, 'x')), std::string(100, 'x') + "...");
}

}  // namespace
}  // namespace cw
