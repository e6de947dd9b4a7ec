#pragma once

// The socket stack over the Winsock-shaped library layer (CwWinsock).

#include <memory>
#include <string>

#include "socket/CwStack.h"
#include "socket/CwWinsock.h"

namespace cw {

class TCwStackWinsock : public TCwStack {
 public:
  // Loads the library by name and starts it: `ECwStackCanNotLoadWinsock`
  // ("%s could not be loaded.") when it cannot be loaded,
  // `ECwStackInitializationFailed` when it cannot be started.
  explicit TCwStackWinsock(const std::string& libraryName = winsock::DefaultLibraryName);
  ~TCwStackWinsock() override;

  void FillLocalAddresses() override;
  TSocket AcceptSocket(TSocket listening, std::string& peerIP, std::int32_t& peerPort) override;
  std::int32_t BindAddress(TSocket s, std::int32_t family, std::string_view ip,
                           std::int32_t port) override;
  std::int32_t DisposeSocket(TSocket s) override;
  std::int32_t ConnectSocket(TSocket s, std::int32_t family, std::string_view ip,
                             std::int32_t port) override;
  std::string HostToAddress(const std::string& host) override;
  std::vector<std::string> HostToAddresses(const std::string& host) override;
  std::string LocalHostName() override;
  std::string AddressToHost(const std::string& ip) override;
  std::int32_t ServiceToPort(const std::string& service) override;
  std::vector<std::string> PortToServices(std::int32_t port) override;
  std::uint16_t HostToNetShort(std::uint16_t value) override;
  std::int32_t ListenSocket(TSocket s, std::int32_t backlog) override;
  std::uint16_t NetToHostShort(std::uint16_t value) override;
  std::uint32_t HostToNetLong(std::uint32_t value) override;
  std::uint32_t NetToHostLong(std::uint32_t value) override;
  std::int32_t ReceiveOnSocket(TSocket s, void* buffer, std::int32_t length,
                               std::int32_t flags) override;
  std::int32_t ReceiveFromOnSocket(TSocket s, void* buffer, std::int32_t length, std::int32_t flags,
                                   std::string& fromIP, std::int32_t& fromPort) override;
  std::int32_t SelectSockets(TCwSocketList* readList, TCwSocketList* writeList,
                             TCwSocketList* errorList, std::int32_t timeoutMs) override;
  std::int32_t SendOnSocket(TSocket s, const void* buffer, std::int32_t length,
                            std::int32_t flags) override;
  std::int32_t SendToOnSocket(TSocket s, const void* buffer, std::int32_t length,
                              std::int32_t flags, std::string_view ip, std::int32_t port) override;
  std::int32_t SetSocketOption(TSocket s, std::int32_t level, std::int32_t optName,
                               const void* value, std::int32_t valueLen) override;
  TSocket NewSocket(std::int32_t family, std::int32_t type, std::int32_t protocol) override;
  std::int32_t ShutdownSocket(TSocket s, std::int32_t how) override;
  std::int32_t LastSocketError() override;
  void SetLastSocketError(std::int32_t errorNumber) override;
  void PeerAddressOf(TSocket s, std::int32_t& family, std::string& ip, std::int32_t& port) override;
  void LocalAddressOf(TSocket s, std::int32_t& family, std::string& ip,
                      std::int32_t& port) override;
  std::int64_t TransmitFile(TSocket s, const std::string& fileName) override;
  std::int64_t TransmitFileRange(TSocket s, int fileDescriptor, std::int64_t offset,
                                 std::int64_t count) override;
  std::int32_t SetSocketNonBlocking(TSocket s, bool nonBlocking) override;

 private:
  TCwSockAddrIn MakeAddress(std::int32_t family, std::string_view ip, std::int32_t port);
  void SplitAddress(const TCwSockAddrIn& address, std::int32_t& family, std::string& ip,
                    std::int32_t& port);

  std::unique_ptr<TCwWinsock> winsock_;
};

}  // namespace cw
