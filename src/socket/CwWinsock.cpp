#include "socket/CwWinsock.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "socket/CwRetryInterrupted.h"
#include "support/CwFileDescriptor.h"

namespace cw {

namespace {

// Per thread, as the Winsock last error is.
thread_local std::int32_t lastError = 0;

// A failed call keeps its error number for this thread and gives back the
// value that means failure: SocketError, unless the call returns another.
template <typename Result = std::int32_t>
Result Failure(std::int32_t errorNumber, Result failed = winsock::SocketError) {
  lastError = errorNumber;
  return failed;
}

// The same for a failed C library call, from its errno.
template <typename Result = std::int32_t>
Result FailureFromErrno(Result failed = winsock::SocketError) {
  return Failure(WinsockErrorFromErrno(errno), failed);
}

int Fd(TSocket s) {
  return static_cast<int>(s);
}
TSocket FromFd(int fd) {
  return fd < 0 ? InvalidSocketId : static_cast<TSocket>(fd);
}

// A C library call's result as the socket layer reports it: 0, or
// SocketError with the mapped error number kept for this thread.
std::int32_t ZeroOrError(int result) {
  return result >= 0 ? 0 : FailureFromErrno();
}

sockaddr_in ToSockAddr(const TCwSockAddrIn& addr) {
  sockaddr_in result{};
  result.sin_family = addr.Family;
  result.sin_port = addr.Port;
  std::memcpy(&result.sin_addr, addr.Addr.data(), 4);
  return result;
}

TCwSockAddrIn FromSockAddr(const sockaddr_in& addr) {
  TCwSockAddrIn result;
  result.Family = addr.sin_family;
  result.Port = addr.sin_port;
  std::memcpy(result.Addr.data(), &addr.sin_addr, 4);
  return result;
}

std::int32_t LookupError(int gaiError) {
  switch (gaiError) {
    case EAI_NONAME:
      return winsock::WsaHostNotFound;
    case EAI_AGAIN:
      return winsock::WsaTryAgain;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return winsock::WsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return winsock::WsaNoData;
#endif
    case EAI_SYSTEM:
      return WinsockErrorFromErrno(errno);
    case EAI_MEMORY:
      return winsock::WsaENoBufs;
    default:
      return winsock::WsaNoRecovery;
  }
}

// Winsock option names at the socket level, and the Linux ones they mean.
struct OptionName {
  std::int32_t winsock;
  int native;
};
constexpr OptionName kSocketOptions[] = {
    {winsock::SoDebug, SO_DEBUG},         {winsock::SoAcceptConn, SO_ACCEPTCONN},
    {winsock::SoReuseAddr, SO_REUSEADDR}, {winsock::SoKeepAlive, SO_KEEPALIVE},
    {winsock::SoDontRoute, SO_DONTROUTE}, {winsock::SoBroadcast, SO_BROADCAST},
    {winsock::SoLinger, SO_LINGER},       {winsock::SoOobInline, SO_OOBINLINE},
    {winsock::SoSndBuf, SO_SNDBUF},       {winsock::SoRcvBuf, SO_RCVBUF},
    {winsock::SoSndLowAt, SO_SNDLOWAT},   {winsock::SoRcvLowAt, SO_RCVLOWAT},
    {winsock::SoSndTimeO, SO_SNDTIMEO},   {winsock::SoRcvTimeO, SO_RCVTIMEO},
    {winsock::SoError, SO_ERROR},         {winsock::SoType, SO_TYPE},
};

// Levels other than the socket level keep their numbers: the TCP level and
// TCP_NODELAY are the same on both systems.
bool MapOption(std::int32_t level, std::int32_t optName, int& linuxLevel, int& linuxName) {
  if (level != winsock::SolSocket) {
    linuxLevel = level;
    linuxName = optName;
    return true;
  }
  for (const auto& option : kSocketOptions) {
    if (option.winsock == optName) {
      linuxLevel = SOL_SOCKET;
      linuxName = option.native;
      return true;
    }
  }
  return false;
}

// Winsock's linger holds two 16-bit fields.
struct WinsockLinger {
  std::uint16_t onOff;
  std::uint16_t seconds;
};

}  // namespace

struct TCwWinsock::Entries {
  decltype(&::socket) socket = nullptr;
  decltype(&::accept4) accept4 = nullptr;
  decltype(&::bind) bind = nullptr;
  decltype(&::connect) connect = nullptr;
  decltype(&::listen) listen = nullptr;
  decltype(&::close) close = nullptr;
  decltype(&::shutdown) shutdown = nullptr;
  decltype(&::getpeername) getpeername = nullptr;
  decltype(&::getsockname) getsockname = nullptr;
  decltype(&::setsockopt) setsockopt = nullptr;
  decltype(&::getsockopt) getsockopt = nullptr;
  decltype(&::recv) recv = nullptr;
  decltype(&::recvfrom) recvfrom = nullptr;
  decltype(&::send) send = nullptr;
  decltype(&::sendto) sendto = nullptr;
  decltype(&::poll) poll = nullptr;
  decltype(&::getaddrinfo) getaddrinfo = nullptr;
  decltype(&::freeaddrinfo) freeaddrinfo = nullptr;
  decltype(&::getnameinfo) getnameinfo = nullptr;
  decltype(&::gethostname) gethostname = nullptr;
  decltype(&::getservbyname_r) getservbyname_r = nullptr;
  decltype(&::getservbyport_r) getservbyport_r = nullptr;
  decltype(&::inet_addr) inet_addr = nullptr;
  decltype(&::sendfile) sendfile = nullptr;
  decltype(&::ioctl) ioctl = nullptr;

