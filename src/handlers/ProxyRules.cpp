/*
 * Turns "PREFIX=URL flags" text into a ProxyRule and back, picks the rule for a request path and
 * builds the target that the chosen rule's upstream receives. ReadProxyRule fills a local rule and
 * copies it out only on success, so any error leaves the caller's rule as it was. MatchProxyRule
 * returns a pointer into the vector it was given, which stays valid only while that vector is
 * unchanged. UpstreamTarget expects a path that the rule matched.
 */
#include "handlers/ProxyRules.h"

#include "socket/CwLocalAddresses.h"
#include "support/CwDecimal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// No colon is allowed, so a bare IPv6 address fails and must come in brackets.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Bytes a request line cannot carry, or that would let a rule's text mean
// something else on the wire.
bool IsPathText(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#') return false;
  return true;
}

}  // namespace

std::string_view ProxyPrefixOf(std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

std::string ReadProxyRule(std::string_view text, ProxyRule& rule) {
  // Only the first "=" splits, so the URL may hold more of them.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return "a proxy rule is PREFIX=URL";
  std::string_view prefix = text.substr(0, equals);
  std::string_view url = text.substr(equals + 1);
  // Checked before trailing slashes are trimmed, so "/" alone is a valid prefix.
  if (prefix.empty() || prefix.front() != '/' || !IsPathText(prefix))
    return "a proxy prefix begins with / and holds no blank, ? or #";
  prefix = ProxyPrefixOf(prefix);

  ProxyRule read;
  read.Prefix = std::string(prefix);
  // The flags follow the URL, one blank before each.
  const std::size_t blank = url.find(' ');
  std::string_view flags = blank == std::string_view::npos ? "" : url.substr(blank);
  url = url.substr(0, blank);
  while (!flags.empty()) {
    // Drops the blank that comes before each word; a doubled or trailing blank leaves an empty
    // word, which is rejected below.
    flags.remove_prefix(1);
    const std::string_view word = flags.substr(0, flags.find(' '));
    flags.remove_prefix(word.size());
    if (word == InsecureWord && !read.Upstream.Insecure)
      read.Upstream.Insecure = true;
    else if (word == KeepHostWord && !read.KeepHost)
      read.KeepHost = true;
    else
      return "after a proxy URL come only \"insecure\" and \"keep-host\", each once";
  }
  // The scheme is matched without regard to case but stored in lower case, with its usual port as
  // the default.
  if (StartsWithAsciiNoCase(url, "http://")) {
    read.Upstream.Scheme = "http";
    read.Upstream.Port = 80;
    url.remove_prefix(7);
  } else if (StartsWithAsciiNoCase(url, "https://")) {
    read.Upstream.Scheme = "https";
    read.Upstream.Port = 443;
    url.remove_prefix(8);
  } else {
    return "a proxy URL begins with http:// or https://";
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
  if (!IsPathText(path)) return "a proxy URL's path holds no blank, ? or #";
  // An IPv6 address comes in brackets, and its colons are not the port's.
  const std::size_t bracket = authority.starts_with('[') ? authority.find(']') : 0;
  if (bracket == std::string_view::npos) return "a proxy URL's IPv6 address ends with ]";
  // "[::1]:3000" has its last colon at 5, after the "]" at 4, so the port is 3000; "[::1]" has its
  // last colon at 2 and keeps the default port.
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && colon > bracket) {
    const auto port = DecimalValue(authority.substr(colon + 1), 1, 65535, DecimalSign::Forbidden);
    if (!port) return "a proxy URL's port is a number from 1 to 65535";
    read.Upstream.Port = static_cast<std::int32_t>(*port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return "a proxy URL names a host";
  if (bracket != 0) {
    const std::string_view inside = authority.substr(1, authority.size() - 2);
    const std::string canonical = CanonicalAddressText(inside);
    if (authority.back() != ']' || canonical.find(':') == std::string::npos)
      return "a proxy URL's host in brackets is an IPv6 address";
    read.Upstream.Host = "[" + canonical + "]";
  } else {
    for (const char c : authority)
      if (!IsHostChar(c)) return "a proxy URL's host is a name or an address";
    // Names are stored in lower case, so upstreams that differ only in case compare equal.
    read.Upstream.Host = AsciiLower(authority);
  }
  read.BasePath = std::string(path);
  rule = std::move(read);
  return {};
}

std::string ProxyRuleText(const ProxyRule& rule) {
  std::string text = rule.Prefix + "=" + rule.Upstream.Scheme + "://" + rule.Upstream.Host;
  const std::int32_t usual = rule.Upstream.Scheme == "https" ? 443 : 80;
  if (rule.Upstream.Port != usual) text.append(":").append(std::to_string(rule.Upstream.Port));
  text += rule.BasePath;
  if (rule.Upstream.Insecure) (text += ' ') += InsecureWord;
  if (rule.KeepHost) (text += ' ') += KeepHostWord;
  return text;
}

const ProxyRule* MatchProxyRule(const std::vector<ProxyRule>& rules, std::string_view path) {
  const ProxyRule* best = nullptr;
  for (const ProxyRule& rule : rules) {
    const std::string& prefix = rule.Prefix;
    // A prefix is compared by exact bytes, with letter case significant.
    if (!path.starts_with(prefix)) continue;
    // "/api" is a whole segment of "/api/x", not the start of "/apikey".
    const bool boundary =
        prefix == "/" || path.size() == prefix.size() || path[prefix.size()] == '/';
    if (!boundary) continue;
    // Rules "/" and "/api" with "/api/x" pick "/api"; with "/apikey" they pick "/". Of two equal
    // prefixes, the earlier rule stays.
    if (best == nullptr || prefix.size() > best->Prefix.size()) best = &rule;
  }
  return best;
}

std::string UpstreamTarget(const ProxyRule& rule, std::string_view target) {
  // The whole target is passed as the path; the split at its "?" below keeps the query out of the
  // prefix handling.
  return UpstreamTarget(rule, target, {});
}

std::string UpstreamTarget(const ProxyRule& rule, std::string_view path, std::string_view query) {
  std::string result;
  // With no base path, the request's path goes on unchanged, prefix included.
  if (rule.BasePath.empty()) {
    result.reserve(path.size() + query.size());
    result.append(path).append(query);
    return result;
  }
  // A "?" in the path begins the query, as in the target they make.
  std::string_view pathQuery;
  if (const std::size_t question = path.find('?'); question != std::string_view::npos) {
    pathQuery = path.substr(question);
    path = path.substr(0, question);
  }
  // Prefix "/api" with base "/v1" turns "/api/users?x=1" into "/v1/users?x=1", and "/api" alone
  // into "/v1"; prefix "/" keeps the whole path.
  std::string_view rest = path.substr(rule.Prefix == "/" ? 0 : rule.Prefix.size());
  // "/app/" with "/x" is "/app/x", not "/app//x".
  if (rule.BasePath.back() == '/' && rest.starts_with('/')) rest.remove_prefix(1);
  result.reserve(rule.BasePath.size() + rest.size() + pathQuery.size() + query.size());
  result.append(rule.BasePath).append(rest).append(pathQuery).append(query);
  return result;
}

}  // namespace cw
