#pragma once

// A small Winsock-shaped socket interface of our own over the Linux C library.
//
// The stack talks to the operating system only through this class. It loads
// the C library by name at run time and resolves the entry points it needs, so
// a library that cannot be loaded is a real, reportable failure. The entry
// points keep the Winsock conventions the engine is written against: socket
// numbers are 32-bit unsigned with all bits set for "no socket", a failed call
// returns -1, and the failure's number, a Winsock error number (10004..10066,
// 11001..11004 for name lookups), is kept per thread for `GetLastError`.
//
// This header deliberately includes no system header; the option levels,
// option names, flags and error numbers below are the Winsock values,
// translated to Linux in CwWinsock.cpp and CwSocketErrors.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "socket/CwSocketErrors.h"

namespace cw {

using TSocket = std::uint32_t;
inline constexpr TSocket InvalidSocketId = 0xFFFFFFFFu;

// The 16-byte IPv4 socket address: family, port in network order, the four
// address bytes in network order, eight zero bytes.
struct TCwSockAddrIn {
  std::uint16_t Family = 0;
  std::uint16_t Port = 0;
  std::array<std::uint8_t, 4> Addr{};
  std::array<std::uint8_t, 8> Zero{};
};
static_assert(sizeof(TCwSockAddrIn) == 16);

// A Winsock socket set: at most 64 sockets in order, not a bitmap, so socket
// numbers of any size fit.
inline constexpr std::size_t SocketSetSize = 64;
struct TCwSocketSet {
  std::uint32_t Count = 0;
  std::array<TSocket, SocketSetSize> Sockets{};
};

struct TCwTimeVal {
  std::int32_t Seconds = 0;
  std::int32_t Microseconds = 0;
};

// What `Startup` reports, shaped like the Winsock start-up record.
struct TCwWSAData {
  std::uint16_t Version = 0;
  std::uint16_t HighVersion = 0;
  std::string Description;
  std::string SystemStatus;
  std::uint16_t MaxSockets = 0;
  std::uint16_t MaxUdpDg = 0;
};

namespace winsock {

inline constexpr std::int32_t SocketError = -1;

inline constexpr std::int32_t AfInet = 2;
// Winsock's number; Socket and ConnectText take it for the system's own.
inline constexpr std::int32_t AfInet6 = 23;
inline constexpr std::int32_t SockStream = 1;
inline constexpr std::int32_t SockDgram = 2;
inline constexpr std::int32_t IpProtoTcp = 6;
inline constexpr std::int32_t TcpNoDelay = 1;

inline constexpr std::int32_t SolSocket = 0xFFFF;
inline constexpr std::int32_t SoDebug = 0x0001;
inline constexpr std::int32_t SoAcceptConn = 0x0002;
inline constexpr std::int32_t SoReuseAddr = 0x0004;
inline constexpr std::int32_t SoKeepAlive = 0x0008;
inline constexpr std::int32_t SoDontRoute = 0x0010;
inline constexpr std::int32_t SoBroadcast = 0x0020;
inline constexpr std::int32_t SoLinger = 0x0080;
inline constexpr std::int32_t SoOobInline = 0x0100;
inline constexpr std::int32_t SoSndBuf = 0x1001;
inline constexpr std::int32_t SoRcvBuf = 0x1002;
inline constexpr std::int32_t SoSndLowAt = 0x1003;
inline constexpr std::int32_t SoRcvLowAt = 0x1004;
inline constexpr std::int32_t SoSndTimeO = 0x1005;
inline constexpr std::int32_t SoRcvTimeO = 0x1006;
inline constexpr std::int32_t SoError = 0x1007;
inline constexpr std::int32_t SoType = 0x1008;

// The listen backlog that asks for the longest queue the system allows
// (Linux clips it to net.core.somaxconn).
inline constexpr std::int32_t SoMaxConn = 0x7FFFFFFF;

inline constexpr std::int32_t SdReceive = 0;
inline constexpr std::int32_t SdSend = 1;
inline constexpr std::int32_t SdBoth = 2;

// ioctlsocket command: a non-zero argument makes the socket non-blocking.
inline constexpr std::int32_t FionBio = static_cast<std::int32_t>(0x8004667Eu);

inline constexpr std::int32_t MsgOob = 1;
inline constexpr std::int32_t MsgPeek = 2;
// Linux's own flag (Winsock has none): a receive that returns at once,
// failing with WsaEWouldBlock when nothing is there.
inline constexpr std::int32_t MsgDontWait = 0x40;

// The Winsock error numbers. The table in CwSocketErrors.cpp gives the
// 10004..10066 ones their texts and the Linux errno values they stand for;
// the start-up and name-lookup numbers have neither.
inline constexpr std::int32_t WsaEIntr = 10004;
inline constexpr std::int32_t WsaEBadF = 10009;
inline constexpr std::int32_t WsaEAccess = 10013;
inline constexpr std::int32_t WsaEFault = 10014;
inline constexpr std::int32_t WsaEInval = 10022;
inline constexpr std::int32_t WsaEMFile = 10024;
inline constexpr std::int32_t WsaEWouldBlock = 10035;
inline constexpr std::int32_t WsaEInProgress = 10036;
inline constexpr std::int32_t WsaEAlready = 10037;
inline constexpr std::int32_t WsaENotSock = 10038;
inline constexpr std::int32_t WsaEDestAddrReq = 10039;
inline constexpr std::int32_t WsaEMsgSize = 10040;
inline constexpr std::int32_t WsaEProtoType = 10041;
inline constexpr std::int32_t WsaENoProtoOpt = 10042;
inline constexpr std::int32_t WsaEProtoNoSupport = 10043;
inline constexpr std::int32_t WsaESocktNoSupport = 10044;
inline constexpr std::int32_t WsaEOpNotSupp = 10045;
inline constexpr std::int32_t WsaEPfNoSupport = 10046;
inline constexpr std::int32_t WsaEAfNoSupport = 10047;
inline constexpr std::int32_t WsaEAddrInUse = 10048;
inline constexpr std::int32_t WsaEAddrNotAvail = 10049;
inline constexpr std::int32_t WsaENetDown = 10050;
inline constexpr std::int32_t WsaENetUnreach = 10051;
inline constexpr std::int32_t WsaENetReset = 10052;
inline constexpr std::int32_t WsaEConnAborted = 10053;
inline constexpr std::int32_t WsaEConnReset = 10054;
inline constexpr std::int32_t WsaENoBufs = 10055;
inline constexpr std::int32_t WsaEIsConn = 10056;
inline constexpr std::int32_t WsaENotConn = 10057;
inline constexpr std::int32_t WsaEShutdown = 10058;
inline constexpr std::int32_t WsaETooManyRefs = 10059;
inline constexpr std::int32_t WsaETimedOut = 10060;
inline constexpr std::int32_t WsaEConnRefused = 10061;
inline constexpr std::int32_t WsaELoop = 10062;
inline constexpr std::int32_t WsaENameTooLong = 10063;
inline constexpr std::int32_t WsaEHostDown = 10064;
inline constexpr std::int32_t WsaEHostUnreach = 10065;
inline constexpr std::int32_t WsaENotEmpty = 10066;
inline constexpr std::int32_t WsaSysNotReady = 10091;
inline constexpr std::int32_t WsaVerNotSupported = 10092;
inline constexpr std::int32_t WsaHostNotFound = 11001;
inline constexpr std::int32_t WsaTryAgain = 11002;
inline constexpr std::int32_t WsaNoRecovery = 11003;
inline constexpr std::int32_t WsaNoData = 11004;

// The Linux C library as the socket library, by its run-time name.
inline constexpr const char* DefaultLibraryName = "libc.so.6";

}  // namespace winsock

class TCwWinsock {
 public:
  // Loads the library; nullptr when it cannot be loaded. Entry points the
  // library does not export stay empty; `Startup` then fails.
  static std::unique_ptr<TCwWinsock> Load(const std::string& libraryName);
  ~TCwWinsock();
  TCwWinsock(const TCwWinsock&) = delete;
  TCwWinsock& operator=(const TCwWinsock&) = delete;

