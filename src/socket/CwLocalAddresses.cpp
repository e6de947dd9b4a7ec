/*
 * Walks the system's interface list on each call and turns each usable address of one family into
 * text, skipping duplicates and keeping first-seen order. CanonicalAddressText sends a literal
 * through the same parse and print pair of calls. The list is freed by its unique_ptr deleter on
 * every path.
 */
#include "socket/CwLocalAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace cw {

namespace {

using InterfaceList = std::unique_ptr<ifaddrs, void (*)(ifaddrs*)>;

InterfaceList ReadInterfaces() {
  ifaddrs* list = nullptr;
  // A failed read yields a null list: the loops run zero times and the deleter is not called for
  // null.
  if (::getifaddrs(&list) != 0) return {nullptr, &::freeifaddrs};
  return {list, &::freeifaddrs};
}

bool IsUsable(const ifaddrs& entry, int family) {
  // Entries without an address, down interfaces and loopback interfaces are skipped.
  return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == family &&
         (entry.ifa_flags & IFF_UP) != 0 && (entry.ifa_flags & IFF_LOOPBACK) == 0;
}

void AddOnce(std::vector<std::string>& addresses, const char* text) {
  // A linear search keeps the system's order; an address on two interfaces appears once.
  if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
    addresses.emplace_back(text);
}

}  // namespace

std::vector<std::string> LocalNetworkAddresses() {
  const InterfaceList list = ReadInterfaces();
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (!IsUsable(*entry, AF_INET)) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    // Host byte order lets the prefix tests below compare the leading octets directly.
    const std::uint32_t host = ntohl(address.s_addr);
    // 127.0.0.0/8 and 169.254.0.0/16 reach no other machine.
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
    AddOnce(addresses, text);
  }
  return addresses;
}

std::vector<std::string> LocalNetworkAddresses6() {
  const InterfaceList list = ReadInterfaces();
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (!IsUsable(*entry, AF_INET6)) continue;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) continue;
    AddOnce(addresses, text);
  }
  return addresses;
}

std::string CanonicalAddressText(std::string_view literal) {
  // Longer than any address text: not worth copying.
  if (literal.size() >= INET6_ADDRSTRLEN) return {};
  const std::string text(literal);
  char canonical[INET6_ADDRSTRLEN] = {};
  in_addr address4{};
  // IPv4 is tried first, then IPv6; "0:0::1" parses as IPv6 and prints as "::1".
  if (::inet_pton(AF_INET, text.c_str(), &address4) == 1)
    return ::inet_ntop(AF_INET, &address4, canonical, sizeof canonical) ? canonical : "";
  in6_addr address6{};
  if (::inet_pton(AF_INET6, text.c_str(), &address6) == 1)
    return ::inet_ntop(AF_INET6, &address6, canonical, sizeof canonical) ? canonical : "";
  return {};
}

}  // namespace cw
