#include "tcp/CwPeerThread.h"

#include <exception>

#include "support/CwException.h"
#include "tcp/CwServerCore.h"
#include "tcp/CwTCPServer.h"

namespace cw {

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
      if (e.ErrorNumber() == winsock::WsaEConnAborted || e.ErrorNumber() == winsock::WsaEConnReset)
        peerConnection_->CloseConnection();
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

}  // namespace cw