  bool Complete() const {
    return socket && accept4 && bind && connect && listen && close && shutdown && getpeername &&
           getsockname && setsockopt && getsockopt && recv && recvfrom && send && sendto && poll &&
           getaddrinfo && freeaddrinfo && getnameinfo && gethostname && getservbyname_r &&
           getservbyport_r && inet_addr && sendfile && ioctl;
  }
};

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// dlsym on a handle also searches the library's own dependencies; only
// names the library itself defines count as its entry points.
bool DefinedBy(void* address, const char* libraryPath) {
  Dl_info info{};
  return libraryPath != nullptr && ::dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
         std::strcmp(info.dli_fname, libraryPath) == 0;
}

template <typename Fn>
void Resolve(void* handle, const char* libraryPath, const char* name, Fn& entry) {
  void* address = ::dlsym(handle, name);
  if (address != nullptr && !DefinedBy(address, libraryPath)) address = nullptr;
  // A sanitizer watches these calls through its own definitions, which a
  // lookup in the library's handle would bypass; the library still decides
  // which names exist.
  if (address != nullptr && kSanitized) address = ::dlsym(RTLD_DEFAULT, name);
  entry = reinterpret_cast<Fn>(address);
}

}  // namespace

void TCwWinsock::LibraryCloser::operator()(void* handle) const noexcept {
  ::dlclose(handle);
}

std::unique_ptr<TCwWinsock> TCwWinsock::Load(const std::string& libraryName) {
  LibraryHandle handle(::dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) return nullptr;
  return std::unique_ptr<TCwWinsock>(new TCwWinsock(libraryName, std::move(handle)));
}

