#pragma once

// The socket stack: the one object through which the engine reaches the
// operating system's sockets, and the one place where a failed socket call
// becomes an exception (`CheckResult`, `CheckResultIgnoring`).
//
// Raw operations hand back the library's result untested: -1 means failure,
// and the error number is then read with `LastSocketError` on the same thread
// before any other socket call.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "socket/CwSocketErrors.h"
#include "socket/CwWinsock.h"

namespace cw {

// Time-outs are milliseconds; this one means no limit, 0 means poll.
inline constexpr std::int32_t InfiniteTimeout = -2;

using TCwIPv4Bytes = std::array<std::uint8_t, 4>;
// An ordered list of socket numbers as passed to `SelectSockets`.
using TCwSocketList = std::vector<TSocket>;

// What the library reported when it was started.
class TCwStackVersion {
 public:
  virtual ~TCwStackVersion() = default;

  std::int32_t MaxDatagramSize() const { return maxDatagramSize_; }
  std::int32_t MaxSockets() const { return maxSockets_; }
  std::uint16_t Version() const { return version_; }
  std::uint16_t LowVersion() const { return lowVersion_; }
  const std::string& Description() const { return description_; }
  const std::string& VendorInfo() const { return vendorInfo_; }
  const std::string& SystemStatus() const { return systemStatus_; }
  const std::string& Name() const { return name_; }

 protected:
  std::int32_t maxDatagramSize_ = 0;
  std::int32_t maxSockets_ = 0;
  std::uint16_t version_ = 0;
  std::uint16_t lowVersion_ = 0;
  std::string description_;
  std::string vendorInfo_;
  std::string systemStatus_;
  std::string name_;
};

class TCwStackVersionWinsock : public TCwStackVersion {
 public:
  explicit TCwStackVersionWinsock(const TCwWSAData& data);
};

class TCwStack {
 public:
  TCwStack() = default;
  virtual ~TCwStack() = default;
  TCwStack(const TCwStack&) = delete;
  TCwStack& operator=(const TCwStack&) = delete;

  // Local addresses of this machine as dotted text. A failed lookup raises
  // the socket error.
  virtual void FillLocalAddresses() = 0;
  virtual std::string FirstLocalAddress();
  virtual std::vector<std::string> LocalAddressList();

  virtual TSocket AcceptSocket(TSocket listening, std::string& peerIP, std::int32_t& peerPort) = 0;
  virtual std::int32_t BindAddress(TSocket s, std::int32_t family, std::string_view ip,
                                   std::int32_t port) = 0;
  virtual std::int32_t DisposeSocket(TSocket s) = 0;
  virtual std::int32_t ConnectSocket(TSocket s, std::int32_t family, std::string_view ip,
                                     std::int32_t port) = 0;
  virtual std::string HostToAddress(const std::string& host) = 0;
  // Every address of the host, IPv4 and IPv6 (without brackets), in the
  // order a client tries them; raises the lookup's socket error. By
  // default only HostToAddress's.
  virtual std::vector<std::string> HostToAddresses(const std::string& host);
  virtual std::string LocalHostName() = 0;
  virtual std::string AddressToHost(const std::string& ip) = 0;
  // Raises `ECwInvalidServiceName` for a name that is neither a known
  // service nor a decimal number.
  virtual std::int32_t ServiceToPort(const std::string& service) = 0;
  virtual std::vector<std::string> PortToServices(std::int32_t port) = 0;
  virtual std::uint16_t HostToNetShort(std::uint16_t value) = 0;
  virtual std::int32_t ListenSocket(TSocket s, std::int32_t backlog) = 0;
  virtual std::uint16_t NetToHostShort(std::uint16_t value) = 0;
  virtual std::uint32_t HostToNetLong(std::uint32_t value) = 0;
  virtual std::uint32_t NetToHostLong(std::uint32_t value) = 0;
  virtual std::int32_t ReceiveOnSocket(TSocket s, void* buffer, std::int32_t length,
                                       std::int32_t flags) = 0;
  virtual std::int32_t ReceiveFromOnSocket(TSocket s, void* buffer, std::int32_t length,
                                           std::int32_t flags, std::string& fromIP,
                                           std::int32_t& fromPort) = 0;
  // Each list may be null. More than 64 entries in a list raises
  // `ECwStackSetSizeExceeded` before anything is waited on. On return each
  // given list holds only its ready sockets, in their order.
  virtual std::int32_t SelectSockets(TCwSocketList* readList, TCwSocketList* writeList,
                                     TCwSocketList* errorList, std::int32_t timeoutMs) = 0;
  virtual std::int32_t SendOnSocket(TSocket s, const void* buffer, std::int32_t length,
                                    std::int32_t flags) = 0;
  virtual std::int32_t SendToOnSocket(TSocket s, const void* buffer, std::int32_t length,
                                      std::int32_t flags, std::string_view ip,
                                      std::int32_t port) = 0;
  virtual std::int32_t SetSocketOption(TSocket s, std::int32_t level, std::int32_t optName,
                                       const void* value, std::int32_t valueLen) = 0;
  virtual TSocket NewSocket(std::int32_t family, std::int32_t type, std::int32_t protocol) = 0;
  virtual std::int32_t ShutdownSocket(TSocket s, std::int32_t how) = 0;
  virtual std::string DescribeSocketError(std::int32_t errorNumber);
  virtual std::int32_t LastSocketError() = 0;
  // Lets a layer above report a failure of its own through the same per
  // thread error number that callers read after a -1.
  virtual void SetLastSocketError(std::int32_t errorNumber) = 0;
  virtual void PeerAddressOf(TSocket s, std::int32_t& family, std::string& ip,
                             std::int32_t& port) = 0;
  virtual void LocalAddressOf(TSocket s, std::int32_t& family, std::string& ip,
                              std::int32_t& port) = 0;
  virtual std::string AddressToText(const TCwIPv4Bytes& address);
  // Four decimal parts, low 8 bits of each; no name lookup. A part that is
  // not a decimal number raises std::invalid_argument.
  virtual TCwIPv4Bytes TextToAddress(std::string_view text);

