#pragma once

// The origins a page may read the server from across origins.
//
// Allowing an origin with credentials hands it the user's Basic credentials
// and session cookie, so only pages this machine serves itself are allowed
// by default: any scheme and port of localhost, names under .localhost,
// 127.0.0.0/8, [::1] and the machine's own addresses. The operator adds
// exact origins, or "*": any origin, without credentials.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/CwAllowedHosts.h"

namespace cw {

inline constexpr std::string_view AnyOriginEntry = "*";
// A scheme, "://" and the longest host value: no origin is longer.
inline constexpr std::size_t MaxOriginLength = 320;

// An origin in the form origins compare in: the scheme in lower case, the
// host as ReadHostPort gives it, and the port empty when it is the scheme's
// default (80 for http and ws, 443 for https and wss).
struct TCwOrigin {
  std::string Scheme;
  std::string Host;
  std::string Port;
};

// "scheme://host[:port]" and nothing else; none for "null", a path, user
// information, an empty or over-long text.
std::optional<TCwOrigin> ReadOrigin(std::string_view text);

struct TCwOriginRules {
  // The operator's origins; "*" allows any origin, without credentials.
  std::vector<std::string> CorsOrigins;
  // None: the machine's addresses add nothing.
  std::shared_ptr<const TCwMachineIdentity> Machine;
};

// A "*" entry.
bool AllowsAnyOrigin(const TCwOriginRules& rules);
// A local origin or one of the operator's: it may read with credentials.
// "*" is no answer to this: it never allows credentials.
bool IsAllowedOrigin(std::string_view origin, const TCwOriginRules& rules);
// The origin of a page this server served under the request's Host. The
// scheme is not compared: no other server can answer on the same host and
// port.
bool IsOwnOrigin(std::string_view origin, std::string_view hostValue);

// The refusal of a request from an origin that is not allowed: 403 with
// the generated page, not stored, no cross-origin headers. Returns the log
// line.
std::string RefuseOrigin(std::string_view origin, std::string_view clientIP,
                         std::int32_t clientPort, TCwHTTPResponseInfo& response);

}  // namespace cw
