#include <gtest/gtest.h>

#include <algorithm>

#include "handlers/ProxyRules.h"

namespace cw::test {
namespace {

ProxyRule Rule(const std::string& text) {
  ProxyRule rule;
  EXPECT_EQ(ReadProxyRule(text, rule), "") << text;
  return rule;
}

// A prefix matched inside a segment sends "/apikey" to the API; a shorter
// rule winning over a longer one sends "/api/v2" to the wrong back-end.
TEST(ProxyRules, LongestPrefixAtASegmentBoundaryWins) {
  const std::vector<ProxyRule> rules{Rule("/api=http://127.0.0.1:3000"),
                                     Rule("/api/v2/=http://127.0.0.1:4000"),
                                     Rule("/ws=http://127.0.0.1:5000")};
  struct Case {
    std::string path;
    std::int32_t port;  // 0: no rule
  } cases[] = {
      {"/api", 3000},    {"/api/", 3000},     {"/api/x", 3000},   {"/apikey", 0},
      {"/api/v2", 4000}, {"/api/v2/x", 4000}, {"/api/v20", 3000}, {"/", 0},
      {"/ws", 5000},     {"/wsx", 0},         {"/x/api", 0},
  };
  for (const Case& c : cases) {
    const ProxyRule* rule = MatchProxyRule(rules, c.path);
    EXPECT_EQ(rule == nullptr ? 0 : rule->Upstream.Port, c.port) << c.path;
  }
  const std::vector<ProxyRule> all{Rule("/=http://127.0.0.1:3000")};
  ASSERT_NE(MatchProxyRule(all, "/anything/at/all"), nullptr);
}

// The path and query the upstream gets: kept whole without a URL path,
// the prefix replaced by it with one.
TEST(ProxyRules, RestOfPathAndQueryFollowTheUrlPath) {
  struct Case {
    std::string rule, target, upstream;
  } cases[] = {
      {"/api=http://127.0.0.1:3000", "/api/x?a=1", "/api/x?a=1"},
      {"/api=http://127.0.0.1:3000", "/api", "/api"},
      {"/graphql=https://localhost:8443/graphql", "/graphql", "/graphql"},
      {"/graphql=https://localhost:8443/graphql", "/graphql/q?x", "/graphql/q?x"},
      {"/api=http://127.0.0.1:3000/", "/api/x", "/x"},
      {"/api=http://127.0.0.1:3000/v1", "/api/x?y=%20", "/v1/x?y=%20"},
      {"/old/=http://h/new/", "/old/a/b", "/new/a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpstreamTarget(Rule(c.rule), c.target), c.upstream) << c.rule << " " << c.target;
    // The same target handed over as its path and its query.
    const std::string_view target = c.target;
    const std::size_t question = std::min(target.find('?'), target.size());
    EXPECT_EQ(UpstreamTarget(Rule(c.rule), target.substr(0, question), target.substr(question)),
              c.upstream)
        << c.rule << " " << c.target << " in two parts";
  }
}

TEST(ProxyRules, ReadsAndWritesRules) {
  const ProxyRule rule = Rule("/graphql/=https://LocalHost:8443/graphql");
  EXPECT_EQ(rule.Prefix, "/graphql");
  EXPECT_EQ(rule.Upstream.Scheme, "https");
  EXPECT_EQ(rule.Upstream.Host, "localhost");
  EXPECT_EQ(rule.Upstream.Port, 8443);
  EXPECT_EQ(rule.BasePath, "/graphql");
  EXPECT_EQ(ProxyRuleText(rule), "/graphql=https://localhost:8443/graphql");
  EXPECT_EQ(Rule("/a=http://h").Upstream.Port, 80);
  EXPECT_EQ(Rule(ProxyRuleText(Rule("/a=http://h:81/p"))), Rule("/a=http://h:81/p"));
}

// Each rule keeps its own flags, written after its URL in one order and
// read back the same, so that the window remembers them per rule.
TEST(ProxyRules, ReadsAndWritesEachRulesFlags) {
  struct Case {
    std::string text;
    bool insecure, keepHost;
    std::string written;
  } cases[] = {
      {"/a=https://h:8443", false, false, "/a=https://h:8443"},
      {"/a=https://h:8443 insecure", true, false, "/a=https://h:8443 insecure"},
      {"/a=http://h/p keep-host", false, true, "/a=http://h/p keep-host"},
      {"/a/=https://h keep-host insecure", true, true, "/a=https://h insecure keep-host"},
  };
  for (const Case& c : cases) {
    const ProxyRule rule = Rule(c.text);
    EXPECT_EQ(rule.Upstream.Insecure, c.insecure) << c.text;
    EXPECT_EQ(rule.KeepHost, c.keepHost) << c.text;
    EXPECT_EQ(rule.BasePath, c.text.find("/p") != std::string::npos ? "/p" : "") << c.text;
    EXPECT_EQ(ProxyRuleText(rule), c.written) << c.text;
    EXPECT_EQ(Rule(c.written), rule) << c.text;
  }
}

// An IPv6 address's colons are not a port: it keeps its brackets (as the
// Host header and the log need them) and one spelling.
TEST(ProxyRules, ReadsIPv6Addresses) {
  struct Case {
    std::string text, host, origin;
  } cases[] = {
      {"/a=http://[::1]:3000", "[::1]", "http://[::1]:3000"},
      {"/a=http://[::1]", "[::1]", "http://[::1]:80"},
      {"/a=https://[0:0::1]:8443/p", "[::1]", "https://[::1]:8443"},
      {"/a=http://[FE80::2]:1", "[fe80::2]", "http://[fe80::2]:1"},
  };
  for (const Case& c : cases) {
    const ProxyRule rule = Rule(c.text);
    EXPECT_EQ(rule.Upstream.Host, c.host) << c.text;
    EXPECT_EQ(rule.Upstream.Origin(), c.origin) << c.text;
    EXPECT_EQ(UpstreamHostName(rule.Upstream), c.host.substr(1, c.host.size() - 2)) << c.text;
    EXPECT_EQ(Rule(ProxyRuleText(rule)), rule) << c.text;
  }
}

// A rule that could not be sent as asked is refused with a reason, not
// read as something else.
TEST(ProxyRules, RefusesRulesThatCannotBeUsed) {
  for (const char* text : {"/api",
                           "api=http://h",
                           "/api=ftp://h",
                           "/api=http://",
                           "/api=http://h:0",
                           "/api=http://h:99999",
                           "/api=http://h:x",
                           "/api=http://h/a b",
                           "/api=http://h/?q",
                           "/a b=http://h",
                           "/api=http://user@h",
                           "/api=http://h\r\nX: y",
                           "/a=http://[::1",
                           "/a=http://[127.0.0.1]",
                           "/a=http://[::1]x",
                           "/a=http://[h]:1",
                           "/a=http://::1",
                           "/a=http://h secure",
                           "/a=http://h insecure insecure",
                           "/a=http://h  insecure",
                           "/a=http://h ",
                           "/a=http://h\tinsecure",
                           "/a=http://h insecure,keep-host"}) {
    ProxyRule rule;
    EXPECT_NE(ReadProxyRule(text, rule), "") << text;
  }
}

}  // namespace
}  // namespace cw::test