TCwWinsock::TCwWinsock(std::string libraryName, LibraryHandle handle)
    : libraryName_(std::move(libraryName)),
      handle_(std::move(handle)),
      entries_(std::make_unique<Entries>()) {
  Entries& e = *entries_;
  void* const library = handle_.get();
  link_map* map = nullptr;
  const char* path = ::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : nullptr;
  Resolve(library, path, "socket", e.socket);
  Resolve(library, path, "accept4", e.accept4);
  Resolve(library, path, "bind", e.bind);
  Resolve(library, path, "connect", e.connect);
  Resolve(library, path, "listen", e.listen);
  Resolve(library, path, "close", e.close);
  Resolve(library, path, "shutdown", e.shutdown);
  Resolve(library, path, "getpeername", e.getpeername);
  Resolve(library, path, "getsockname", e.getsockname);
  Resolve(library, path, "setsockopt", e.setsockopt);
  Resolve(library, path, "getsockopt", e.getsockopt);
  Resolve(library, path, "recv", e.recv);
  Resolve(library, path, "recvfrom", e.recvfrom);
  Resolve(library, path, "send", e.send);
  Resolve(library, path, "sendto", e.sendto);
  Resolve(library, path, "poll", e.poll);
  Resolve(library, path, "getaddrinfo", e.getaddrinfo);
  Resolve(library, path, "freeaddrinfo", e.freeaddrinfo);
  Resolve(library, path, "getnameinfo", e.getnameinfo);
  Resolve(library, path, "gethostname", e.gethostname);
  Resolve(library, path, "getservbyname_r", e.getservbyname_r);
  Resolve(library, path, "getservbyport_r", e.getservbyport_r);
  Resolve(library, path, "inet_addr", e.inet_addr);
  Resolve(library, path, "sendfile", e.sendfile);
  Resolve(library, path, "ioctl", e.ioctl);
}

TCwWinsock::~TCwWinsock() = default;

std::int32_t TCwWinsock::Startup(std::uint16_t versionRequested, TCwWSAData& data) {
  if (!entries_->Complete()) return winsock::WsaSysNotReady;
  if ((versionRequested & 0xFF) == 0) return winsock::WsaVerNotSupported;

  // A peer that closes while we write must give EPIPE, never end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  // One descriptor per connection: allow as many as the system lets us.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }

  data.Version = std::min<std::uint16_t>(versionRequested, 0x0101);
  data.HighVersion = 0x0101;
  data.Description = "Linux sockets (" + libraryName_ + ")";
  data.SystemStatus = "Running";
  data.MaxSockets = static_cast<std::uint16_t>(std::min<rlim_t>(limit.rlim_cur, 0xFFFF));
  data.MaxUdpDg = 65507;
  return 0;
}

std::int32_t TCwWinsock::Cleanup() {
  return 0;
}

// Blocking calls are woken by shutting their socket down (CwSocketHandle.h);
// there is nothing to cancel here.
std::int32_t TCwWinsock::CancelBlockingCall() {
  return 0;
}

std::int32_t TCwWinsock::GetLastError() const {
  return lastError;
}
void TCwWinsock::SetLastError(std::int32_t errorNumber) const {
  lastError = errorNumber;
}

