#pragma once

// The TCP server: one listener thread waits on every binding and accepts;
// each accepted connection is served on a peer thread of its own until it
// is closed.
//
// Lifetimes. What a peer thread needs after its server may be gone (the
// live-peer list, the thread manager that made it, the server intercept, the
// socket stack through its connection) is shared with it, so a peer that
// outlives StopAllPeers or the server finds all of that still there. The
// server object itself is reached only through a gate (detail::TCwServerCore):
// a peer calls the server (events, ServeConnection) only while the gate is
// open, and destruction closes the gate, waiting for calls in progress, so a
// late peer skips the calls instead of using a destroyed server.
//
// A derived server that replaces ApplyActive must call ShutDown() first in
// its own destructor: virtual calls from the base destructor would not reach
// its replacement any more.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "socket/CwSocketHandle.h"
#include "tcp/CwComponent.h"
#include "tcp/CwIntercept.h"
#include "tcp/CwTCPConnection.h"
#include "tcp/CwThread.h"
#include "tcp/CwThreadMgr.h"

namespace cw {

class TCwTCPServer;
class TCwPeerThread;

using TCwServerThreadEvent = std::function<void(TCwPeerThread& AThread)>;

// The server side of one accepted connection.
class TCwTCPServerConnection : public TCwTCPConnection {
 public:
  explicit TCwTCPServerConnection(TCwTCPServer* server) : server_(server) {}
  // The server the connection was made for; valid inside the server's
  // events and ServeConnection.
  TCwTCPServer* Server() const noexcept { return server_; }

 private:
  TCwTCPServer* server_;
};

namespace detail {

// The part of a server that its peer threads share.
class TCwServerCore {
 public:
  explicit TCwServerCore(TCwTCPServer* server) : server_(server) {}

  // The server for the length of one call, or empty once it is going away.
  class Call {
   public:
    Call() = default;
    Call(Call&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), server_(other.server_) {}
    Call& operator=(Call&&) = delete;
    ~Call();
    explicit operator bool() const noexcept { return server_ != nullptr; }
    TCwTCPServer* operator->() const noexcept { return server_; }

   private:
    friend class TCwServerCore;
    Call(TCwServerCore* core, TCwTCPServer* server) : core_(core), server_(server) {}
    TCwServerCore* core_ = nullptr;
    TCwTCPServer* server_ = nullptr;
  };

  Call EnterServer();
  // Closes the gate and waits until no call is in progress.
  void CloseServer();

  // While the server stops, a peer added late has its connection closed at
  // once, as the stop closed the others.
  void AddPeer(std::shared_ptr<TCwPeerThread> peer);
  // Takes the peer off the list and releases its connection (taken from it
  // under the list's lock, where a stop reaches it), then wakes a stop
  // waiting for the last peer: the stop is over only once no connection of
  // a departed peer is left either, since a connection holds the socket
  // stack.
  void RemovePeer(const TCwPeerThread& peer, std::unique_ptr<TCwTCPServerConnection>& connection);
  std::size_t PeerCount() const;
  // Closes every live peer's connection, and those of peers added until
  // AllowPeers.
  void StopPeers();
  void AllowPeers();
  // True when the list became empty before the deadline.
  bool WaitForNoPeers(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex gateLock_;
  std::condition_variable gateIdle_;
  TCwTCPServer* server_;
  int callsInProgress_ = 0;

  mutable std::mutex peersLock_;
  std::condition_variable peersGone_;
  std::vector<std::shared_ptr<TCwPeerThread>> peers_;
  int departing_ = 0;  // peers off the list, still releasing their connection
  bool stopping_ = false;
};

}  // namespace detail

class TCwPeerThread : public TCwThread {
 public:
  TCwPeerThread() = default;
  ~TCwPeerThread() override;

  // The connection this thread serves; released by the thread when it ends.
  TCwTCPServerConnection* PeerConnection() const noexcept { return peerConnection_.get(); }

 protected:
  // Runs the intercept's AcceptConnection (so a stalled handshake holds only
  // this thread), then OnConnect.
  void BeforeRunning() override;
  void RunStep() override;
  // OnDisconnect (only if the connection was accepted), return to the
  // manager that made it, leave the live list, release the connection; then
  // let go of everything of this connection's server, so that a pooled
  // thread keeps nothing alive while it waits for its next connection.
  void AfterRunning() override;

 private:
  friend class TCwListenerThread;
  void Prepare(std::unique_ptr<TCwTCPServerConnection> connection,
               std::shared_ptr<detail::TCwServerCore> core, std::shared_ptr<TCwThreadMgr> mgr,
               std::shared_ptr<TCwServerIntercept> intercept);

