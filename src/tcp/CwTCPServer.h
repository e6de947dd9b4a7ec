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
// Parking. A server that turns ParksConnections on (the HTTP server does)
// gives its connections no peer thread: they wait between turns of work in
// one epoll set and a pool of workers serves their turns (see
// CwConnectionEngine.h); ServeTurn replaces ServeConnection for them.
//
// A derived server that replaces ApplyActive must call ShutDown() first in
// its own destructor: virtual calls from the base destructor would not reach
// its replacement any more.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "socket/CwSocketHandle.h"
#include "tcp/CwComponent.h"
#include "tcp/CwIntercept.h"
#include "tcp/CwListenerThread.h"
#include "tcp/CwPeerThread.h"
#include "tcp/CwServerCore.h"
#include "tcp/CwTCPServerConnection.h"
#include "tcp/CwThreadMgr.h"

namespace cw {

using TCwServerThreadEvent = std::function<void(TCwPeerThread& AThread)>;

// How a turn of a parked connection ended: it stays open and waits for its
// next input, it stays open for the stream it was handed to (Hold), or it
// was closed.
enum class TCwTurnEnd { Park, Hold, Closed };

namespace detail {
class TCwConnectionEngine;
}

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
  // Connections accepted while active send without delay (TCP_NODELAY): the
  // listening sockets get the option, and accepted sockets inherit it, which
  // saves a call per connection. Read at activation.
  void SetAcceptWithoutDelay(bool value) noexcept { acceptWithoutDelay_ = value; }
  // Whether every listening socket of this activation has the option.
  bool AcceptsWithoutDelay() const noexcept { return acceptsWithoutDelay_; }

  TCwServerThreadEvent OnConnect;
  TCwServerThreadEvent OnExecute;
  TCwServerThreadEvent OnDisconnect;

  virtual void NotifyConnect(TCwPeerThread& AThread);
  virtual void NotifyDisconnect(TCwPeerThread& AThread);
  // Raises OnExecute; false when it is not assigned.
  virtual bool ServeConnection(TCwPeerThread& AThread);
  // One turn of a parked connection, on a pool worker, after its OnConnect:
  // serves the input at hand. The base serves the whole connection through
  // ServeConnection and closes it.
  virtual TCwTurnEnd ServeTurn(TCwPeerThread& AThread);
  // Activates or deactivates; setting the current value does nothing.
  virtual void ApplyActive(bool value);

  // Closes every live peer's connection and waits until the last peer has
  // left, for at most TerminateWaitTime; returns at once when there is none.
  // A peer that joins meanwhile has its connection closed as it joins.
  void StopAllPeers();
  std::size_t PeerThreadCount() const { return core_->PeerCount(); }

  // Read at activation.
  bool ParksConnections() const noexcept { return parksConnections_; }
  void SetParksConnections(bool value) noexcept { parksConnections_ = value; }
  // How long a parked connection waits for its first byte, and a kept one
  // for its next turn, before it is closed; negative: no limit.
  std::int32_t ParkedFreshTimeout() const noexcept { return parkedFreshTimeout_; }
  void SetParkedFreshTimeout(std::int32_t ms) noexcept { parkedFreshTimeout_ = ms; }
  std::int32_t ParkedKeptTimeout() const noexcept { return parkedKeptTimeout_; }
  void SetParkedKeptTimeout(std::int32_t ms) noexcept { parkedKeptTimeout_ = ms; }
  // The pool serving parked connections starts with one worker per core and
  // grows, when every worker is held inside a turn, up to this many.
  std::int32_t MaxWorkers() const noexcept { return maxWorkers_; }
  void SetMaxWorkers(std::int32_t value) noexcept { maxWorkers_ = value; }
  // Read at activation: a parked connection's turns may leave their worker
  // while they wait on another server (see CwConnectionEngine.h), when set
  // or when the server says its turns do such waits.
  bool TurnsLeaveThreads() const noexcept { return turnsLeaveThreads_; }
  void SetTurnsLeaveThreads(bool value) noexcept { turnsLeaveThreads_ = value; }
  // While active and parking: connections waiting in the set, and workers.
  std::size_t ParkedCount() const;
  std::size_t WorkerCount() const;

 protected:
  virtual bool TurnsWaitOnOtherServers() const { return false; }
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
  bool acceptWithoutDelay_ = false;
  std::atomic<bool> acceptsWithoutDelay_{false};
  bool shutDown_ = false;
  std::shared_ptr<TCwListenerThread> listener_;
  bool parksConnections_ = false;
  std::int32_t parkedFreshTimeout_ = 60000;
  std::int32_t parkedKeptTimeout_ = 15000;
  std::int32_t maxWorkers_ = 256;
  bool turnsLeaveThreads_ = false;
  std::shared_ptr<detail::TCwConnectionEngine> engine_;
  std::shared_ptr<detail::TCwServerCore> core_;
};

}  // namespace cw