  const std::string& LibraryName() const { return libraryName_; }

  // 0 on success, else a Winsock error number (10091 when entry points are
  // missing). A successful start also ignores SIGPIPE for the whole process
  // (TLS writes with write(2), which has no MSG_NOSIGNAL) and raises the
  // open-file soft limit to the hard limit.
  std::int32_t Startup(std::uint16_t versionRequested, TCwWSAData& data);
  std::int32_t Cleanup();
  std::int32_t CancelBlockingCall();

  std::int32_t GetLastError() const;
  void SetLastError(std::int32_t errorNumber) const;

  // Sockets are always made close-on-exec, so a program the process starts
  // never inherits one.
  TSocket Socket(std::int32_t family, std::int32_t type, std::int32_t protocol) const;
  TSocket Accept(TSocket s, TCwSockAddrIn* addr, std::int32_t* addrLen) const;
  std::int32_t Bind(TSocket s, const TCwSockAddrIn& addr, std::int32_t addrLen) const;
  std::int32_t Connect(TSocket s, const TCwSockAddrIn& addr, std::int32_t addrLen) const;
  // A connect to an address written as text, IPv4 (AfInet) or IPv6
  // (AfInet6, without brackets); port in host order. Text that is no
  // address of the family fails with WsaEFault.
  std::int32_t ConnectText(TSocket s, std::int32_t family, const std::string& ip,
                           std::uint16_t port) const;
  std::int32_t Listen(TSocket s, std::int32_t backlog) const;
  std::int32_t CloseSocket(TSocket s) const;
  std::int32_t Shutdown(TSocket s, std::int32_t how) const;
  // Only FionBio is known; any other command fails with 10022.
  std::int32_t IoctlSocket(TSocket s, std::int32_t command, std::uint32_t& argument) const;
  std::int32_t GetPeerName(TSocket s, TCwSockAddrIn& addr, std::int32_t& addrLen) const;
  std::int32_t GetSockName(TSocket s, TCwSockAddrIn& addr, std::int32_t& addrLen) const;
  std::int32_t SetSockOpt(TSocket s, std::int32_t level, std::int32_t optName, const void* value,
                          std::int32_t valueLen) const;
  std::int32_t GetSockOpt(TSocket s, std::int32_t level, std::int32_t optName, void* value,
                          std::int32_t& valueLen) const;
  std::int32_t Recv(TSocket s, void* buffer, std::int32_t length, std::int32_t flags) const;
  std::int32_t RecvFrom(TSocket s, void* buffer, std::int32_t length, std::int32_t flags,
                        TCwSockAddrIn* from, std::int32_t* fromLen) const;
  // Sends never raise SIGPIPE.
  std::int32_t Send(TSocket s, const void* buffer, std::int32_t length, std::int32_t flags) const;
  std::int32_t SendTo(TSocket s, const void* buffer, std::int32_t length, std::int32_t flags,
                      const TCwSockAddrIn& to, std::int32_t toLen) const;
  // Waits with poll(2); null sets are empty, a null timeout waits without
  // limit. On return each set holds only its ready sockets. The result is the
  // number of ready entries, 0 on time-out, -1 on error.
  std::int32_t Select(TCwSocketSet* readSet, TCwSocketSet* writeSet, TCwSocketSet* errorSet,
                      const TCwTimeVal* timeout) const;