TSocket TCwWinsock::Socket(std::int32_t family, std::int32_t type, std::int32_t protocol) const {
  const int systemFamily = family == winsock::AfInet6 ? AF_INET6 : family;
  int fd = entries_->socket(systemFamily, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? FailureFromErrno(InvalidSocketId) : FromFd(fd);
}

TSocket TCwWinsock::Accept(TSocket s, TCwSockAddrIn* addr, std::int32_t* addrLen) const {
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  int fd = RetryWhileInterrupted([&] {
    return entries_->accept4(Fd(s), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  });
  if (fd < 0) return FailureFromErrno(InvalidSocketId);
  if (addr != nullptr) *addr = FromSockAddr(peer);
  if (addrLen != nullptr) *addrLen = sizeof(TCwSockAddrIn);
  return FromFd(fd);
}

std::int32_t TCwWinsock::Bind(TSocket s, const TCwSockAddrIn& addr, std::int32_t addrLen) const {
  if (addrLen < static_cast<std::int32_t>(sizeof(TCwSockAddrIn)))
    return Failure(winsock::WsaEFault);
  sockaddr_in address = ToSockAddr(addr);
  if (entries_->bind(Fd(s), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
    return FailureFromErrno();
  return 0;
}

std::int32_t TCwWinsock::Connect(TSocket s, const TCwSockAddrIn& addr, std::int32_t addrLen) const {
  if (addrLen < static_cast<std::int32_t>(sizeof(TCwSockAddrIn)))
    return Failure(winsock::WsaEFault);
  sockaddr_in address = ToSockAddr(addr);
  return ZeroOrError(
      entries_->connect(Fd(s), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
}

std::int32_t TCwWinsock::ConnectText(TSocket s, std::int32_t family, const std::string& ip,
                                     std::uint16_t port) const {
  if (family == winsock::AfInet6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr) != 1)
      return Failure(winsock::WsaEFault);
    return ZeroOrError(
        entries_->connect(Fd(s), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (family != winsock::AfInet || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
    return Failure(winsock::WsaEFault);
  return ZeroOrError(
      entries_->connect(Fd(s), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
}

std::int32_t TCwWinsock::Listen(TSocket s, std::int32_t backlog) const {
  return ZeroOrError(entries_->listen(Fd(s), backlog));
}

std::int32_t TCwWinsock::CloseSocket(TSocket s) const {
  // Linux frees the descriptor even when close reports EINTR; never retry.
  if (entries_->close(Fd(s)) < 0 && errno != EINTR) return FailureFromErrno();
  return 0;
}

std::int32_t TCwWinsock::Shutdown(TSocket s, std::int32_t how) const {
  return ZeroOrError(entries_->shutdown(Fd(s), how));
}

std::int32_t TCwWinsock::IoctlSocket(TSocket s, std::int32_t command,
                                     std::uint32_t& argument) const {
  if (command != winsock::FionBio) return Failure(winsock::WsaEInval);
  int on = argument != 0 ? 1 : 0;
  return ZeroOrError(entries_->ioctl(Fd(s), FIONBIO, &on));
}

namespace {

// getpeername and getsockname share their shape: fill an IPv4 address.
template <typename NameCall>
std::int32_t QueryAddress(NameCall call, int fd, TCwSockAddrIn& addr, std::int32_t& addrLen) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (call(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return FailureFromErrno();
  addr = FromSockAddr(address);
  addrLen = sizeof(TCwSockAddrIn);
  return 0;
}

}  // namespace

std::int32_t TCwWinsock::GetPeerName(TSocket s, TCwSockAddrIn& addr, std::int32_t& addrLen) const {
  return QueryAddress(entries_->getpeername, Fd(s), addr, addrLen);
}

std::int32_t TCwWinsock::GetSockName(TSocket s, TCwSockAddrIn& addr, std::int32_t& addrLen) const {
  return QueryAddress(entries_->getsockname, Fd(s), addr, addrLen);
}

std::int32_t TCwWinsock::SetSockOpt(TSocket s, std::int32_t level, std::int32_t optName,
                                    const void* value, std::int32_t valueLen) const {
  int linuxLevel = 0;
  int linuxName = 0;
  if (!MapOption(level, optName, linuxLevel, linuxName)) return Failure(winsock::WsaENoProtoOpt);
  if (valueLen < 0 || (value == nullptr && valueLen > 0)) return Failure(winsock::WsaEFault);
  // Two options have another shape on Linux: linger holds ints, and the
  // time-outs are a timeval instead of milliseconds.
  linger lingerValue{};
  timeval timeValue{};
  const void* linuxValue = value;
  socklen_t linuxLength = static_cast<socklen_t>(valueLen);
  if (linuxLevel == SOL_SOCKET && linuxName == SO_LINGER &&
      valueLen >= static_cast<std::int32_t>(sizeof(WinsockLinger))) {
    WinsockLinger source{};
    std::memcpy(&source, value, sizeof(source));
    lingerValue.l_onoff = source.onOff;
    lingerValue.l_linger = source.seconds;
    linuxValue = &lingerValue;
    linuxLength = sizeof(lingerValue);
  } else if (linuxLevel == SOL_SOCKET && (linuxName == SO_RCVTIMEO || linuxName == SO_SNDTIMEO) &&
             valueLen >= static_cast<std::int32_t>(sizeof(std::uint32_t))) {
    std::uint32_t ms = 0;
    std::memcpy(&ms, value, sizeof(ms));
    timeValue.tv_sec = ms / 1000;
    timeValue.tv_usec = (ms % 1000) * 1000;
    linuxValue = &timeValue;
    linuxLength = sizeof(timeValue);
  }
  if (entries_->setsockopt(Fd(s), linuxLevel, linuxName, linuxValue, linuxLength) < 0)
    return FailureFromErrno();
  return 0;
}

std::int32_t TCwWinsock::GetSockOpt(TSocket s, std::int32_t level, std::int32_t optName,
                                    void* value, std::int32_t& valueLen) const {
  int linuxLevel = 0;
  int linuxName = 0;
  if (!MapOption(level, optName, linuxLevel, linuxName)) return Failure(winsock::WsaENoProtoOpt);
  if (valueLen < 0 || value == nullptr) return Failure(winsock::WsaEFault);
  const bool isSocketLevel = linuxLevel == SOL_SOCKET;
  if (isSocketLevel && linuxName == SO_LINGER) {
    linger lingerValue{};
    socklen_t length = sizeof(lingerValue);
    if (valueLen < static_cast<std::int32_t>(sizeof(WinsockLinger)))
      return Failure(winsock::WsaEFault);
    if (entries_->getsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &lingerValue, &length) < 0)
      return FailureFromErrno();
    WinsockLinger result{static_cast<std::uint16_t>(lingerValue.l_onoff),
                         static_cast<std::uint16_t>(lingerValue.l_linger)};
    std::memcpy(value, &result, sizeof(result));
    valueLen = sizeof(result);
    return 0;
  }
  if (isSocketLevel && (linuxName == SO_RCVTIMEO || linuxName == SO_SNDTIMEO)) {
    timeval timeValue{};
    socklen_t length = sizeof(timeValue);
    if (valueLen < static_cast<std::int32_t>(sizeof(std::uint32_t)))
      return Failure(winsock::WsaEFault);
    if (entries_->getsockopt(Fd(s), SOL_SOCKET, linuxName, &timeValue, &length) < 0)
      return FailureFromErrno();
    auto ms = static_cast<std::uint32_t>(timeValue.tv_sec * 1000 + timeValue.tv_usec / 1000);
    std::memcpy(value, &ms, sizeof(ms));
    valueLen = sizeof(ms);
    return 0;
  }
  socklen_t length = static_cast<socklen_t>(valueLen);
  if (entries_->getsockopt(Fd(s), linuxLevel, linuxName, value, &length) < 0)
    return FailureFromErrno();
  valueLen = static_cast<std::int32_t>(length);
  // A pending error is reported as a Winsock number like every other error.
  if (isSocketLevel && linuxName == SO_ERROR && length == sizeof(int)) {
    int linuxError = 0;
    std::memcpy(&linuxError, value, sizeof(int));
    int mapped = WinsockErrorFromErrno(linuxError);
    std::memcpy(value, &mapped, sizeof(int));
  }
  return 0;
}

static_assert(winsock::MsgDontWait == MSG_DONTWAIT);

std::int32_t TCwWinsock::Recv(TSocket s, void* buffer, std::int32_t length,
                              std::int32_t flags) const {
  if (length < 0) return Failure(winsock::WsaEInval);
  ssize_t n = RetryWhileInterrupted(
      [&] { return entries_->recv(Fd(s), buffer, static_cast<size_t>(length), flags); });
  if (n < 0) return FailureFromErrno();
  return static_cast<std::int32_t>(n);
}

std::int32_t TCwWinsock::RecvFrom(TSocket s, void* buffer, std::int32_t length, std::int32_t flags,
                                  TCwSockAddrIn* from, std::int32_t* fromLen) const {
  if (length < 0) return Failure(winsock::WsaEInval);
  sockaddr_in address{};
  socklen_t addressLength = sizeof(address);
  ssize_t n = RetryWhileInterrupted([&] {
    return entries_->recvfrom(Fd(s), buffer, static_cast<size_t>(length), flags,
                              reinterpret_cast<sockaddr*>(&address), &addressLength);
  });
  if (n < 0) return FailureFromErrno();
  if (from != nullptr) *from = FromSockAddr(address);
  if (fromLen != nullptr) *fromLen = sizeof(TCwSockAddrIn);
  return static_cast<std::int32_t>(n);
}

std::int32_t TCwWinsock::Send(TSocket s, const void* buffer, std::int32_t length,
                              std::int32_t flags) const {
  if (length < 0) return Failure(winsock::WsaEInval);
  ssize_t n = RetryWhileInterrupted([&] {
    return entries_->send(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  });
  if (n < 0) return FailureFromErrno();
  return static_cast<std::int32_t>(n);
}

std::int32_t TCwWinsock::SendTo(TSocket s, const void* buffer, std::int32_t length,
                                std::int32_t flags, const TCwSockAddrIn& to,
                                std::int32_t toLen) const {
  if (length < 0) return Failure(winsock::WsaEInval);
  if (toLen < static_cast<std::int32_t>(sizeof(TCwSockAddrIn))) return Failure(winsock::WsaEFault);
  sockaddr_in address = ToSockAddr(to);
  ssize_t n = RetryWhileInterrupted([&] {
    return entries_->sendto(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&address), sizeof(address));
  });
  if (n < 0) return FailureFromErrno();
  return static_cast<std::int32_t>(n);
}

std::int32_t TCwWinsock::Select(TCwSocketSet* readSet, TCwSocketSet* writeSet,
                                TCwSocketSet* errorSet, const TCwTimeVal* timeout) const {
  TCwSocketSet* sets[3] = {readSet, writeSet, errorSet};
  constexpr short kAsked[3] = {POLLIN, POLLOUT, POLLPRI};
  // A closed or reset peer counts as readable and writable, as with select;
  // a failed connect shows in the error set.
  constexpr short kReady[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR,
                               POLLPRI | POLLERR};

  std::vector<pollfd> fds;
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) continue;
    if (sets[k]->Count > SocketSetSize) return Failure(winsock::WsaEInval);
    for (std::uint32_t i = 0; i < sets[k]->Count; ++i) {
      fds.push_back(pollfd{Fd(sets[k]->Sockets[i]), kAsked[k], 0});
    }
  }
  // Waiting on no socket at all is an error, not a sleep.
  if (fds.empty()) return Failure(winsock::WsaEInval);

  int timeoutMs = -1;
  if (timeout != nullptr) {
    if (timeout->Seconds < 0 || timeout->Microseconds < 0) return Failure(winsock::WsaEInval);
    // Round up so that a wait never ends before the time asked for.
    long long ms = static_cast<long long>(timeout->Seconds) * 1000 +
                   (static_cast<long long>(timeout->Microseconds) + 999) / 1000;
    timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // An interrupted wait goes on for the time that is left, not all of it again.
  const int result = RetryWhileInterrupted([&] {
    int waitMs = timeoutMs;
    if (timeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    return entries_->poll(fds.data(), fds.size(), waitMs);
  });
  if (result < 0) return FailureFromErrno();
  for (const pollfd& fd : fds) {
    if (fd.revents & POLLNVAL) return Failure(winsock::WsaENotSock);
  }

  std::int32_t ready = 0;
  std::size_t index = 0;
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) continue;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < sets[k]->Count; ++i, ++index) {
      if (fds[index].revents & kReady[k]) sets[k]->Sockets[kept++] = sets[k]->Sockets[i];
    }
    sets[k]->Count = kept;
    ready += static_cast<std::int32_t>(kept);
  }
  return ready;
}

bool TCwWinsock::GetHostByName(const std::string& name,
                               std::vector<std::array<std::uint8_t, 4>>& addrs) const {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* answer = nullptr;
  int rc = entries_->getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) return Failure(LookupError(rc), false);
  const std::unique_ptr<addrinfo, decltype(entries_->freeaddrinfo)> owned(answer,
                                                                          entries_->freeaddrinfo);
  addrs.clear();
  for (addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ai_addr, sizeof(address));
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &address.sin_addr, 4);
    addrs.push_back(bytes);
  }
  if (addrs.empty()) return Failure(winsock::WsaNoData, false);
  return true;
}

bool TCwWinsock::GetHostAddresses(const std::string& name, std::vector<std::string>& texts) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  int rc = entries_->getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) return Failure(LookupError(rc), false);
  const std::unique_ptr<addrinfo, decltype(entries_->freeaddrinfo)> owned(answer,
                                                                          entries_->freeaddrinfo);
  texts.clear();
  for (addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (entry->ai_family == AF_INET)
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    else if (entry->ai_family == AF_INET6)
      bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (bytes == nullptr || ::inet_ntop(entry->ai_family, bytes, text, sizeof text) == nullptr)
      continue;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.emplace_back(text);
  }
  if (texts.empty()) return Failure(winsock::WsaNoData, false);
  return true;
}

bool TCwWinsock::GetHostByAddr(const std::array<std::uint8_t, 4>& addr, std::string& name) const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr, addr.data(), 4);
  char host[NI_MAXHOST] = {};
  int rc = entries_->getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof(address), host,
                                 sizeof(host), nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return Failure(LookupError(rc), false);
  name = host;
  return true;
}

