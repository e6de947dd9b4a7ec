#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "socket/CwSocketHandle.h"
#include "tcp/CwIntercept.h"
#include "tcp/CwTCPServerConnection.h"
#include "tcp/CwThread.h"
#include "tcp/CwThreadMgr.h"

namespace cw {

class TCwTCPServer;

namespace detail {
class TCwServerCore;
}  // namespace detail

// Waits on every binding of its server, accepts, and starts a peer thread
// for each connection. (A server that parks its connections has no
// listener: its workers accept.)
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

}  // namespace cw
