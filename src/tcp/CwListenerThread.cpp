#include "tcp/CwListenerThread.h"

#include <vector>

#include "support/CwException.h"
#include "support/CwGlobal.h"
#include "tcp/CwPeerThread.h"
#include "tcp/CwServerCore.h"
#include "tcp/CwTCPServer.h"

namespace cw {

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
