#include "tcp/CwPeerThread.h"

#include <exception>
#include <utility>
#include <vector>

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
  turnsServed_ = 0;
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
  core_->RemovePeer(*this, peerConnection_);
  origin_ = {std::move(core_), std::move(threadMgr_), std::move(serverIntercept_)};
  accepted_ = false;
  if (failure) std::rethrow_exception(failure);
}

bool TCwPeerThread::TakeNextWork() {
  const Origin origin = std::exchange(origin_, {});
  if (!origin.core || Terminated()) return false;
  const std::vector<detail::TCwListeningSocket> listening = origin.core->BeginAccept();
  if (listening.empty()) return false;
  std::unique_ptr<TCwTCPServerConnection> connection;
  try {
    if (detail::TCwServerCore::Call server = origin.core->EnterServer()) {
      auto taken = std::make_unique<TCwTCPServerConnection>(server.operator->());
      for (const detail::TCwListeningSocket& socket : listening) {
        if (taken->SocketBinding().TryTakeConnection(socket.Pin, socket.IP, socket.Port)) {
          connection = std::move(taken);
          break;
        }
      }
    }
  } catch (const std::exception&) {
    // A listening socket closed by a stop, or a failure the listener meets
    // too and reports: this thread simply waits in its park.
  }
  const bool took = connection != nullptr;
  if (took) {
    Prepare(std::move(connection), origin.core, origin.threadMgr, origin.intercept);
    origin.core->AddPeer(std::static_pointer_cast<TCwPeerThread>(shared_from_this()));
  }
  origin.core->EndAccept();
  return took;
}

}  // namespace cw
