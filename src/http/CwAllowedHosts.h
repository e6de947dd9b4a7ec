#pragma once

// The names a request may reach the server by.
//
// A local server is reachable by every website its user visits. A page on a
// name its owner re-points at 127.0.0.1 (DNS rebinding) is same-origin with
// the server as far as the browser can tell, and reads every file; only the
// Host the browser sends gives the name away. So a request is answered only
// for names that can only lead to this machine (localhost, loopback
// literals), for the machine's own names and addresses, the names in its
// certificate, and the names the operator adds.
//
// Names compare in ASCII lower case and without a trailing dot; the port is
// not checked (the socket already decided it). A request without Host is
// allowed: browsers always send one, so it cannot come from a page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

class TCwHTTPRequestInfo;
class TCwHTTPResponseInfo;

// What turns the check off, for a server reached through a tunnel or a
// proxy under names nobody can list.
inline constexpr std::string_view AnyHostEntry = "any";
// A name is at most 253 characters; with brackets, a port and a trailing
// dot a Host value is still far below this.
inline constexpr std::size_t MaxHostValueLength = 270;

// A host and port as written in Host or in an origin: the host in lower
// case without its trailing dot, an IPv4 address in its canonical text, an
// IPv6 address canonical and in brackets; the port as digits without
// leading zeros, empty when none was given.
struct TCwHostPort {
  std::string Host;
  std::string Port;
};

// None when the text is no host: an empty or over-long one, characters no
// name has, an empty label, a number that is no IPv4 address, a port that
// is not a number up to 65535.
std::optional<TCwHostPort> ReadHostPort(std::string_view text);

// localhost and names under .localhost, 127.0.0.0/8 and [::1]: names that
// lead nowhere but to this machine. Takes a host as ReadHostPort gives it.
bool IsLoopbackHost(std::string_view host);

// The machine's own names and addresses, gathered when asked for: the
// addresses change whenever a laptop joins another network.
struct TCwMachineIdentity {
  // The host name and NAME.local (its name on the local network).
  std::vector<std::string> Names;
  // IPv4 and IPv6 addresses, the latter without brackets.
  std::vector<std::string> Addresses;

  static TCwMachineIdentity Gather();
  // A recent snapshot: gathered again once it is older than a second, so
  // that a request pays at most a lock, not a trip through the kernel's
  // interface tables. Any thread.
  static std::shared_ptr<const TCwMachineIdentity> Current();
};

// The host name and NAME.local, in lower case; empty when the system has no
// usable name.
std::vector<std::string> MachineNames();

struct TCwHostRules {
  // The operator's names: "name" allows that name, ".name" that name and
  // every name under it, "any" every host at all. Addresses are allowed in
  // any spelling of them (192.168.1.5, [fe80::1]).
  std::vector<std::string> AllowedHosts;
  // The names the server's certificate holds; "*.name" allows one label
  // under name, as a browser would accept the certificate for.
  std::vector<std::string> CertificateNames;
  // None: the machine's names and addresses add nothing.
  std::shared_ptr<const TCwMachineIdentity> Machine;
};

// Whether a Host value (or an absolute target's host) may be answered.
bool IsAllowedHost(std::string_view hostValue, const TCwHostRules& rules);

// The host a request names: its Host header, else the host of its absolute
// target; empty when it names none. Several Host headers come back joined,
// which is no host: a request that names two is refused.
std::string RequestedHost(const TCwHTTPRequestInfo& request);

// The refusal of a request for a host that is not allowed: 403 with a
// short page naming the host and the option that allows it, not stored.
// Returns the log line.
std::string RefuseHost(std::string_view host, std::string_view clientIP, std::int32_t clientPort,
                       TCwHTTPResponseInfo& response);

// A text from the network as it may stand in a log line: printable ASCII
// kept, every other byte as \xHH, cut after a hundred characters.
std::string LoggableText(std::string_view text);

}  // namespace cw
