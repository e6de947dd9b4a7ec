#pragma once

#include <memory>

#include "tcp/CwIntercept.h"
#include "tcp/CwTCPServerConnection.h"
#include "tcp/CwThread.h"
#include "tcp/CwThreadMgr.h"

namespace cw {

namespace detail {
class TCwServerCore;
}

// Serves one accepted connection until it is closed.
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

}  // namespace cw