std::int32_t TCwWinsock::GetHostName(char* buffer, std::int32_t length) const {
  if (buffer == nullptr || length <= 0) return Failure(winsock::WsaEFault);
  if (entries_->gethostname(buffer, static_cast<size_t>(length)) < 0) return FailureFromErrno();
  return 0;
}

bool TCwWinsock::GetServByName(const std::string& name, std::uint16_t& port) const {
  std::vector<char> buffer(4096);
  servent entry{};
  servent* result = nullptr;
  int rc;
  while ((rc = entries_->getservbyname_r(name.c_str(), nullptr, &entry, buffer.data(),
                                         buffer.size(), &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || result == nullptr) return false;
  port = ntohs(static_cast<std::uint16_t>(result->s_port));
  return true;
}

bool TCwWinsock::GetServByPort(std::uint16_t port, std::vector<std::string>& names) const {
  std::vector<char> buffer(4096);
  servent entry{};
  servent* result = nullptr;
  int rc;
  while ((rc = entries_->getservbyport_r(htons(port), nullptr, &entry, buffer.data(), buffer.size(),
                                         &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  names.clear();
  if (rc != 0 || result == nullptr) return false;
  names.emplace_back(result->s_name);
  for (char** alias = result->s_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    names.emplace_back(*alias);
  }
  return true;
}

std::uint32_t TCwWinsock::InetAddr(const std::string& text) const {
  return entries_->inet_addr(text.c_str());
}

std::uint16_t TCwWinsock::Htons(std::uint16_t value) const {
  return htons(value);
}
std::uint16_t TCwWinsock::Ntohs(std::uint16_t value) const {
  return ntohs(value);
}
std::uint32_t TCwWinsock::Htonl(std::uint32_t value) const {
  return htonl(value);
}
std::uint32_t TCwWinsock::Ntohl(std::uint32_t value) const {
  return ntohl(value);
}

bool TCwWinsock::TransmitFile(TSocket s, const std::string& fileName, std::int64_t& sent) const {
  sent = 0;
  const TCwFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return FailureFromErrno(false);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return FailureFromErrno(false);
  off_t offset = 0;
  while (offset < info.st_size) {
    ssize_t n = RetryWhileInterrupted([&] {
      return entries_->sendfile(Fd(s), file.Get(), &offset,
                                static_cast<size_t>(info.st_size - offset));
    });
    if (n < 0) return FailureFromErrno(false);
    if (n == 0) break;  // the file shrank under us: it was sent as far as it goes
  }
  sent = offset;
  return true;
}

std::int64_t TCwWinsock::SendFile(TSocket s, int fileDescriptor, std::int64_t offset,
                                  std::int64_t count) const {
  if (offset < 0 || count < 0) return Failure(winsock::WsaEInval);
  off_t position = static_cast<off_t>(offset);
  // One call moves at most about 2 GiB on Linux; the caller loops.
  const auto step = static_cast<size_t>(std::min<std::int64_t>(count, 0x7FFFF000));
  ssize_t n = RetryWhileInterrupted(
      [&] { return entries_->sendfile(Fd(s), fileDescriptor, &position, step); });
  if (n < 0) return FailureFromErrno();
  return static_cast<std::int64_t>(n);
}

}  // namespace cw
