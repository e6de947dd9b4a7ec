#include "socket/CwSocketHandle.h"

#include <algorithm>
#include <atomic>

#include "support/CwException.h"

namespace cw {

namespace detail {

// One open socket. The last reference closes it (see CwSocketHandle.h).
struct TCwSocketCell {
  TCwSocketCell(std::shared_ptr<TCwStack> owner, TSocket s) : stack(std::move(owner)), socket(s) {}
  ~TCwSocketCell() {
    if (!closeOnRelease.load()) return;
    // Whoever drops the last reference may be about to read the last error
    // of the call it just made; closing must not change it.
    const TCwLastErrorKeeper keep(*stack);
    stack->DisposeSocket(socket);
  }
  TCwSocketCell(const TCwSocketCell&) = delete;
  TCwSocketCell& operator=(const TCwSocketCell&) = delete;

  const std::shared_ptr<TCwStack> stack;
  const TSocket socket;
  std::atomic<bool> closeOnRelease{true};
};

}  // namespace detail

namespace {

std::mutex pacerLock;
std::shared_ptr<TCwWaitPacer> pacer;

std::shared_ptr<TCwWaitPacer> CurrentPacer() {
  std::scoped_lock guard(pacerLock);
  return pacer;
}

// A call through a handle that holds no socket: it fails as a call on a
// socket that was shut down does.
std::int32_t ClosedResult() {
  if (auto stack = SocketStack()) stack->SetLastSocketError(winsock::WsaEShutdown);
  return winsock::SocketError;
}

[[noreturn]] void FailClosed() {
  RequireSocketStack()->FailWithSocketError(winsock::WsaEShutdown);
}

}  // namespace

void SetWaitPacer(std::shared_ptr<TCwWaitPacer> newPacer) {
  std::scoped_lock guard(pacerLock);
  pacer = std::move(newPacer);
}

bool WaitsArePaced() {
  std::scoped_lock guard(pacerLock);
  return pacer != nullptr;
}

TSocket TCwSocketPin::Socket() const {
  return cell_ ? cell_->socket : InvalidSocketId;
}

struct TCwSocketHandle::Use {
  std::shared_ptr<detail::TCwSocketCell> cell;
  explicit operator bool() const { return cell != nullptr; }
  TCwStack& Stack() const { return *cell->stack; }
  TSocket Socket() const { return cell->socket; }
};

TCwSocketHandle::TCwSocketHandle(TCwSocketHandles* collection) : collection_(collection) {
  ClearBinding(true);
  if (collection_ != nullptr) port_ = collection_->DefaultPort();
}

TCwSocketHandle::~TCwSocketHandle() {
  TCwSocketHandle::ReleaseSocket(true);
}

TCwSocketHandle::Use TCwSocketHandle::BeginUse() const {
  std::scoped_lock guard(lock_);
  return Use{cell_};
}

void TCwSocketHandle::Assign(const TCwSocketHandle& source) {
  if (&source == this) return;
  std::string ip;
  std::string remoteIP;
  std::int32_t port = 0;
  std::int32_t remotePort = 0;
  {
    std::scoped_lock guard(source.lock_);
    ip = source.ip_;
    port = source.port_;
    remoteIP = source.remoteIP_;
    remotePort = source.remotePort_;
  }
  std::scoped_lock guard(lock_);
  ip_ = std::move(ip);
  port_ = port;
  remoteIP_ = std::move(remoteIP);
  remotePort_ = remotePort;
}

TSocket TCwSocketHandle::SocketId() const {
  std::scoped_lock guard(lock_);
  return cell_ ? cell_->socket : InvalidSocketId;
}

bool TCwSocketHandle::IsAllocated() const {
  return allocated_.load(std::memory_order_acquire);
}

std::string TCwSocketHandle::IP() const {
  std::scoped_lock guard(lock_);
  return ip_;
}

void TCwSocketHandle::SetIP(const std::string& ip) {
  std::scoped_lock guard(lock_);
  ip_ = ip;
}

std::int32_t TCwSocketHandle::Port() const {
  std::scoped_lock guard(lock_);
  return port_;
}

void TCwSocketHandle::SetPort(std::int32_t port) {
  std::scoped_lock guard(lock_);
  port_ = port;
}

std::string TCwSocketHandle::RemoteIP() const {
  std::scoped_lock guard(lock_);
  return remoteIP_;
}

void TCwSocketHandle::SetRemoteIP(const std::string& ip) {
  std::scoped_lock guard(lock_);
  remoteIP_ = ip;
}

std::int32_t TCwSocketHandle::RemotePort() const {
  std::scoped_lock guard(lock_);
  return remotePort_;
}

void TCwSocketHandle::SetRemotePort(std::int32_t port) {
  std::scoped_lock guard(lock_);
  remotePort_ = port;
}

void TCwSocketHandle::OpenSocket(std::int32_t socketType, std::int32_t protocol,
                                 std::int32_t family) {
  ReleaseSocket(true);
  std::shared_ptr<TCwStack> stack = RequireSocketStack();
  TSocket s = stack->NewSocketOrFail(socketType, protocol, family);
  auto cell = std::make_shared<detail::TCwSocketCell>(std::move(stack), s);
  std::scoped_lock guard(lock_);
  cell_ = std::move(cell);
  allocated_.store(true, std::memory_order_release);
}

void TCwSocketHandle::SetOption(std::int32_t level, std::int32_t optName, const void* value,
                                std::int32_t valueLen) {
  Use use = BeginUse();
  if (!use) FailClosed();
  use.Stack().CheckResult(
      use.Stack().SetSocketOption(use.Socket(), level, optName, value, valueLen));
}

void TCwSocketHandle::BindToAddress() {
  Use use = BeginUse();
  if (!use) FailClosed();
  std::string ip;
  std::int32_t port = 0;
  {
    std::scoped_lock guard(lock_);
    ip = ip_;
    port = port_;
  }
  // The address's port field holds 16 bits; a larger number binds its low
  // 16 bits.
  std::int32_t result =
      use.Stack().BindAddress(use.Socket(), winsock::AfInet, ip, static_cast<std::uint16_t>(port));
  if (use.Stack().CheckResultIgnoring(result, {winsock::WsaEAddrInUse})) {
    throw ECwCouldNotBindSocket();
  }
  RefreshLocal();
}

void TCwSocketHandle::StartListening(std::int32_t backlog) {
  Use use = BeginUse();
  if (!use) FailClosed();
  use.Stack().CheckResult(use.Stack().ListenSocket(use.Socket(), backlog));
}

void TCwSocketHandle::SetNonBlocking(bool nonBlocking) {
  Use use = BeginUse();
  if (!use) FailClosed();
  use.Stack().CheckResult(use.Stack().SetSocketNonBlocking(use.Socket(), nonBlocking));
}

void TCwSocketHandle::TakeConnection(TSocket listening) {
  TakeAccepted(listening, {}, 0, true);
}

void TCwSocketHandle::TakeConnection(const TCwSocketHandle& listening) {
  TCwSocketPin pin = listening.Pin();
  if (!pin) FailClosed();
  auto [ip, port] = listening.Address();
  TakeAccepted(pin.Socket(), std::move(ip), port, true);
}

bool TCwSocketHandle::TryTakeConnection(const TCwSocketHandle& listening) {
  TCwSocketPin pin = listening.Pin();
  if (!pin) FailClosed();
  auto [ip, port] = listening.Address();
  return TakeAccepted(pin.Socket(), std::move(ip), port, false);
}

bool TCwSocketHandle::TryTakeConnection(const TCwSocketPin& listening, const std::string& localIP,
                                        std::int32_t localPort) {
  if (!listening) FailClosed();
  return TakeAccepted(listening.Socket(), localIP, localPort, false);
}

std::pair<std::string, std::int32_t> TCwSocketHandle::Address() const {
  std::scoped_lock guard(lock_);
  return {ip_, port_};
}

std::pair<std::string, std::int32_t> TCwSocketHandle::RemoteAddress() const {
  std::scoped_lock guard(lock_);
  return {remoteIP_, remotePort_};
}

bool TCwSocketHandle::TakeAccepted(TSocket listening, std::string localIP, std::int32_t localPort,
                                   bool noneIsFailure) {
  std::shared_ptr<TCwStack> stack = RequireSocketStack();
  std::string peerIP;
  std::int32_t peerPort = 0;
  TSocket s = stack->AcceptSocket(listening, peerIP, peerPort);
  if (s == InvalidSocketId && !noneIsFailure && stack->LastSocketError() == winsock::WsaEWouldBlock)
    return false;
  stack->CheckResult(static_cast<std::int32_t>(s));
  auto cell = std::make_shared<detail::TCwSocketCell>(std::move(stack), s);
  // The accept already told the peer's address. The local one is the
  // listening socket's unless that listens on every address.
  const bool knowsLocal = !localIP.empty() && localIP != "0.0.0.0";
  {
    std::scoped_lock guard(lock_);
    cell_ = std::move(cell);
    allocated_.store(true, std::memory_order_release);
    remoteIP_ = std::move(peerIP);
    remotePort_ = peerPort;
    if (knowsLocal) {
      ip_ = std::move(localIP);
      port_ = localPort;
    }
  }
  if (!knowsLocal) RefreshLocal();
  return true;
}

std::int32_t TCwSocketHandle::ConnectToPeer(std::int32_t family) {
  Use use = BeginUse();
  if (!use) return ClosedResult();
  std::string ip = RemoteIP();
  std::int32_t result =
      use.Stack().ConnectSocket(use.Socket(), family, ip, static_cast<std::uint16_t>(RemotePort()));
  if (result != winsock::SocketError) {
    RefreshLocal();
    RefreshRemote();
  }
  return result;
}

bool TCwSocketHandle::WaitWritable(std::int32_t timeoutMs) {
  Use use = BeginUse();
  if (!use) throw ECwConnClosedGracefully();
  TCwSocketList writeList{use.Socket()};
  return use.Stack().SelectSockets(nullptr, &writeList, nullptr, timeoutMs) == 1;
}

bool TCwSocketHandle::WaitReadable(std::int32_t timeoutMs) {
  Use use = BeginUse();
  if (!use) throw ECwConnClosedGracefully();

  auto waitOnce = [&use](std::int32_t ms) {
    TCwSocketList readList{use.Socket()};
    return use.Stack().SelectSockets(&readList, nullptr, nullptr, ms);
  };

  std::shared_ptr<TCwWaitPacer> currentPacer = CurrentPacer();
  std::int32_t slice = currentPacer ? currentPacer->WaitSliceMs() : 0;
  if (slice <= 0) return waitOnce(timeoutMs) == 1;

  // 1: readable; 0: not yet; -1: the wait failed, which ends it.
  auto waitSlice = [&](std::int32_t ms) {
    std::int32_t result = waitOnce(ms);
    currentPacer->AfterWaitSlice(result != 1);
    return result;
  };
  if (timeoutMs == InfiniteTimeout) {
    for (;;) {
      std::int32_t result = waitSlice(slice);
      if (result != 0) return result == 1;
    }
  }
  if (timeoutMs > slice) {
    for (std::int32_t excess = timeoutMs - slice; excess > 0;) {
      std::int32_t ms = std::min(excess, slice);
      std::int32_t result = waitSlice(ms);
      if (result != 0) return result == 1;
      excess -= ms;
    }
    return waitSlice(slice) == 1;
  }
  return waitSlice(timeoutMs) == 1;
}

std::int32_t TCwSocketHandle::ReceiveBytes(void* buffer, std::int32_t length, std::int32_t flags) {
  Use use = BeginUse();
  if (!use) return ClosedResult();
  return use.Stack().ReceiveOnSocket(use.Socket(), buffer, length, flags);
}

std::int32_t TCwSocketHandle::SendBytes(const void* buffer, std::int32_t length,
                                        std::int32_t flags) {
  Use use = BeginUse();
  if (!use) return ClosedResult();
  return use.Stack().SendOnSocket(use.Socket(), buffer, length, flags);
}

std::int64_t TCwSocketHandle::SendFileBytes(int fileDescriptor, std::int64_t offset,
                                            std::int64_t count) {
  Use use = BeginUse();
  if (!use) return ClosedResult();
  return use.Stack().TransmitFileRange(use.Socket(), fileDescriptor, offset, count);
}

std::int32_t TCwSocketHandle::ReceiveDatagram(void* buffer, std::int32_t length, std::int32_t flags,
                                              std::string& peerIP, std::int32_t& peerPort) {
  Use use = BeginUse();
  if (!use) return ClosedResult();
  return use.Stack().ReceiveFromOnSocket(use.Socket(), buffer, length, flags, peerIP, peerPort);
}

void TCwSocketHandle::ReleaseSocket(bool resetLocal) {
  std::shared_ptr<detail::TCwSocketCell> cell;
  {
    std::scoped_lock guard(lock_);
    if (!cell_) return;
    cell = std::move(cell_);
    allocated_.store(false, std::memory_order_release);
    ClearBindingLocked(resetLocal);
  }
  // Nobody else holds the socket, and nobody can take it any more: closing
  // it, as the cell does when it goes, is all that is left to do.
  if (cell.use_count() == 1) return;
  // Both directions, so that a thread blocked in a wait, a receive or an
  // accept on this socket returns now; its reference then closes the socket.
  TCwStack& stack = *cell->stack;
  const TCwLastErrorKeeper keep(stack);
  stack.ShutdownSocket(cell->socket, winsock::SdBoth);
}

void TCwSocketHandle::ClearBinding(bool resetLocal) {
  std::scoped_lock guard(lock_);
  if (cell_) {
    cell_->closeOnRelease.store(false);
    cell_.reset();
    allocated_.store(false, std::memory_order_release);
  }
  ClearBindingLocked(resetLocal);
}

void TCwSocketHandle::ClearBindingLocked(bool resetLocal) {
  if (resetLocal) {
    ip_.clear();
    port_ = 0;
  }
  remoteIP_.clear();
  remotePort_ = 0;
}

void TCwSocketHandle::RefreshLocal() {
  Use use = BeginUse();
  if (!use) FailClosed();
  std::int32_t family = 0;
  std::string ip;
  std::int32_t port = 0;
  use.Stack().LocalAddressOf(use.Socket(), family, ip, port);
  std::scoped_lock guard(lock_);
  ip_ = std::move(ip);
  port_ = port;
}

void TCwSocketHandle::RefreshRemote() {
  Use use = BeginUse();
  if (!use) FailClosed();
  std::int32_t family = 0;
  std::string ip;
  std::int32_t port = 0;
  use.Stack().PeerAddressOf(use.Socket(), family, ip, port);
  std::scoped_lock guard(lock_);
  remoteIP_ = std::move(ip);
  remotePort_ = port;
}

TCwSocketPin TCwSocketHandle::Pin() const {
  std::scoped_lock guard(lock_);
  return TCwSocketPin(cell_);
}

TCwSocketHandle& TCwSocketHandles::AddBinding() {
  items_.push_back(std::make_unique<TCwSocketHandle>(this));
  items_.back()->SetPort(defaultPort_);
  return *items_.back();
}

TCwSocketHandle& TCwSocketHandles::BindingAt(std::size_t index) const {
  return *items_.at(index);
}

void TCwSocketHandles::Assign(const TCwSocketHandles& source) {
  if (&source == this) return;
  items_.clear();
  for (const auto& binding : source.items_) AddBinding().Assign(*binding);
}

}  // namespace cw