  std::unique_ptr<TCwTCPServerConnection> peerConnection_;
  std::shared_ptr<detail::TCwServerCore> core_;
  std::shared_ptr<TCwThreadMgr> threadMgr_;
  std::shared_ptr<TCwServerIntercept> serverIntercept_;
  bool accepted_ = false;
};

class TCwListenerThread : public TCwThread {
 public:
  // How long the listener pauses after a failure that may pass (out of
  // descriptors, memory or threads), so that it does not spin on it.
  static constexpr std::int32_t FailurePauseMs = 100;

  TCwListenerThread(TCwTCPServer& server, std::shared_ptr<detail::TCwServerCore> core,
                    std::shared_ptr<TCwThreadMgr> mgr,
                    std::shared_ptr<TCwServerIntercept> intercept, std::int32_t acceptWaitMs);

  TCwTCPServer& OwningServer() const noexcept { return server_; }
  std::int32_t AcceptWaitMs() const noexcept { return acceptWaitMs_; }

 protected:
  void RunStep() override;
  void AfterRunning() override;

 private:
  // Takes one pending connection and starts its peer; false when there is
  // none left (or the listener should not go on with this binding now).
  bool AcceptFrom(const TCwSocketHandle& binding);
  void PauseAfter(const std::exception& failure);

  TCwTCPServer& server_;
  std::shared_ptr<detail::TCwServerCore> core_;
  std::shared_ptr<TCwThreadMgr> threadMgr_;
  std::shared_ptr<TCwServerIntercept> intercept_;
  std::int32_t acceptWaitMs_;
  TCwSocketList readySockets_;
  std::unique_ptr<TCwTCPServerConnection> spare_;
};

class TCwTCPServer : public TCwComponent {
 public:
  TCwTCPServer();
  ~TCwTCPServer() override;

  bool Active() const noexcept { return active_; }
  void SetActive(bool value) { ApplyActive(value); }
  TCwSocketHandles& Bindings() noexcept { return bindings_; }
  // Copies the source's bindings (addresses only).
  void SetBindings(const TCwSocketHandles& source) { bindings_.Assign(source); }
  std::int32_t DefaultPort() const noexcept { return bindings_.DefaultPort(); }
  void SetDefaultPort(std::int32_t port) noexcept { bindings_.SetDefaultPort(port); }
  const std::shared_ptr<TCwServerIntercept>& Intercept() const noexcept { return intercept_; }
  void SetIntercept(std::shared_ptr<TCwServerIntercept> intercept) {
    intercept_ = std::move(intercept);
  }
  std::int32_t TerminateWaitTime() const noexcept { return terminateWaitTime_; }
  void SetTerminateWaitTime(std::int32_t ms) noexcept { terminateWaitTime_ = ms; }
  const std::shared_ptr<TCwThreadMgr>& ThreadMgr() const noexcept { return threadMgr_; }
  void SetThreadMgr(std::shared_ptr<TCwThreadMgr> mgr) { threadMgr_ = std::move(mgr); }
  std::int32_t AcceptWaitMs() const noexcept { return acceptWaitMs_; }

  TCwServerThreadEvent OnConnect;
  TCwServerThreadEvent OnExecute;
  TCwServerThreadEvent OnDisconnect;

  virtual void NotifyConnect(TCwPeerThread& AThread);
  virtual void NotifyDisconnect(TCwPeerThread& AThread);
  // Raises OnExecute; false when it is not assigned.
  virtual bool ServeConnection(TCwPeerThread& AThread);
  // Activates or deactivates; setting the current value does nothing.
  virtual void ApplyActive(bool value);

  // Closes every live peer's connection and waits until the last peer has
  // left, for at most TerminateWaitTime; returns at once when there is none.
  // A peer that joins meanwhile has its connection closed as it joins.
  void StopAllPeers();
  std::size_t PeerThreadCount() const { return core_->PeerCount(); }

 protected:
  // Deactivates, stops the peers and closes the gate to this object. Safe to
  // call more than once.
  void ShutDown();

 private:
  std::chrono::steady_clock::time_point StopDeadline() const;
  void OpenBindings();
  void ReleaseBindings(bool resetLocal);

  TCwSocketHandles bindings_;
  std::shared_ptr<TCwServerIntercept> intercept_;
  std::shared_ptr<TCwThreadMgr> threadMgr_;
  bool ownsThreadMgr_ = false;
  TCwThreadKind peerThreadClass_;
  std::int32_t terminateWaitTime_ = 5000;
  std::int32_t acceptWaitMs_ = 1000;
  bool active_ = false;
  bool shutDown_ = false;
  std::shared_ptr<TCwListenerThread> listener_;
  std::shared_ptr<detail::TCwServerCore> core_;
};

}  // namespace cw