  // Sends a whole file over the socket: the file's size, or 0 on failure.
  virtual std::int64_t TransmitFile(TSocket s, const std::string& fileName) = 0;
  // Up to count bytes of an open file from offset on, straight from the
  // file to the socket: the number sent, 0 at the file's end, -1 on error.
  virtual std::int64_t TransmitFileRange(TSocket s, int fileDescriptor, std::int64_t offset,
                                         std::int64_t count) = 0;
  // Raw result: 0, or -1 with the last error set.
  virtual std::int32_t SetSocketNonBlocking(TSocket s, bool nonBlocking) = 0;

  // Always false; raises `ECwSocketError` with the last error for -1.
  bool CheckResult(std::int32_t result);
  // False for a result other than -1; true for -1 with a listed error
  // number; raises `ECwSocketError` otherwise.
  bool CheckResultIgnoring(std::int32_t result, std::initializer_list<std::int32_t> ignored);
  [[noreturn]] void FailWithSocketError(std::int32_t errorNumber);
  // Raises `ECwInvalidSocket` when the socket cannot be made.
  TSocket NewSocketOrFail(std::int32_t type, std::int32_t protocol,
                          std::int32_t family = winsock::AfInet);

  const TCwStackVersion* StartupInfo() const { return startupInfo_.get(); }

 protected:
  std::unique_ptr<TCwStackVersion> startupInfo_;
  std::mutex localAddressesLock_;
  std::vector<std::string> localAddresses_;
};

// Keeps the calling thread's last socket error across a call made on the
// side (a close, a shutdown), so that the caller still reads the error of
// its own call.
class TCwLastErrorKeeper {
 public:
  explicit TCwLastErrorKeeper(TCwStack& stack) : stack_(stack), error_(stack.LastSocketError()) {}
  ~TCwLastErrorKeeper() { stack_.SetLastSocketError(error_); }
  TCwLastErrorKeeper(const TCwLastErrorKeeper&) = delete;
  TCwLastErrorKeeper& operator=(const TCwLastErrorKeeper&) = delete;

 private:
  TCwStack& stack_;
  const std::int32_t error_;
};

// The process-wide stack. Every engine component is one user: the first
// `AcquireStackUser` makes the stack, the `ReleaseStackUser` that brings the
// count back to 0 lets it go. Holders of the shared pointer (sockets still
// closing, late threads) keep the stack alive past that point.
std::shared_ptr<TCwStack> SocketStack();
// `SocketStack()`, or `ECwStackInitializationFailed` when there is none.
std::shared_ptr<TCwStack> RequireSocketStack();
// Raises whatever making the stack raises, leaving the count unchanged.
void AcquireStackUser();
void ReleaseStackUser();
std::int32_t StackUsers();

// Replaces how `AcquireStackUser` makes the stack (tests hand in a stack
// that fails on purpose); an empty function restores the default, a
// `TCwStackWinsock` over the C library.
void SetSocketStackFactory(std::function<std::shared_ptr<TCwStack>()> factory);

}  // namespace cw
