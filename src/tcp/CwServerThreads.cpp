#include <algorithm>
#include <cerrno>
#include <exception>

#include "support/CwException.h"
#include "support/CwGlobal.h"
#include "tcp/CwTCPServer.h"

namespace cw {

namespace detail {

TCwServerCore::Call::~Call() {
  if (core_ == nullptr) return;
  {
    std::scoped_lock guard(core_->gateLock_);
    --core_->callsInProgress_;
  }
  core_->gateIdle_.notify_all();
}

TCwServerCore::Call TCwServerCore::EnterServer() {
  std::scoped_lock guard(gateLock_);
  if (server_ == nullptr) return {};
  ++callsInProgress_;
  return Call(this, server_);
}

void TCwServerCore::CloseServer() {
  std::unique_lock guard(gateLock_);
  server_ = nullptr;
  gateIdle_.wait(guard, [&] { return callsInProgress_ == 0; });
}

namespace {

void DropConnectionOf(TCwPeerThread& peer) {
  if (TCwTCPServerConnection* connection = peer.PeerConnection()) connection->DropConnection();
}

}  // namespace

void TCwServerCore::AddPeer(std::shared_ptr<TCwPeerThread> peer) {
  std::scoped_lock guard(peersLock_);
  peers_.push_back(std::move(peer));
  if (stopping_) DropConnectionOf(*peers_.back());
}

void TCwServerCore::RemovePeer(const TCwPeerThread& peer,
                               std::unique_ptr<TCwTCPServerConnection>& connection) {
  std::shared_ptr<TCwPeerThread> removed;
  std::unique_ptr<TCwTCPServerConnection> released;
  {
    std::scoped_lock guard(peersLock_);
    released = std::move(connection);
    auto found = std::find_if(peers_.begin(), peers_.end(),
                              [&](const auto& live) { return live.get() == &peer; });
    if (found == peers_.end()) return;
    removed = std::move(*found);
    // Order does not matter to anyone: filling the hole from the back keeps
    // a crowd's departures from moving the whole list each time.
    *found = std::move(peers_.back());
    peers_.pop_back();
    ++departing_;
  }
  // Closing the socket takes calls into the system: not under the lock.
  released.reset();
  bool last;
  {
    std::scoped_lock guard(peersLock_);
    last = --departing_ == 0 && peers_.empty();
  }
  if (last) peersGone_.notify_all();
}

std::size_t TCwServerCore::PeerCount() const {
  std::scoped_lock guard(peersLock_);
  return peers_.size();
}

void TCwServerCore::StopPeers() {
  std::scoped_lock guard(peersLock_);
  stopping_ = true;
  for (const auto& peer : peers_) DropConnectionOf(*peer);
}

void TCwServerCore::AllowPeers() {
  std::scoped_lock guard(peersLock_);
  stopping_ = false;
}

bool TCwServerCore::WaitForNoPeers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(peersLock_);
  return peersGone_.wait_until(guard, deadline, [&] { return peers_.empty() && departing_ == 0; });
}

}  // namespace detail

// ---- Peer thread ----

TCwPeerThread::~TCwPeerThread() = default;

void TCwPeerThread::Prepare(std::unique_ptr<TCwTCPServerConnection> connection,
                            std::shared_ptr<detail::TCwServerCore> core,
                            std::shared_ptr<TCwThreadMgr> mgr,
                            std::shared_ptr<TCwServerIntercept> intercept) {
  peerConnection_ = std::move(connection);
  accepted_ = false;
  core_ = std::move(core);
  threadMgr_ = std::move(mgr);
  serverIntercept_ = std::move(intercept);
}

void TCwPeerThread::BeforeRunning() {
  if (serverIntercept_) {
    // A failure here raises on: the after-hook then releases the connection,
    // which closes the client's socket, and no event fires for it.
    peerConnection_->SetIntercept(
        serverIntercept_->AcceptConnection(peerConnection_->SocketBinding()));
    peerConnection_->SetInterceptEnabled(true);
  }
  accepted_ = true;
  detail::TCwServerCore::Call server = core_->EnterServer();
  if (!server) {
    StopRunning();
    return;
  }
  server->NotifyConnect(*this);
}

void TCwPeerThread::RunStep() {
  {
    detail::TCwServerCore::Call server = core_->EnterServer();
    if (!server) {
      StopRunning();
      return;
    }
    try {
      if (!server->ServeConnection(*this)) throw ECwNoExecuteSpecified();
    } catch (const ECwSocketError& e) {
      // A client that aborts or resets is an ordinary end, not an error.
      if (e.ErrorNumber() == 10053 || e.ErrorNumber() == 10054) peerConnection_->CloseConnection();
    } catch (const ECwClosedSocket&) {
    }
  }
  if (!peerConnection_->IsConnected()) StopRunning();
}

