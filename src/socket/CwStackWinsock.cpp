#include "socket/CwStackWinsock.h"

#include <cstring>

#include "support/CwDecimal.h"
#include "support/CwException.h"

namespace cw {

namespace {

constexpr std::uint16_t kWinsockVersion = 0x0101;

}  // namespace

TCwStackVersionWinsock::TCwStackVersionWinsock(const TCwWSAData& data) {
  maxDatagramSize_ = data.MaxUdpDg;
  maxSockets_ = data.MaxSockets;
  version_ = data.HighVersion;
  lowVersion_ = data.Version;
  description_ = data.Description;
  systemStatus_ = data.SystemStatus;
  name_ = "Winsock stack";
}

TCwStackWinsock::TCwStackWinsock(const std::string& libraryName)
    : winsock_(TCwWinsock::Load(libraryName)) {
  if (!winsock_) throw ECwStackCanNotLoadWinsock(libraryName);
  TCwWSAData data;
  if (winsock_->Startup(kWinsockVersion, data) != 0) {
    winsock_.reset();
    throw ECwStackInitializationFailed();
  }
  startupInfo_ = std::make_unique<TCwStackVersionWinsock>(data);
}

TCwStackWinsock::~TCwStackWinsock() {
  winsock_->CancelBlockingCall();
  winsock_->Cleanup();
}

TCwSockAddrIn TCwStackWinsock::MakeAddress(std::int32_t family, std::string_view ip,
                                           std::int32_t port) {
  TCwSockAddrIn address;
  address.Family = static_cast<std::uint16_t>(family);
  address.Port = winsock_->Htons(static_cast<std::uint16_t>(port));
  address.Addr = TextToAddress(ip);
  return address;
}

void TCwStackWinsock::FillLocalAddresses() {
  std::vector<TCwIPv4Bytes> addresses;
  std::string host = LocalHostName();
  if (!winsock_->GetHostByName(host, addresses)) FailWithSocketError(LastSocketError());
  std::vector<std::string> texts;
  for (const auto& address : addresses) texts.push_back(AddressToText(address));
  std::scoped_lock guard(localAddressesLock_);
  localAddresses_ = std::move(texts);
}

TSocket TCwStackWinsock::AcceptSocket(TSocket listening, std::string& peerIP,
                                      std::int32_t& peerPort) {
  TCwSockAddrIn peer;
  std::int32_t length = sizeof(peer);
  TSocket s = winsock_->Accept(listening, &peer, &length);
  if (s != InvalidSocketId) {
    peerIP = AddressToText(peer.Addr);
    peerPort = winsock_->Ntohs(peer.Port);
  }
  return s;
}

std::int32_t TCwStackWinsock::BindAddress(TSocket s, std::int32_t family, std::string_view ip,
                                          std::int32_t port) {
  TCwSockAddrIn address = MakeAddress(family, ip.empty() ? "0.0.0.0" : ip, port);
  return winsock_->Bind(s, address, sizeof(address));
}

std::int32_t TCwStackWinsock::DisposeSocket(TSocket s) {
  return winsock_->CloseSocket(s);
}

std::int32_t TCwStackWinsock::ConnectSocket(TSocket s, std::int32_t family, std::string_view ip,
                                            std::int32_t port) {
  if (family == winsock::AfInet6)
    return winsock_->ConnectText(s, family, std::string(ip), static_cast<std::uint16_t>(port));
  TCwSockAddrIn address = MakeAddress(family, ip, port);
  return winsock_->Connect(s, address, sizeof(address));
}

std::string TCwStackWinsock::HostToAddress(const std::string& host) {
  std::vector<TCwIPv4Bytes> addresses;
  if (!winsock_->GetHostByName(host, addresses)) FailWithSocketError(LastSocketError());
  return AddressToText(addresses.front());
}

std::vector<std::string> TCwStackWinsock::HostToAddresses(const std::string& host) {
  std::vector<std::string> addresses;
  if (!winsock_->GetHostAddresses(host, addresses)) FailWithSocketError(LastSocketError());
  return addresses;
}

std::string TCwStackWinsock::LocalHostName() {
  char buffer[251] = {};
  winsock_->GetHostName(buffer, 250);
  return std::string(buffer, ::strnlen(buffer, 250));
}

std::string TCwStackWinsock::AddressToHost(const std::string& ip) {
  std::uint32_t address = winsock_->InetAddr(ip);
  TCwIPv4Bytes bytes{};
  std::memcpy(bytes.data(), &address, 4);
  std::string name;
  if (!winsock_->GetHostByAddr(bytes, name)) FailWithSocketError(LastSocketError());
  return name;
}

std::int32_t TCwStackWinsock::ServiceToPort(const std::string& service) {
  std::uint16_t port = 0;
  if (winsock_->GetServByName(service, port)) return port;
  if (const auto number = DecimalValue(service, Int32Min, Int32Max))
    return static_cast<std::int32_t>(*number);
  throw ECwInvalidServiceName(service);
}

std::vector<std::string> TCwStackWinsock::PortToServices(std::int32_t port) {
  std::vector<std::string> names;
  winsock_->GetServByPort(static_cast<std::uint16_t>(port), names);
  return names;
}

std::uint16_t TCwStackWinsock::HostToNetShort(std::uint16_t value) {
  return winsock_->Htons(value);
}

std::int32_t TCwStackWinsock::ListenSocket(TSocket s, std::int32_t backlog) {
  return winsock_->Listen(s, backlog);
}

std::uint16_t TCwStackWinsock::NetToHostShort(std::uint16_t value) {
  return winsock_->Ntohs(value);
}

std::uint32_t TCwStackWinsock::HostToNetLong(std::uint32_t value) {
  return winsock_->Htonl(value);
}

std::uint32_t TCwStackWinsock::NetToHostLong(std::uint32_t value) {
  return winsock_->Ntohl(value);
}

std::int32_t TCwStackWinsock::ReceiveOnSocket(TSocket s, void* buffer, std::int32_t length,
                                              std::int32_t flags) {
  return winsock_->Recv(s, buffer, length, flags);
}

std::int32_t TCwStackWinsock::ReceiveFromOnSocket(TSocket s, void* buffer, std::int32_t length,
                                                  std::int32_t flags, std::string& fromIP,
                                                  std::int32_t& fromPort) {
  TCwSockAddrIn from;
  std::int32_t fromLength = sizeof(from);
  std::int32_t result = winsock_->RecvFrom(s, buffer, length, flags, &from, &fromLength);
  if (result != winsock::SocketError) {
    fromIP = AddressToText(from.Addr);
    fromPort = winsock_->Ntohs(from.Port);
  }
  return result;
}

std::int32_t TCwStackWinsock::SelectSockets(TCwSocketList* readList, TCwSocketList* writeList,
                                            TCwSocketList* errorList, std::int32_t timeoutMs) {
  TCwSocketList* lists[3] = {readList, writeList, errorList};
  TCwSocketSet sets[3];
  for (int k = 0; k < 3; ++k) {
    if (lists[k] == nullptr) continue;
    if (lists[k]->size() > SocketSetSize) throw ECwStackSetSizeExceeded();
    sets[k].Count = static_cast<std::uint32_t>(lists[k]->size());
    std::copy(lists[k]->begin(), lists[k]->end(), sets[k].Sockets.begin());
  }

  TCwTimeVal time{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  std::int32_t result = winsock_->Select(&sets[0], &sets[1], &sets[2],
                                         timeoutMs == InfiniteTimeout ? nullptr : &time);

  // A failed wait leaves every list as it was.
  if (result != winsock::SocketError) {
    for (int k = 0; k < 3; ++k) {
      if (lists[k] == nullptr) continue;
      lists[k]->assign(sets[k].Sockets.begin(), sets[k].Sockets.begin() + sets[k].Count);
    }
  }
  return result;
}

std::int32_t TCwStackWinsock::SendOnSocket(TSocket s, const void* buffer, std::int32_t length,
                                           std::int32_t flags) {
  return winsock_->Send(s, buffer, length, flags);
}

std::int32_t TCwStackWinsock::SendToOnSocket(TSocket s, const void* buffer, std::int32_t length,
                                             std::int32_t flags, std::string_view ip,
                                             std::int32_t port) {
  TCwSockAddrIn address = MakeAddress(winsock::AfInet, ip, port);
  return winsock_->SendTo(s, buffer, length, flags, address, sizeof(address));
}

std::int32_t TCwStackWinsock::SetSocketOption(TSocket s, std::int32_t level, std::int32_t optName,
                                              const void* value, std::int32_t valueLen) {
  return winsock_->SetSockOpt(s, level, optName, value, valueLen);
}

TSocket TCwStackWinsock::NewSocket(std::int32_t family, std::int32_t type, std::int32_t protocol) {
  return winsock_->Socket(family, type, protocol);
}

std::int32_t TCwStackWinsock::ShutdownSocket(TSocket s, std::int32_t how) {
  return winsock_->Shutdown(s, how);
}

std::int32_t TCwStackWinsock::LastSocketError() {
  return winsock_->GetLastError();
}

void TCwStackWinsock::SetLastSocketError(std::int32_t errorNumber) {
  winsock_->SetLastError(errorNumber);
}

void TCwStackWinsock::PeerAddressOf(TSocket s, std::int32_t& family, std::string& ip,
                                    std::int32_t& port) {
  TCwSockAddrIn address;
  std::int32_t length = sizeof(address);
  CheckResult(winsock_->GetPeerName(s, address, length));
  SplitAddress(address, family, ip, port);
}

void TCwStackWinsock::LocalAddressOf(TSocket s, std::int32_t& family, std::string& ip,
                                     std::int32_t& port) {
  TCwSockAddrIn address;
  std::int32_t length = sizeof(address);
  CheckResult(winsock_->GetSockName(s, address, length));
  SplitAddress(address, family, ip, port);
}

void TCwStackWinsock::SplitAddress(const TCwSockAddrIn& address, std::int32_t& family,
                                   std::string& ip, std::int32_t& port) {
  family = address.Family;
  ip = AddressToText(address.Addr);
  port = winsock_->Ntohs(address.Port);
}

std::int64_t TCwStackWinsock::TransmitFile(TSocket s, const std::string& fileName) {
  std::int64_t sent = 0;
  return winsock_->TransmitFile(s, fileName, sent) ? sent : 0;
}

std::int64_t TCwStackWinsock::TransmitFileRange(TSocket s, int fileDescriptor, std::int64_t offset,
                                                std::int64_t count) {
  return winsock_->SendFile(s, fileDescriptor, offset, count);
}

std::int32_t TCwStackWinsock::SetSocketNonBlocking(TSocket s, bool nonBlocking) {
  std::uint32_t argument = nonBlocking ? 1 : 0;
  return winsock_->IoctlSocket(s, winsock::FionBio, argument);
}

}  // namespace cw
