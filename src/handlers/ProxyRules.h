#pragma once

// The proxy's rules ("--proxy /api=http://127.0.0.1:3000"): a path prefix
// and the upstream its requests go to. The longest prefix that matches at
// a segment boundary wins ("/api" takes "/api" and "/api/x", not
// "/apikey"). An upstream URL without a path keeps the request's path as it
// is; with one, the path replaces the prefix. The query follows either way.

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
  bool operator==(const ProxyRule&) const = default;
};

// Reads "PREFIX=URL". Returns empty text and fills rule when it can be
// used, else why not.
std::string ReadProxyRule(std::string_view text, ProxyRule& rule);
// "PREFIX=URL" again, as ReadProxyRule reads it.
std::string ProxyRuleText(const ProxyRule& rule);

// The rule for the request path (without its query), or null.
const ProxyRule* MatchProxyRule(const std::vector<ProxyRule>& rules, std::string_view path);

// The request target the upstream gets for a request target (path and
// query, as sent) that the rule matched.
std::string UpstreamTarget(const ProxyRule& rule, std::string_view target);

}  // namespace cw
