#pragma once

// What the proxy changes in the headers on their way through. Hop-by-hop
// headers (Connection and the names it lists, Keep-Alive, TE, Trailer,
// Transfer-Encoding, Upgrade, Proxy-*) describe one connection and stay on
// it, both ways; framing is each hop's own. The upstream learns the client,
// the scheme and the name it asked for (X-Forwarded-For, -Proto, -Host and
// Forwarded), and gets its own Host unless the rule keeps the client's.

#include <string>
#include <string_view>

#include "handlers/ProxyRules.h"
#include "http/CwHeaderList.h"

namespace cw {

class TCwHTTPResponseInfo;

struct ForwardingContext {
  std::string ClientAddress;
  // The client came through TLS.
  bool Secure = false;
  // The Host the client sent; empty when none.
  std::string ClientHost;
  bool KeepHost = false;
  // The Authorization is the server's own (its Basic gate) and stays here.
  bool DropAuthorization = false;
  // Ask for an unencoded answer (live reload may put its script in).
  bool AskIdentity = false;
  // The request asks to switch protocols: Upgrade and "Connection: Upgrade"
  // go on.
  bool Upgrade = false;
};

// A header of that name is hop-by-hop in a block whose Connection header
// lists connectionTokens (comma-separated).
bool IsHopByHop(std::string_view name, std::string_view connectionTokens);

// The client's request is an upgrade: Upgrade names a protocol and
// Connection lists "upgrade".
bool AsksUpgrade(const TCwHeaderList& headers);

// The header lines the upstream gets, each ended by CR LF, appended to the
// request head being built; without the framing (Content-Length,
// Transfer-Encoding), which the proxy adds for the body it sends.
void AppendUpstreamRequestHeaders(std::string& head, const TCwHeaderList& client,
                                  const ProxyRule& rule, const ForwardingContext& context);

// The upstream's answer headers into the response: end-to-end ones as they
// came (Set-Cookie and Location unchanged), Content-Type as the media
// type, Server as the banner; not the hop-by-hop ones or the framing. For a
// 101 the Upgrade and "Connection: Upgrade" go on. The lines move rather
// than copy: upstream is left empty.
void MoveAnswerHeaders(TCwHeaderList& upstream, std::int32_t statusCode,
                       TCwHTTPResponseInfo& response);

}  // namespace cw