  // Name lookups, on the thread-safe calls. A failure returns false and sets
  // the last error (11001..11004, or the mapped errno).
  bool GetHostByName(const std::string& name,
                     std::vector<std::array<std::uint8_t, 4>>& addrs) const;
  bool GetHostByAddr(const std::array<std::uint8_t, 4>& addr, std::string& name) const;
  // Every IPv4 and IPv6 address of the name, as text in the resolver's
  // order (the one it would have a client try first, first).
  bool GetHostAddresses(const std::string& name, std::vector<std::string>& texts) const;
  std::int32_t GetHostName(char* buffer, std::int32_t length) const;
  // Port in host order; false when the service is unknown.
  bool GetServByName(const std::string& name, std::uint16_t& port) const;
  bool GetServByPort(std::uint16_t port, std::vector<std::string>& names) const;
  // INADDR_NONE (all bits set) for text it cannot read.
  std::uint32_t InetAddr(const std::string& text) const;

  std::uint16_t Htons(std::uint16_t value) const;
  std::uint16_t Ntohs(std::uint16_t value) const;
  std::uint32_t Htonl(std::uint32_t value) const;
  std::uint32_t Ntohl(std::uint32_t value) const;

  // Sends the whole file; true when every byte went out. `sent` is the file's
  // size on success.
  bool TransmitFile(TSocket s, const std::string& fileName, std::int64_t& sent) const;
  // One sendfile(2) of up to count bytes of an open file from offset on:
  // the number sent (0 at the file's end), or -1 with the last error set.
  std::int64_t SendFile(TSocket s, int fileDescriptor, std::int64_t offset,
                        std::int64_t count) const;

 private:
  struct Entries;
  // Closes a library opened with dlopen.
  struct LibraryCloser {
    void operator()(void* handle) const noexcept;
  };
  using LibraryHandle = std::unique_ptr<void, LibraryCloser>;
  TCwWinsock(std::string libraryName, LibraryHandle handle);

  std::string libraryName_;
  // Declared before the entries, so that they go first and the library
  // is closed last.
  LibraryHandle handle_;
  std::unique_ptr<Entries> entries_;
};

}  // namespace cw
