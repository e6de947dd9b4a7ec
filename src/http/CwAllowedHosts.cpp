#include "http/CwAllowedHosts.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>

#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "socket/CwLocalAddresses.h"
#include "support/CwFormat.h"
#include "support/CwGlobal.h"
#include "support/CwHtmlText.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

constexpr std::size_t MaxNameLength = 253;
constexpr std::size_t MaxLabelLength = 63;

bool IsHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Four numbers up to 255 without leading zeros: an IPv4 address already in
// the text every other spelling is turned into. Most requests name one
// (127.0.0.1), and the system's conversion both ways costs more than the
// rest of the check.
bool IsCanonicalDottedQuad(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    const std::string_view number = text.substr(0, dot);
    if (!IsAllDigits(number) || number.size() > 3 || (number.size() > 1 && number[0] == '0'))
      return false;
    int value = 0;
    for (const char c : number) value = value * 10 + (c - '0');
    if (value > 255) return false;
    text.remove_prefix(part < 3 ? dot + 1 : text.size());
  }
  return true;
}

// A name in lower case without its trailing dot, or an IPv4 address in its
// canonical text; empty when it is neither.
std::string ReadName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > MaxNameLength) return {};
  std::string name = AsciiLower(text);
  std::size_t labelStart = 0;
  for (std::size_t at = 0; at <= name.size(); ++at) {
    if (at < name.size() && name[at] != '.') {
      if (!IsHostNameByte(name[at])) return {};
      continue;
    }
    const std::size_t length = at - labelStart;
    if (length == 0 || length > MaxLabelLength) return {};
    labelStart = at + 1;
  }
  // A name whose last label is a number is an IPv4 address to a browser
  // ("127.1", "0.0.0.0.1" included); only the plain dotted quad is read as
  // one here, and the rest is no host.
  const std::size_t lastDot = name.rfind('.');
  if (!IsAllDigits(std::string_view(name).substr(lastDot == std::string::npos ? 0 : lastDot + 1)))
    return name;
  if (IsCanonicalDottedQuad(name)) return name;
  const std::string address = CanonicalAddressText(name);
  return address.find(':') == std::string::npos ? address : std::string();
}

// Digits up to 65535 without leading zeros; empty for an empty port. False
// when it is no port.
bool ReadPort(std::string_view text, std::string& port) {
  port.clear();
  if (text.empty()) return true;
  if (!IsAllDigits(text)) return false;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 5) return false;
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  if (value > 65535) return false;
  port = std::to_string(value);
  return true;
}

bool IsDottedAddress(std::string_view host) {
  for (const char c : host)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return !host.empty();
}

// An entry of the operator's list or of the certificate, in the form hosts
// compare in.
struct HostPattern {
  enum class Reach { Exact, WithSubdomains, OneLabelBelow };
  std::string Host;
  Reach Kind = Reach::Exact;
};

std::optional<HostPattern> ReadPattern(std::string_view entry) {
  HostPattern pattern;
  if (entry.starts_with("*.")) {
    pattern.Kind = HostPattern::Reach::OneLabelBelow;
    entry.remove_prefix(2);
  } else if (entry.starts_with('.')) {
    pattern.Kind = HostPattern::Reach::WithSubdomains;
    entry.remove_prefix(1);
  }
  std::optional<TCwHostPort> read;
  // An IPv6 address as the system and the operator write it: no brackets.
  if (entry.find(':') != entry.rfind(':') && !entry.starts_with('['))
    read = ReadHostPort("[" + std::string(entry) + "]");
  else
    read = ReadHostPort(entry);
  if (!read) return std::nullopt;
  const bool isAddress = read->Host.starts_with('[') || IsDottedAddress(read->Host);
  // Names under an address mean nothing.
  if (isAddress && pattern.Kind != HostPattern::Reach::Exact) return std::nullopt;
  pattern.Host = std::move(read->Host);
  return pattern;
}

bool Matches(std::string_view host, const HostPattern& pattern) {
  if (host == pattern.Host) return pattern.Kind != HostPattern::Reach::OneLabelBelow;
  if (pattern.Kind == HostPattern::Reach::Exact) return false;
  if (host.size() <= pattern.Host.size() + 1 || !host.ends_with(pattern.Host)) return false;
  const std::string_view below = host.substr(0, host.size() - pattern.Host.size());
  if (below.back() != '.') return false;
  return pattern.Kind == HostPattern::Reach::WithSubdomains || below.find('.') == below.size() - 1;
}

bool MatchesAny(std::string_view host, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::optional<HostPattern> pattern = ReadPattern(entry);
    if (pattern && Matches(host, *pattern)) return true;
  }
  return false;
}

// Exact names and addresses only: a machine's name with a leading dot or a
// star is no pattern.
bool MatchesExactly(std::string_view host, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::optional<HostPattern> pattern = ReadPattern(entry);
    if (pattern && pattern->Kind == HostPattern::Reach::Exact && host == pattern->Host) return true;
  }
  return false;
}

}  // namespace

