#include "http/CwAllowedOrigins.h"

#include "http/CwHTTPResponseInfo.h"
#include "support/CwFormat.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// The first byte must be a letter; later bytes may also be digits, '+', '-' or '.'.
bool IsSchemeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Other schemes get an empty default, so any port written with them stays in the origin.
std::string_view DefaultPortOf(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// The same origin, as an operator may write it: with the scheme's default
// port, or a slash at its end.
std::optional<TCwOrigin> ReadOriginEntry(std::string_view entry) {
  if (entry.ends_with('/')) entry.remove_suffix(1);
  return ReadOrigin(entry);
}

}  // namespace

std::optional<TCwOrigin> ReadOrigin(std::string_view text) {
  if (text.empty() || text.size() > MaxOriginLength) return std::nullopt;
  const std::size_t separator = text.find("://");
  // Position 0 refuses "://host", which has no scheme; npos refuses "null" and anything else
  // without "://".
  if (separator == 0 || separator == std::string_view::npos) return std::nullopt;
  TCwOrigin origin;
  for (std::size_t i = 0; i < separator; ++i) {
    if (!IsSchemeByte(text[i], i == 0)) return std::nullopt;
    origin.Scheme += AsciiLower(text[i]);
  }
  // ReadHostPort refuses a path, a query and user information: none of
  // "/?#@" is part of a host or a port.
  std::optional<TCwHostPort> authority = ReadHostPort(text.substr(separator + 3));
  if (!authority) return std::nullopt;
  origin.Host = std::move(authority->Host);
  origin.Port = authority->Port == DefaultPortOf(origin.Scheme) ? "" : authority->Port;
  return origin;
}

bool AllowsAnyOrigin(const TCwOriginRules& rules) {
  for (const std::string& entry : rules.CorsOrigins)
    if (entry == AnyOriginEntry) return true;
  return false;
}

bool IsAllowedOrigin(std::string_view origin, const TCwOriginRules& rules) {
  const std::optional<TCwOrigin> read = ReadOrigin(origin);
  if (!read) return false;
  if (IsLoopbackHost(read->Host)) return true;
  // Here the machine's addresses match with any scheme and port, as loopback hosts do; its names
  // are not looked at.
  if (rules.Machine != nullptr) {
    for (const std::string& address : rules.Machine->Addresses) {
      // The system writes IPv6 addresses without brackets; hosts have them.
      const std::string entry =
          address.find(':') == std::string::npos ? address : "[" + address + "]";
      // An address that ReadHostPort refuses is skipped, not treated as an error.
      const std::optional<TCwHostPort> own = ReadHostPort(entry);
      if (own && own->Host == read->Host) return true;
    }
  }
  // A "*" entry never reads as an origin, so it matches nothing here.
  for (const std::string& entry : rules.CorsOrigins) {
    const std::optional<TCwOrigin> listed = ReadOriginEntry(entry);
    if (listed && listed->Scheme == read->Scheme && listed->Host == read->Host &&
        listed->Port == read->Port)
      return true;
  }
  return false;
}

bool IsOwnOrigin(std::string_view origin, std::string_view hostValue) {
  const std::optional<TCwOrigin> read = ReadOrigin(origin);
  const std::optional<TCwHostPort> host = ReadHostPort(hostValue);
  if (!read || !host || read->Host != host->Host) return false;
  const std::string port = host->Port == DefaultPortOf(read->Scheme) ? "" : host->Port;
  return read->Port == port;
}

std::string RefuseOrigin(std::string_view origin, std::string_view clientIP,
                         std::int32_t clientPort, TCwHTTPResponseInfo& response) {
  response.SetStatus(403);
  response.ForbidStoring();
  response.SetBodyText(response.DefaultPage());
  // A request outside a connection's cycle knows no port.
  const std::string client =
      clientPort > 0 ? FormatText("%s:%d", {clientIP, clientPort}) : std::string(clientIP);
  return FormatText("Refused origin \"%s\" of a request from %s (not an allowed origin)",
                    {LoggableText(origin), client});
}

}  // namespace cw
