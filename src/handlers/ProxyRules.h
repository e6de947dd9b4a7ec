#pragma once

// The proxy's rules ("--proxy /api=http://127.0.0.1:3000"): a path prefix
// and the upstream its requests go to. The longest prefix that matches at
// a segment boundary wins ("/api" takes "/api" and "/api/x", not
// "/apikey"). An upstream URL without a path keeps the request's path as it
// is; with one, the path replaces the prefix. The query follows either way.
//
// Each rule carries its own flags: its upstream's certificate unchecked
// (a back-end with a certificate nobody vouches for), and the client's Host
// kept (a back-end that builds links from it). One rule's flags never
// reach another's upstream.

#include <string>
#include <string_view>
#include <vector>

#include "http/CwUpstreamConnection.h"

namespace cw {

struct ProxyRule {
  // Begins with "/"; no "/" at its end unless it is "/".
  std::string Prefix;
  TCwUpstreamAddress Upstream;
  // The URL's path, empty when it has none.
  std::string BasePath;
  // The upstream gets the client's Host instead of its own. (The
  // certificate flag is Upstream.Insecure: kept connections are pooled
  // apart by it.)
  bool KeepHost = false;
  bool operator==(const ProxyRule&) const = default;
};

// The words after "PREFIX=URL" that turn a rule's flags on.
inline constexpr std::string_view InsecureWord = "insecure";
inline constexpr std::string_view KeepHostWord = "keep-host";

// Reads "PREFIX=URL", followed by the flags that are on, each after a
// blank ("/api=https://localhost:8443 insecure keep-host"; neither a
// prefix nor a URL holds a blank). Returns empty text and fills rule when
// it can be used, else why not.
std::string ReadProxyRule(std::string_view text, ProxyRule& rule);
// The rule again, as ReadProxyRule reads it.
std::string ProxyRuleText(const ProxyRule& rule);
// A prefix as rules keep it ("/api/" is "/api"), for finding a rule by
// the prefix an operator typed.
std::string_view ProxyPrefixOf(std::string_view prefix);

// The rule for the request path (without its query), or null.
const ProxyRule* MatchProxyRule(const std::vector<ProxyRule>& rules, std::string_view path);

// The request target the upstream gets for a request target (path and
// query, as sent) that the rule matched.
std::string UpstreamTarget(const ProxyRule& rule, std::string_view target);
// The same for a target given as its path and its query ("?..." or empty),
// built in one string.
std::string UpstreamTarget(const ProxyRule& rule, std::string_view path, std::string_view query);

}  // namespace cw
