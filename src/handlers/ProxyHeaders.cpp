/*
 * Decides which header lines cross the proxy in each direction. Both directions first join every
 * Connection header's tokens, then skip hop-by-hop names and continuation lines while walking the
 * block in order. Toward the upstream, Host is written first, the client's X-Forwarded-For and
 * Forwarded values are gathered and extended with this hop, and Upgrade is written again only when
 * the context asks for it. Toward the client, lines move into the response's list, and a line is
 * rebuilt only where its text differs from how the response writes it; the upstream block is
 * emptied at the end.
 */
#include "handlers/ProxyHeaders.h"

#include "http/CwHTTPResponseInfo.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// Content-Length and Transfer-Encoding are here, so each hop frames its own body in both
// directions.
constexpr std::string_view AlwaysHopByHop[] = {
    "Connection", "Keep-Alive", "TE", "Trailer", "Upgrade", "Transfer-Encoding", "Content-Length"};

// Calls each for every comma-separated token of the list, trimmed.
template <typename Each>
void ForEachToken(std::string_view list, Each each) {
  // Empty tokens are skipped, so "a,,b" and "a," give only "a" and "b".
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view token = TrimOptionalWhitespace(list.substr(0, comma));
    if (!token.empty()) each(token);
    if (comma == std::string_view::npos) break;
    // Past the last comma the loop ends through the npos break, not by emptying the list.
    list.remove_prefix(comma + 1);
  }
}

// Compares without regard to ASCII case; once a token matches, found stays true while the rest are
// still visited.
bool ListsToken(std::string_view list, std::string_view wanted) {
  bool found = false;
  ForEachToken(list,
               [&](std::string_view token) { found = found || EqualsAsciiNoCase(token, wanted); });
  return found;
}

// A line's name in its own letter case; empty for a continuation line,
// whose text its field's value already holds.
std::string_view NameIn(std::string_view line) {
  // A line with no colon yields its whole trimmed text as the name, since find returns npos.
  if (line.empty() || IsOptionalWhitespace(line.front())) return {};
  return TrimOptionalWhitespace(line.substr(0, line.find(':')));
}

// Every Connection header's tokens, as one list.
std::string ConnectionTokens(const TCwHeaderList& headers) {
  std::string tokens;
  for (std::int32_t i = 0; i < headers.Count(); ++i) {
    if (!EqualsAsciiNoCase(NameIn(headers[i]), "Connection")) continue;
    // Two headers "keep-alive" and "Upgrade" give "keep-alive,Upgrade", which ListsToken splits
    // again.
    if (!tokens.empty()) tokens += ',';
    tokens += headers.ValueOfLine(i);
  }
  return tokens;
}

// The line at index already reads "name: value" as the response would
// write it (one blank after the colon, the value on this line alone).
bool IsWrittenAsSent(const TCwHeaderList& headers, std::int32_t index, std::string_view name) {
  const std::string_view line = headers[index];
  const std::size_t n = name.size();
  // Name and line come from the same text, so only the separator, a blank before the colon ("X-Id
  // : 7") or a missing blank ("X-Id:7") make the line differ from the written form.
  if (headers.NameSeparator() != ": " || line.size() < n + 2 || line.substr(0, n) != name ||
      line.substr(n, 2) != ": ")
    return false;
  const std::string_view value = line.substr(n + 2);
  // Extra leading whitespace in the value ("X-Id:  7") would be kept on a move but dropped on a
  // rebuild, so such a line is rebuilt.
  if (TrimLeftText(value).size() != value.size()) return false;
  const bool continued = index + 1 < headers.Count() && !headers[index + 1].empty() &&
                         IsOptionalWhitespace(headers[index + 1].front());
  // A folded value that the list unfolds on read spans more than this line, so it is rebuilt from
  // the value instead.
  return !(continued && headers.UnfoldOnRead());
}

void AppendHostHeaderOf(std::string& out, const TCwUpstreamAddress& upstream) {
  // Any scheme other than "https" is treated as port 80: "https" with 8443 gives "host:8443",
  // "http" with 80 gives just "host".
  const std::int32_t usual = upstream.Scheme == "https" ? 443 : 80;
  out += upstream.Host;
  if (upstream.Port != usual) out.append(":").append(std::to_string(upstream.Port));
}

}  // namespace

bool IsHopByHop(std::string_view name, std::string_view connectionTokens) {
  for (const std::string_view fixed : AlwaysHopByHop)
    if (EqualsAsciiNoCase(name, fixed)) return true;
  // Every Proxy-* header, such as Proxy-Authorization, belongs to the hop that received it.
  if (StartsWithAsciiNoCase(name, "Proxy-")) return true;
  return ListsToken(connectionTokens, name);
}

bool AsksUpgrade(const TCwHeaderList& headers) {
  // Both halves are needed: "Upgrade: websocket" with "Connection: keep-alive, Upgrade" is an
  // upgrade, while either header alone is not.
  return !TrimOptionalWhitespace(headers.HeaderValue("Upgrade")).empty() &&
         ListsToken(ConnectionTokens(headers), "upgrade");
}