void TCwPeerThread::AfterRunning() {
  std::exception_ptr failure;
  if (accepted_) {
    try {
      if (detail::TCwServerCore::Call server = core_->EnterServer())
        server->NotifyDisconnect(*this);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The rest must happen whatever OnDisconnect did: it is what lets the
  // server's stop see this thread leave and releases the client's socket.
  // The manager is the one that made this thread, not whatever the server
  // uses by now.
  try {
    threadMgr_->ReturnThread(*this);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // The connection leaves with the list entry: the server's stop reaches
  // connections only through the list, under its lock, and waits until the
  // last one is released.
  threadMgr_.reset();
  serverIntercept_.reset();
  core_->RemovePeer(*this, peerConnection_);
  core_.reset();
  accepted_ = false;
  if (failure) std::rethrow_exception(failure);
}

// ---- Listener thread ----

TCwListenerThread::TCwListenerThread(TCwTCPServer& server,
                                     std::shared_ptr<detail::TCwServerCore> core,
                                     std::shared_ptr<TCwThreadMgr> mgr,
                                     std::shared_ptr<TCwServerIntercept> intercept,
                                     std::int32_t acceptWaitMs)
    : server_(server),
      core_(std::move(core)),
      threadMgr_(std::move(mgr)),
      intercept_(std::move(intercept)),
      acceptWaitMs_(acceptWaitMs) {}

void TCwListenerThread::RunStep() {
  TCwSocketHandles& bindings = server_.Bindings();
  // The pins keep the listening sockets' numbers from being closed and
  // reused while the wait and the accepts use them.
  std::vector<TCwSocketPin> pins;
  readySockets_.clear();
  for (std::size_t i = 0; i < bindings.Count(); ++i) {
    pins.push_back(bindings.BindingAt(i).Pin());
    if (pins.back()) readySockets_.push_back(pins.back().Socket());
  }
  const std::int32_t ready =
      RequireSocketStack()->SelectSockets(&readySockets_, nullptr, nullptr, acceptWaitMs_);
  if (ready <= 0 || Terminated()) return;
  for (const TSocket socket : readySockets_) {
    for (std::size_t i = 0; i < bindings.Count(); ++i) {
      if (pins[i] && pins[i].Socket() == socket) {
        // The listening sockets do not block: take every connection that
        // is waiting, so that a burst never waits in the queue for another
        // pass (a full queue drops a client's SYN, which costs it seconds).
        while (AcceptFrom(bindings.BindingAt(i)) && !Terminated()) {
        }
        break;
      }
    }
    if (Terminated()) return;
  }
}

bool TCwListenerThread::AcceptFrom(const TCwSocketHandle& binding) {
  std::unique_ptr<TCwTCPServerConnection> connection;
  try {
    // A connection made for a wake that found nothing waits for the next.
    connection = spare_ ? std::move(spare_) : std::make_unique<TCwTCPServerConnection>(&server_);
    if (!connection->SocketBinding().TryTakeConnection(binding)) {
      spare_ = std::move(connection);
      return false;  // nothing left to take
    }
  } catch (const ECwSocketError& e) {
    if (Terminated()) return false;
    const std::int32_t number = e.ErrorNumber();
    // The client gave up before the accept (aborted, or reset so that its
    // address can no longer be read: 10057), or the call was interrupted:
    // nothing was lost. Anything else (no descriptors, no buffers, no
    // memory) may pass, so the listener pauses and goes on instead of ending
    // while the server still reports itself active.
    if (number == winsock::WsaEConnAborted || number == winsock::WsaENotConn ||
        number == winsock::WsaEIntr)
      return true;
    PauseAfter(e);
    return false;
  } catch (const std::exception& e) {
    if (Terminated()) return false;
    PauseAfter(e);
    return false;
  }

  std::shared_ptr<TCwPeerThread> peer;
  try {
    std::shared_ptr<TCwThread> thread = threadMgr_->AcquireThread();
    peer = std::dynamic_pointer_cast<TCwPeerThread>(thread);
    if (!peer) {
      threadMgr_->ReturnThread(*thread);
      throw ECwThreadClassNotSpecified();
    }
  } catch (const std::exception& e) {
    connection.reset();  // closes the client's socket
    PauseAfter(e);
    return false;
  }
  peer->Prepare(std::move(connection), core_, threadMgr_, intercept_);
  core_->AddPeer(peer);
  peer->StartRunning();
  return true;
}

void TCwListenerThread::PauseAfter(const std::exception& failure) {
  // Reported as status text so that an operator (or a test) can see it.
  server_.ReportStatus(TCwStatus::StatusTextOnly, {failure.what()});
  SleepMs(FailurePauseMs);
}

void TCwListenerThread::AfterRunning() {
  // Here, not with the listener object, which its own thread may be the last
  // to let go of after the stop has returned.
  spare_.reset();
  TCwSocketHandles& bindings = server_.Bindings();
  for (std::size_t i = bindings.Count(); i > 0; --i) bindings.BindingAt(i - 1).ReleaseSocket(true);
}

}  // namespace cw