std::optional<TCwHostPort> ReadHostPort(std::string_view text) {
  if (text.empty() || text.size() > MaxHostValueLength) return std::nullopt;
  TCwHostPort read;
  std::string_view rest;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = text.substr(1, close - 1);
    // Zones ("%25eth0") and future address forms are no browser's; a
    // dotted quad in brackets is no IPv6 address.
    if (inner.find(':') == std::string_view::npos) return std::nullopt;
    const std::string address = CanonicalAddressText(inner);
    if (address.empty()) return std::nullopt;
    read.Host = "[" + address + "]";
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    read.Host = ReadName(text.substr(0, colon));
    if (read.Host.empty()) return std::nullopt;
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) rest.remove_prefix(1);
  if (!ReadPort(rest, read.Port)) return std::nullopt;
  return read;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
  return host.starts_with("127.") && IsDottedAddress(host);
}

TCwMachineIdentity TCwMachineIdentity::Gather() {
  TCwMachineIdentity identity;
  identity.Names = MachineNames();
  identity.Addresses = LocalNetworkAddresses();
  for (std::string& address : LocalNetworkAddresses6()) identity.Addresses.push_back(address);
  return identity;
}

std::shared_ptr<const TCwMachineIdentity> TCwMachineIdentity::Current() {
  using Clock = std::chrono::steady_clock;
  static std::mutex lock;
  static std::shared_ptr<const TCwMachineIdentity> snapshot;
  static Clock::time_point taken;
  std::scoped_lock guard(lock);
  const Clock::time_point now = Clock::now();
  if (!snapshot || now - taken >= std::chrono::seconds(1)) {
    snapshot = std::make_shared<const TCwMachineIdentity>(Gather());
    taken = now;
  }
  return snapshot;
}

std::vector<std::string> MachineNames() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  const std::string name = ReadName(buffer);
  // An address as the host name adds nothing the addresses do not.
  if (name.empty() || IsDottedAddress(name)) return {};
  std::vector<std::string> names{name};
  // A name that already holds a domain has no .local form of its own.
  if (name.find('.') == std::string::npos) names.push_back(name + ".local");
  return names;
}

bool IsAllowedHost(std::string_view hostValue, const TCwHostRules& rules) {
  for (const std::string& entry : rules.AllowedHosts)
    if (SameTextNoCase(entry, AnyHostEntry)) return true;
  if (hostValue.empty()) return true;
  const std::optional<TCwHostPort> read = ReadHostPort(hostValue);
  if (!read) return false;
  const std::string& host = read->Host;
  if (IsLoopbackHost(host)) return true;
  if (MatchesAny(host, rules.AllowedHosts) || MatchesAny(host, rules.CertificateNames)) return true;
  return rules.Machine != nullptr && (MatchesExactly(host, rules.Machine->Names) ||
                                      MatchesExactly(host, rules.Machine->Addresses));
}

std::string RequestedHost(const TCwHTTPRequestInfo& request) {
  // Counted first: the usual single line needs no list of its values.
  if (request.HeaderLines().CountOfHeader("Host") > 1) {
    TCwStringList values;
    request.HeaderLines().CollectValues("Host", &values);
    std::string joined;
    for (const std::string& value : values) {
      if (!joined.empty()) joined += ", ";
      joined += value;
    }
    return joined;
  }
  // The request cycle takes the absolute target's host when Host is
  // missing or empty.
  return request.RequestHost();
}

std::string RefuseHost(std::string_view host, std::string_view clientIP, std::int32_t clientPort,
                       TCwHTTPResponseInfo& response) {
  const std::optional<TCwHostPort> read = ReadHostPort(host);
  const std::string shown = HtmlEscape(LoggableText(host));
  std::string advice;
  if (read) {
    const std::string option = HtmlEscape(read->Host);
    advice = "<p>To allow it, start the server with <code>--allowed-host " + option +
             "</code>, or add <code>" + option +
             "</code> to \"Allowed host names\" in the window's Options dialog.</p>";
  } else {
    advice = "<p>That is not a host name.</p>";
  }
  response.SetStatus(403);
  response.SetMediaType("text/html; charset=utf-8");
  response.ForbidStoring();
  response.SetBodyText(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Host not allowed</title>"
      "</head><body><h1>Host not allowed</h1><p>This server does not answer requests for the "
      "host <b>" +
      shown + "</b>: a website could reach it under that name and read its files.</p>" + advice +
      "</body></html>");
  return FormatText("Refused request for host \"%s\" from %s:%d (not an allowed host)",
                    {LoggableText(host), clientIP, clientPort});
}

std::string LoggableText(std::string_view text) {
  static constexpr std::size_t MaxShown = 100;
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < MaxShown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += text[i];
    } else {
      shown += "\\x";
      shown += Hex[byte >> 4];
      shown += Hex[byte & 0x0F];
    }
  }
  if (text.size() > MaxShown) shown += "...";
  return shown;
}

}  // namespace cw