void AppendUpstreamRequestHeaders(std::string& head, const TCwHeaderList& client,
                                  const ProxyRule& rule, const ForwardingContext& context) {
  const std::string tokens = ConnectionTokens(client);
  head += "Host: ";
  // Keeping the Host needs a Host from the client; without one the upstream's own name is sent.
  if (context.KeepHost && !context.ClientHost.empty())
    head += context.ClientHost;
  else
    AppendHostHeaderOf(head, rule.Upstream);
  head += "\r\n";
  std::string forwardedFor;
  std::string forwarded;
  for (std::int32_t i = 0; i < client.Count(); ++i) {
    const std::string_view name = NameIn(client[i]);
    // Upgrade is hop-by-hop, so it is dropped here and written again below only when the context
    // asks for it.
    if (name.empty() || IsHopByHop(name, tokens)) continue;
    if (EqualsAsciiNoCase(name, "Host")) continue;
    // The proxy answers a 100-continue itself and streams the body anyway.
    if (EqualsAsciiNoCase(name, "Expect")) continue;
    if (EqualsAsciiNoCase(name, "Authorization") && context.DropAuthorization) continue;
    if (EqualsAsciiNoCase(name, "Accept-Encoding") && context.AskIdentity) continue;
    // Every X-Forwarded-For line joins one list in order, written once after the loop with this
    // hop appended.
    if (EqualsAsciiNoCase(name, "X-Forwarded-For")) {
      if (!forwardedFor.empty()) forwardedFor += ", ";
      client.AppendValueOfLine(i, forwardedFor);
      continue;
    }
    if (EqualsAsciiNoCase(name, "Forwarded")) {
      if (!forwarded.empty()) forwarded += ", ";
      client.AppendValueOfLine(i, forwarded);
      continue;
    }
    // The client's own claims about the earlier hop are replaced, not
    // trusted: this proxy is the first hop.
    if (EqualsAsciiNoCase(name, "X-Forwarded-Proto") || EqualsAsciiNoCase(name, "X-Forwarded-Host"))
      continue;
    head.append(name).append(": ");
    client.AppendValueOfLine(i, head);
    head += "\r\n";
  }
  // Written after the loop, since the client's own Accept-Encoding line was skipped above.
  if (context.AskIdentity) head += "Accept-Encoding: identity\r\n";
  if (context.Upgrade) {
    head += "Connection: Upgrade\r\nUpgrade: ";
    // Relies on the client block holding an Upgrade line, as AsksUpgrade requires.
    client.AppendValueOfLine(client.IndexOfHeader("Upgrade"), head);
    head += "\r\n";
  }
  const std::string_view proto = context.Secure ? "https" : "http";
  head.append("X-Forwarded-For: ").append(forwardedFor);
  if (!forwardedFor.empty()) head += ", ";
  head.append(context.ClientAddress).append("\r\nX-Forwarded-Proto: ").append(proto);
  head += "\r\n";
  // Without a client Host there is no name to report, so X-Forwarded-Host and the host parameter
  // are both left out.
  if (!context.ClientHost.empty())
    head.append("X-Forwarded-Host: ").append(context.ClientHost).append("\r\n");
  head.append("Forwarded: ").append(forwarded);
  if (!forwarded.empty()) head += ", ";
  // A Forwarded value is a token or a quoted string; "host:port" is
  // neither unquoted.
  head += "for=";
  AppendQuotedIfNeeded(head, context.ClientAddress);
  if (!context.ClientHost.empty()) {
    head += ";host=";
    AppendQuotedIfNeeded(head, context.ClientHost);
  }
  head.append(";proto=").append(proto).append("\r\n");
}

void MoveAnswerHeaders(TCwHeaderList& upstream, std::int32_t statusCode,
                       TCwHTTPResponseInfo& response) {
  const std::string tokens = ConnectionTokens(upstream);
  // Written by SendHeader from the fields, or not at all.
  response.SetMediaType(upstream.HeaderValue("Content-Type"));
  if (const std::string server = upstream.HeaderValue("Server"); !server.empty())
    response.SetServerBanner(server);
  TCwHeaderList& lines = response.HeaderLines();
  for (std::int32_t i = 0; i < upstream.Count(); ++i) {
    const std::string_view name = NameIn(upstream[i]);
    if (name.empty() || IsHopByHop(name, tokens)) continue;
    if (EqualsAsciiNoCase(name, "Content-Type") || EqualsAsciiNoCase(name, "Server")) continue;
    // Taking the line moves its text unchanged, keeping the exact form of Set-Cookie and Location
    // values.
    if (IsWrittenAsSent(upstream, i, name)) {
      lines.Add(upstream.Take(i));
      continue;
    }
    std::string line(name);
    line.append(": ");
    upstream.AppendValueOfLine(i, line);
    lines.Add(std::move(line));
  }
  // Both headers were skipped as hop-by-hop above; a 101 needs them to tell the client the switch
  // took place.
  if (statusCode == 101) {
    lines.PutHeader("Connection", "Upgrade");
    lines.Add("Upgrade: " + upstream.HeaderValue("Upgrade"));
  }
  // Cleared last, since the Upgrade value above is still read from this block.
  upstream.Clear();
}

}  // namespace cw
