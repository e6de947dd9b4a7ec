#pragma once

#include <cstdint>
#include <memory>

#include "tcp/CwHeldStream.h"
#include "tcp/CwIntercept.h"
#include "tcp/CwTCPServerConnection.h"
#include "tcp/CwThread.h"
#include "tcp/CwThreadMgr.h"

namespace cw {

namespace detail {
class TCwServerCore;
class TCwConnectionEngine;
}  // namespace detail

// Serves one accepted connection until it is closed.
//
// A server that parks its connections between requests (see
// CwConnectionEngine.h) makes one of these per connection without starting
// it: it is then the connection's face towards the events and handlers, which
// run on whichever pool thread serves the connection at the time, and it
// never holds an operating-system thread of its own.
class TCwPeerThread : public TCwThread {
 public:
  TCwPeerThread() = default;
  ~TCwPeerThread() override;

  // The connection this thread serves; released by the thread when it ends.
  TCwTCPServerConnection* PeerConnection() const noexcept { return peerConnection_.get(); }
  // Turns of work served on this connection so far, for a server that serves
  // it in turns (the requests of a kept connection); starts at zero.
  std::int32_t TurnsServed() const noexcept { return turnsServed_; }
  void SetTurnsServed(std::int32_t value) noexcept { turnsServed_ = value; }
  // Whether the connection is served in turns by a pool (parked between
  // them), so that a handler may hand it over to a held stream.
  bool CanHoldStreams() const noexcept { return servedInTurns_; }
  // After the turn in progress, the connection is held for the stream (see
  // CwHeldStream.h) instead of being served further or closed. A connection
  // holds one stream: one that holds a stream already (a multiplexed
  // session whose request asks for another) keeps it, and the new one goes.
  void HoldStream(std::shared_ptr<TCwHeldStream> stream) {
    if (!heldStream_) heldStream_ = std::move(stream);
  }
  const std::shared_ptr<TCwHeldStream>& HeldStream() const noexcept { return heldStream_; }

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
  // A pooled thread whose connection has ended takes the next pending one
  // from the listening sockets itself, when there is one, and serves it at
  // once: no hand-off from the listener, no wake-up of another thread.
  bool TakeNextWork() override;

 private:
  friend class TCwListenerThread;
  friend class detail::TCwConnectionEngine;
  void Prepare(std::unique_ptr<TCwTCPServerConnection> connection,
               std::shared_ptr<detail::TCwServerCore> core, std::shared_ptr<TCwThreadMgr> mgr,
               std::shared_ptr<TCwServerIntercept> intercept);

  std::unique_ptr<TCwTCPServerConnection> peerConnection_;
  std::shared_ptr<detail::TCwServerCore> core_;
  std::shared_ptr<TCwThreadMgr> threadMgr_;
  std::shared_ptr<TCwServerIntercept> serverIntercept_;
  bool accepted_ = false;
  std::int32_t turnsServed_ = 0;
  bool servedInTurns_ = false;
  // Registered in the engine's set (a connection served at once after its
  // accept is not, until it first waits).
  bool inWaitSet_ = false;
  std::shared_ptr<TCwHeldStream> heldStream_;
  // What the last connection came with, kept from the after-hook to
  // TakeNextWork, which always lets go of it.
  struct Origin {
    std::shared_ptr<detail::TCwServerCore> core;
    std::shared_ptr<TCwThreadMgr> threadMgr;
    std::shared_ptr<TCwServerIntercept> intercept;
  };
  Origin origin_;
};

}  // namespace cw
